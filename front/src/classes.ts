// A class attribute: the fixed string, then each optional class that is on, in the given order.
export function class_list(fixed: string, optional: readonly (readonly [string, boolean])[]): string {
  let out = fixed;
  for (const [name, on] of optional) if (on) out += " " + name;
  return out;
}
