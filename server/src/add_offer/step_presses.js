(function () {
// Which clicks the wizard's step controls (Next, previous, publish, the map) take. A click whose
// press the visitor could not have aimed at the step is dropped: a press begun before the step
// was shown, a finger's or a pen's within `window.pressSeenMs` of it (the second tap of a double
// tap on the step before, whose answer came in between), and the second click of a double click.
// A click without a press of its own always counts: a key's (detail 0) and a screen reader's, a
// switch's or voice control's (detail 1, no pointerdown before it).
const CONTROLS = 'button[type="submit"], button[hx-get], #map';

// The press begun last and not yet ended in a click: the press of the next click, if any.
/** @type {{ at: number, type: string } | null} */
let pending = null;
const begin = (/** @type {number} */ at, /** @type {string} */ type) => { pending = { at, type }; };
const drop = () => { pending = null; };
window.addEventListener('pointerdown', (event) => begin(event.timeStamp, event.pointerType), true);
// An engine that reports a finger by touch events alone.
window.addEventListener('touchstart', (event) => begin(event.timeStamp, 'touch'), { capture: true, passive: true });
window.addEventListener('pointercancel', drop, true);
window.addEventListener('touchcancel', drop, true);

// When the shown step was put on the page; the step the page came with was there from its start.
// Written on the step as `data-shown-at` (in the page's clock) for whoever waits for its presses.
let step = document.getElementById('add-offer-step-content');
let shownAt = 0;
new MutationObserver(() => {
  const now = document.getElementById('add-offer-step-content');
  if (!now || now === step) return;
  step = now;
  shownAt = performance.now();
  now.dataset.shownAt = String(shownAt);
}).observe(document.body, { childList: true, subtree: true });

/** @param {MouseEvent} event @param {{ at: number, type: string } | null} press */
function counts(event, press) {
  if (event.detail === 0) return true;
  if (event.detail > 1) return false;
  if (!press) return true;
  const finger = press.type === 'touch' || press.type === 'pen';
  return press.at >= shownAt + (finger ? window.pressSeenMs : 0);
}

// Before any handler of the page: htmx, Alpine and the map never see a dropped click.
window.addEventListener('click', (event) => {
  const press = pending;
  pending = null;
  const target = event.target instanceof Element ? event.target.closest(CONTROLS) : null;
  if (!target || !target.closest('#add-offer-step-content') || counts(event, press)) return;
  event.preventDefault();
  event.stopImmediatePropagation();
}, true);
})();
