// What the hobby search and the address search share: the magnifier inside the field, the
// field's classes, and the arrow keys between the field and its results.
import { Icon } from "../../components/icons";

export const SEARCH_INPUT_CLASS =
  "w-full pl-10 pr-4 py-3 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-700 rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 focus:ring-cyan-500/40 focus:border-cyan-500 transition-all";

export function SearchMark() {
  return (
    <span class="absolute left-3.5 top-1/2 -translate-y-1/2 text-stone-400">
      <Icon name="search" size={16} />
    </span>
  );
}

// Down from the field enters the results and goes along them, Up goes back, to the field before
// the first one.
export function step_through_results(e: KeyboardEvent, field: HTMLElement | undefined, results: HTMLElement[]) {
  if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
  if (results.length === 0) return;
  e.preventDefault();
  const at = results.indexOf(document.activeElement as HTMLElement);
  const to = e.key === "ArrowDown" ? Math.min(at + 1, results.length - 1) : at - 1;
  if (to < 0) field?.focus();
  else results[to].focus();
}
