(function () {
// htmx leaves a step as it was when a request gets no answer or an answer it does not swap (a
// server error): the visitor would press Next and see nothing happen. The step's error area says
// so instead. An answer the step routes somewhere itself (hx-target-422 and the like) brings its
// own sentence, and the photo form shows its failures in its own place. A request htmx cancels
// itself is no failure.
/** @param {Event} event @param {number} status */
function sayFailed(event, status) {
  const elt = /** @type {Element} */ (/** @type {CustomEvent} */ (event).detail.elt);
  const errors = document.getElementById('errors-container');
  if (!errors || !elt.closest('#add-offer-step-content') || elt.hasAttribute('data-own-failures')) return;
  if (status !== 0 && elt.closest(`[hx-target-${status}]`)) return;
  const line = document.createElement('p');
  line.setAttribute('role', 'alert');
  line.setAttribute('data-request-failed', '');
  line.className = 'first-letter:uppercase';
  line.textContent = window.requestFailed || '';
  errors.replaceChildren(line);
}
document.addEventListener('htmx:beforeRequest', () => {
  const said = document.querySelector('#errors-container [data-request-failed]');
  if (said) said.remove();
});
document.addEventListener('htmx:sendError', (event) => sayFailed(event, 0));
document.addEventListener('htmx:afterRequest', (event) => {
  const detail = /** @type {CustomEvent} */ (event).detail;
  const status = detail.xhr ? detail.xhr.status : 0;
  if (!detail.successful && status >= 400) sayFailed(event, status);
});
})();
