(function () {
// The page keeps its crop well inside the server's tolerance of the ratio (0.01), so that
// rounding on either side never refuses it.
const RATIO_MARGIN = 0.005;

// The largest whole-pixel box within the chosen one and the image whose ratio is within the
// margin; none when the image is too small for any.
function fittedCrop(box, ratio, width, height) {
  const x = Math.min(Math.max(Math.round(box.x), 0), width - 1);
  const y = Math.min(Math.max(Math.round(box.y), 0), height - 1);
  const maxWidth = Math.min(Math.round(box.width), width - x);
  const maxHeight = Math.min(Math.round(box.height), height - y);
  for (let w = maxWidth; w >= 1; w -= 1) {
    const h = Math.round(w / ratio);
    if (h >= 1 && h <= maxHeight && Math.abs(w / h - ratio) <= RATIO_MARGIN) return { x, y, width: w, height: h };
  }
  return null;
}

// Room the form's other parts and their framing take in the body beside the image.
const FORM_ROOM = 16384;
// The types posted as the visitor chose them when they fit; any other goes as a copy the canvas writes.
const SENT_AS_CHOSEN = ['image/png', 'image/jpeg', 'image/webp'];
// At the capped size a photo takes a fraction of the body; a try that still comes out too large
// is made smaller, not worse.
const QUALITY = 0.85;
// The share of the budget a second try aims at: an encoder's bytes shrink a little more slowly
// than its pixels.
const AIM = 0.8;

function encoded(canvas, type, quality) {
  return new Promise((done) => canvas.toBlob(done, type, quality));
}

// Whether this browser's canvas writes WebP (WebKit's gives PNG for it), asked once a page.
let writesWebp;
function canvasWritesWebp() {
  if (!writesWebp) {
    const probe = Object.assign(document.createElement('canvas'), { width: 1, height: 1 });
    writesWebp = encoded(probe, 'image/webp').then((blob) => !!blob && blob.type === 'image/webp');
  }
  return writesWebp;
}

// Whether a pixel lets the ground through: one under `opaqueAlpha`. WebKit's canvas leaves a few
// pixels of an opaque picture just under 255, which JPEG shows as they are.
function hasTransparency(data, opaqueAlpha) {
  for (let i = 3; i < data.length; i += 4) if (data[i] < opaqueAlpha) return true;
  return false;
}

// A JPEG by its first bytes, whatever its name says: it has no alpha to keep.
async function isJpeg(file) {
  const head = new Uint8Array(await file.slice(0, 3).arrayBuffer());
  return head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff;
}

// The largest size within the ratio at `scale` of `size`; none below a few pixels.
function scaledSize(size, scale, ratio) {
  const width = Math.round(size.width * scale), height = Math.round(size.height * scale);
  const fitted = fittedCrop({ x: 0, y: 0, width, height }, ratio, width, height);
  return fitted && fitted.width >= 16 ? fitted : null;
}

// The crop cut from the shown picture (upright) first and then scaled into `maxEdge`, so that a
// tight crop keeps its pixels. WebP where the canvas writes it; else PNG for a crop with a
// transparent pixel (JPEG has no alpha and would show it black) and JPEG for the others, and
// always for a JPEG file. Made smaller until it fits `budget` bytes; none when the canvas gives
// nothing that fits.
async function croppedImage(image, crop, ratio, limits, budget, name, jpeg) {
  const maxEdge = limits.maxEdge;
  const webp = await canvasWritesWebp();
  let size = scaledSize(crop, Math.min(1, maxEdge / Math.max(crop.width, crop.height)), ratio);
  let transparent;
  for (let tries = 0; tries < 8 && size; tries += 1) {
    const canvas = Object.assign(document.createElement('canvas'), { width: size.width, height: size.height });
    const g = canvas.getContext('2d');
    let blob = null;
    if (g) {
      g.imageSmoothingQuality = 'high';
      g.drawImage(image, crop.x, crop.y, crop.width, crop.height, 0, 0, size.width, size.height);
      // Decided at the first size: scaling down keeps a clear pixel's neighbourhood clear.
      if (!webp && transparent === undefined)
        transparent = !jpeg && hasTransparency(g.getImageData(0, 0, size.width, size.height).data, limits.opaqueAlpha);
      const type = webp ? 'image/webp' : transparent ? 'image/png' : 'image/jpeg';
      blob = await encoded(canvas, type, type === 'image/png' ? undefined : QUALITY);
    }
    canvas.width = canvas.height = 0;
    const made = blob && blob.size > 0;
    if (made && blob.size <= budget) {
      const extension = { 'image/webp': '.webp', 'image/png': '.png' }[blob.type] || '.jpg';
      return { file: new File([blob], name + extension, { type: blob.type }), width: size.width, height: size.height };
    }
    size = scaledSize(size, made ? Math.min(0.9, Math.sqrt((AIM * budget) / blob.size)) : 0.75, ratio);
  }
  return null;
}

function register() { Alpine.data('imageUploadHandler', function () {
  return {
    cropper: null,
    imagePreviewEl: null,
    hasImageSelected: false,
    // A submit under way, from the click until the server's answer.
    busy: false,
    // The file as the visitor chose it; what is posted may be a smaller copy.
    chosenFile: null,
    // The window's resize listener while there is a cropper.
    relayout: null,
    // What stops the submit, shown beside the form: 'not-image', 'too-large', 'unreadable',
    // 'too-small', 'cannot-send', 'expired', 'sign-in-failed' (the sign-in could not get its token),
    // 'failed'.
    problem: null,
    // Why the chosen file cannot be cropped ('not-image', 'too-large', 'unreadable'), said again
    // when the visitor publishes anyway.
    refusal: null,
    aspectRatio() { return window.offerImageAspectRatio !== undefined ? window.offerImageAspectRatio : 16 / 9; },
    init() {
      this.imagePreviewEl = document.getElementById('image-preview-for-crop');
      if (!this.imagePreviewEl) console.error('[imageUploadHandler] no preview element');
      this.relayout = () => this.fitCropper();
    },
    clearPreview() {
      this.dropCropper();
      this.imagePreviewEl.src = '';
      this.imagePreviewEl.classList.add('hidden');
      this.problem = null;
    },
    // A file that cannot be cropped stays chosen, so that publishing says why instead of sending it.
    refuse(file, refusal) {
      if (this.chosenFile !== file) return;
      this.clearPreview();
      this.refusal = refusal;
      this.problem = refusal;
    },
    handleFileSelect(event) {
      const file = event.target.files && event.target.files[0];
      if (!this.imagePreviewEl) { this.hasImageSelected = false; return; }
      this.refusal = null;
      if (!file) { this.clearPreview(); this.hasImageSelected = false; this.chosenFile = null; return; }
      this.hasImageSelected = true;
      this.chosenFile = file;
      this.problem = null;
      // Refused before it is read: what is no picture, and a file too large to open safely.
      if (!file.type.startsWith('image/')) { this.refuse(file, 'not-image'); return; }
      if (file.size > window.offerImageLimits.maxFileBytes) { this.refuse(file, 'too-large'); return; }
      const reader = new FileReader();
      reader.onload = async (e) => {
        this.imagePreviewEl.src = e.target.result;
        // A file this browser cannot show cannot be cropped either: said before anything is sent.
        try {
          await this.imagePreviewEl.decode();
        } catch (error) {
          this.refuse(file, 'unreadable');
          return;
        }
        if (this.chosenFile !== file) return;
        this.imagePreviewEl.classList.remove('hidden');
        this.dropCropper();
        if (typeof Cropper === 'undefined') { console.error('Cropper.js is not loaded'); return; }
        this.cropper = new Cropper(this.imagePreviewEl, {
          aspectRatio: this.aspectRatio(),
          viewMode: 1,
          dragMode: 'move',
          autoCropArea: 0.9,
          // Its own handling scales the box by the room's change, to nothing while the room is
          // hidden, and the room, sized by the cropper, stays at its least once shown again.
          responsive: false,
          checkOrientation: false,
          crop: () => this.updateCropData(),
        });
        window.addEventListener('resize', this.relayout);
      };
      reader.readAsDataURL(file);
    },
    // The cropper follows a re-layout once its room has a size again.
    fitCropper() {
      const room = this.imagePreviewEl.parentElement;
      if (this.cropper && room.offsetWidth && room.offsetHeight) this.cropper.resize();
    },
    dropCropper() {
      if (!this.cropper) return;
      window.removeEventListener('resize', this.relayout);
      this.cropper.destroy();
      this.cropper = null;
    },
    // The crop as sent: whole pixels of the image, within the ratio; empty when none fits.
    updateCropData() {
      if (!this.cropper) return null;
      const image = this.cropper.getImageData();
      const crop = fittedCrop(this.cropper.getData(), this.aspectRatio(), image.naturalWidth, image.naturalHeight);
      this.$refs.cropX.value = crop ? crop.x : '';
      this.$refs.cropY.value = crop ? crop.y : '';
      this.$refs.cropWidth.value = crop ? crop.width : '';
      this.$refs.cropHeight.value = crop ? crop.height : '';
      if (!crop) this.problem = 'too-small';
      else if (this.problem === 'too-small') this.problem = null;
      return crop;
    },
    // Readies the form. A photo of a type posted as chosen, within the largest image sent and whose
    // file fits the body, goes as it is with its crop; any other goes as its crop alone, cut and
    // then scaled into the largest image sent. False when it cannot go.
    async prepareSubmit() {
      if (!this.hasImageSelected) return true;
      if (!this.cropper) { this.problem = this.refusal || 'cannot-send'; return false; }
      const crop = this.updateCropData();
      if (!crop) return false;
      const limits = window.offerImageLimits;
      const file = this.chosenFile;
      const image = this.cropper.getImageData();
      const budget = limits.maxBodyBytes - FORM_ROOM;
      if (SENT_AS_CHOSEN.includes(file.type) && file.size <= budget
          && Math.max(image.naturalWidth, image.naturalHeight) <= limits.maxEdge) return true;
      const name = file.name.replace(/\.[^.]*$/, '') || 'photo';
      const sent = await croppedImage(this.imagePreviewEl, crop, this.aspectRatio(), limits, budget, name, await isJpeg(file));
      if (!sent) { this.problem = 'cannot-send'; return false; }
      const files = new DataTransfer();
      files.items.add(sent.file);
      /** @type {HTMLInputElement} */ (document.getElementById('image-upload-input')).files = files.files;
      this.$refs.cropX.value = 0;
      this.$refs.cropY.value = 0;
      this.$refs.cropWidth.value = sent.width;
      this.$refs.cropHeight.value = sent.height;
      return true;
    },
    isValid() { return true; },
    // Posts the form once it is ready; nothing else can be done on the step until the answer.
    async send(form) {
      if (this.busy) return;
      this.busy = true;
      this.problem = null;
      const errors = document.getElementById('errors-container');
      if (errors) errors.textContent = '';
      let ready = false;
      try {
        ready = await this.prepareSubmit();
      } catch (error) {
        console.error(error);
        this.problem = 'failed';
      }
      if (!ready) { this.busy = false; return; }
      htmx.trigger(form, 'confirmed');
    },
    // The answer to the form's own request (not to "previous"). A refused sign-in (403, no body)
    // shows the sign-in as ended; the form (its `waitingForAuth`) then posts once when a sign-in,
    // from its button or the header's, reports signed in again, with the photo and crop as they are.
    finished(event) {
      if (event.detail.elt !== event.currentTarget) return;
      this.busy = false;
      const status = event.detail.xhr ? event.detail.xhr.status : 0;
      if (status === 403) {
        this.problem = 'expired';
        this.waitingForAuth = true;
        const widget = document.getElementById('login-logout-button');
        if (widget) widget.dispatchEvent(new CustomEvent('update-auth', { detail: { isSignedIn: false } }));
        else Alpine.store('auth').isSignedIn = false;
      } else if (!event.detail.successful && ![409, 410, 422].includes(status)) {
        // These bring their own sentence into the error area (409: the draft changed in another
        // window, 410: it was published already).
        this.problem = 'failed';
      }
    },
  };
}); }
if (window.Alpine) register(); else document.addEventListener('alpine:init', register);
})();
