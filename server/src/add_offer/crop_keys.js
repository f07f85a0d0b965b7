(function () {
// The crop box by keyboard: it takes the focus, an arrow moves it by a step of the image's width or
// height, and with Shift right and down grow it and left and up shrink it by a step of the width,
// about its centre; it keeps its ratio and stays inside the image.
const STEP = 0.02;
// The smallest box, as a share of the image's width.
const MIN_WIDTH = 0.05;
/** @type {Record<string, [number, number]>} */
const ARROWS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

const clamp = (v, low, high) => Math.min(Math.max(v, low), high);

// The box (in image pixels) after a key, none for a key that does not change it.
function keyedCrop(box, key, shift, width, height, ratio) {
  const arrow = ARROWS[key];
  if (!arrow) return undefined;
  if (!shift) {
    return {
      x: clamp(box.x + arrow[0] * STEP * width, 0, width - box.width),
      y: clamp(box.y + arrow[1] * STEP * height, 0, height - box.height),
      width: box.width,
      height: box.height,
    };
  }
  const widest = Math.min(width, height * ratio);
  const w = clamp(box.width + (arrow[0] + arrow[1]) * STEP * width, Math.min(MIN_WIDTH * width, widest), widest);
  const h = Math.min(w / ratio, height);
  return {
    x: clamp(box.x + (box.width - w) / 2, 0, width - w),
    y: clamp(box.y + (box.height - h) / 2, 0, height - h),
    width: w,
    height: h,
  };
}

// Makes a ready cropper's box a control named `name`.
function cropBoxKeys(cropper, name) {
  /** @type {HTMLElement} */
  const box = cropper.cropBox;
  box.tabIndex = 0;
  box.setAttribute('role', 'application');
  box.setAttribute('aria-label', name);
  box.classList.add('focus-visible:outline-4', 'focus-visible:outline-offset-2', 'focus-visible:outline-yellow-400');
  box.addEventListener('keydown', (event) => {
    const image = cropper.getImageData();
    const data = cropper.getData();
    const ratio = Number.isFinite(cropper.options.aspectRatio) ? cropper.options.aspectRatio : data.width / data.height;
    const next = keyedCrop(data, event.key, event.shiftKey, image.naturalWidth, image.naturalHeight, ratio);
    if (!next) return;
    event.preventDefault();
    cropper.setData(next);
  });
}

// Every cropper of the page, once it is ready (its "ready" event bubbles from its image).
document.addEventListener('ready', (event) => {
  const image = /** @type {any} */ (event.target);
  if (!image || !image.cropper || !image.cropper.cropBox) return;
  // Without a fine pointer (a touch screen) the box is dragged, and its name says so.
  const touch = !window.matchMedia('(any-pointer: fine)').matches;
  cropBoxKeys(image.cropper, (touch ? window.cropBoxTouchName : window.cropBoxName) || '');
}, true);
})();
