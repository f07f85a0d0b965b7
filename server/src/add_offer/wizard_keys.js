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

// A new step's heading takes the focus once the step is swapped in, so that a keyboard or a
// screen reader goes on from where the step begins and hears which step it is. The swap settles
// a moment after the step is shown: a visitor who has gone into a field of it by then stays there.
// The page's scripts run at the end of its body: the step shown first is there.
let shownStep = document.getElementById('add-offer-step-content');
function focusNewStep() {
  const step = document.getElementById('add-offer-step-content');
  if (!step || step === shownStep) return;
  shownStep = step;
  if (step.contains(document.activeElement)) return;
  const heading = /** @type {HTMLElement[]} */ (Array.from(step.querySelectorAll('h1, h2, h3, h4')))
    .find((el) => el.getClientRects().length > 0);
  if (!heading) return;
  heading.tabIndex = -1;
  heading.classList.add('focus:outline-none');
  heading.focus();
}
document.addEventListener('htmx:afterSettle', focusNewStep);
})();
