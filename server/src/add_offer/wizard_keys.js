(function () {
// Down from a search field enters its results and goes along them, Up goes back, to the field
// before the first one.
window.stepThroughResults = function (event, field, rows) {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const shown = Array.from(rows).filter((row) => row.getClientRects().length > 0);
  const at = shown.indexOf(/** @type {HTMLElement} */ (document.activeElement));
  if (shown.length === 0 || (at < 0 && document.activeElement !== field)) return;
  event.preventDefault();
  const to = event.key === 'ArrowDown' ? Math.min(at + 1, shown.length - 1) : at - 1;
  (to < 0 ? field : shown[to]).focus();
};

// A new step's first field takes the focus once the step is swapped in, so that the keyboard goes
// on where the step begins; a step without a field gives it to its heading.
// The page's scripts run at the end of its body: the step shown first is there.
let shownStep = document.getElementById('add-offer-step-content');
function focusNewStep() {
  const step = document.getElementById('add-offer-step-content');
  if (!step || step === shownStep) return;
  shownStep = step;
  /** @param {string} selector */
  const firstShown = (selector) =>
    /** @type {HTMLElement[]} */ (Array.from(step.querySelectorAll(selector))).find((el) => el.getClientRects().length > 0);
  let first = firstShown('input:not([type="hidden"]), textarea, select');
  if (!first) {
    first = firstShown('h1, h2, h3, h4');
    if (first) first.tabIndex = -1;
  }
  if (first) first.focus();
}
document.addEventListener('htmx:afterSettle', focusNewStep);
})();
