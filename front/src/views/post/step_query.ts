// The current step lives only in the URL's "step" parameter; these are its rules.
import { buildQuery, withoutKey, type QueryParams } from "../../router";

export const TOTAL_STEPS = 4;

// The later value of "step" as a signed 32-bit decimal number, clamped to 1..4; 1 when it is
// missing or invalid.
export function current_step_from_query(query: QueryParams): number {
  const entry = query.find(([k, values]) => k === "step" && values.length > 0);
  if (!entry) return 1;
  const text = entry[1][entry[1].length - 1];
  if (!/^[+-]?[0-9]+$/.test(text)) return 1;
  const n = Number(text);
  if (n < -2147483648 || n > 2147483647) return 1;
  return Math.min(Math.max(n, 1), TOTAL_STEPS);
}

// The query text after moving to step n: "step" goes to the end with the new number.
export function query_for_step(query: QueryParams, n: number): string {
  return buildQuery([...withoutKey(query, "step"), ["step", [String(Math.trunc(n))]]]);
}

// The query text without "step", or undefined when there is none to remove.
export function query_without_step(query: QueryParams): string | undefined {
  if (!query.some(([k]) => k === "step")) return undefined;
  return buildQuery(withoutKey(query, "step"));
}
