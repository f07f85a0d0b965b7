// A class attribute: the fixed string, then each optional class that is on, in the given order.
export function class_list(fixed: string, optional: readonly (readonly [string, boolean])[]): string {
  let out = fixed;
  for (const [name, on] of optional) if (on) out += " " + name;
  return out;
}

// The box of a sentence that says what went wrong: a step's error, or the page's language that
// could not come.
export const ERROR_BOX_CLASS =
  "rounded-xl border border-rose-200 bg-rose-50 px-4 py-3 text-sm text-rose-700 dark:border-rose-900/60 dark:bg-rose-950/40 dark:text-rose-300";
