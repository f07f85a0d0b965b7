// Which clicks a wizard step's controls (Next, previous, Submit, the map) take. A click whose
// press the visitor could not have aimed at the step is dropped: a press begun before the step
// was shown, a finger's or a pen's within `seen_ms` of it (the second tap of a double tap on the
// step before, whose answer came in between), and the second click of a double click. A click
// without a press of its own always counts: a key's (detail 0) and a screen reader's, a switch's
// or voice control's (detail 1, no pointerdown before it).
import press_rule from "../../../../common/press-rule.json";

interface Press {
  at: number;
  type: string;
}

// The press begun last and not yet ended in a click: the press of the next click, if any.
let pending: Press | undefined;
// Each click's own press, taken before any handler of the page runs.
const own_press = new WeakMap<Event, Press>();
// When the shown step was put on the page; none before the first, which was there from the page's start.
let shown_at: number | undefined;

function watch_presses() {
  const begin = (at: number, type: string) => (pending = { at, type });
  const drop = () => (pending = undefined);
  window.addEventListener("pointerdown", (e) => begin(e.timeStamp, e.pointerType), true);
  // An engine that reports a finger by touch events alone.
  window.addEventListener("touchstart", (e) => begin(e.timeStamp, "touch"), { capture: true, passive: true });
  window.addEventListener("pointercancel", drop, true);
  window.addEventListener("touchcancel", drop, true);
  window.addEventListener(
    "click",
    (e) => {
      if (pending) own_press.set(e, pending);
      pending = undefined;
    },
    true,
  );
}

// Called as a step's controls come onto the page; `step` carries the time as `data-shown-at` (in
// the page's clock) for whoever waits for its presses.
export function step_shown(step: HTMLElement) {
  if (shown_at === undefined) {
    watch_presses();
    shown_at = 0;
    return;
  }
  shown_at = performance.now();
  step.dataset.shownAt = String(shown_at);
}

export function press_counts(event: MouseEvent): boolean {
  if (event.detail === 0) return true;
  if (event.detail > 1) return false;
  const press = own_press.get(event);
  if (!press) return true;
  const finger = press.type === "touch" || press.type === "pen";
  return press.at >= (shown_at ?? 0) + (finger ? press_rule.seen_ms : 0);
}
