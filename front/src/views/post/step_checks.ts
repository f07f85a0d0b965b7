// The wizard's text hints and the matching of the server's refusals. The server checks again
// and has the final word; the shared table under tests/shared pins both sides to one trimming
// and one count, and the minimums are the server's table's.
import {
  description_min_chars,
  own_hobby_hint_min_chars,
  title_min_chars,
} from "../../../../common/request-limits.json";

// The Unicode White_Space set. String.prototype.trim differs from it: it strips U+FEFF and
// keeps U+0085.
const WHITE_SPACE = new Set([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
  0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
]);

export function trimUnicodeSpace(text: string): string {
  let start = 0;
  let end = text.length;
  // Every member of the set is one UTF-16 unit.
  while (start < end && WHITE_SPACE.has(text.charCodeAt(start))) start++;
  while (end > start && WHITE_SPACE.has(text.charCodeAt(end - 1))) end--;
  return text.slice(start, end);
}

// UTF-8 length; a lone surrogate counts as the three bytes of its replacement character.
export function utf8Length(text: string): number {
  let bytes = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return bytes;
}

export function scalarCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

export type TextVerdict = "empty" | "too_short" | "valid";

export const OWN_HOBBY_MIN = own_hobby_hint_min_chars;
export const TITLE_MIN = title_min_chars;
export const DESCRIPTION_MIN = description_min_chars;

// Counted in code points after trimming, as the server counts: "Йо" is two, one emoji is one.
export function scalarVerdict(text: string, min: number): TextVerdict {
  const trimmed = trimUnicodeSpace(text);
  if (trimmed.length === 0) return "empty";
  return scalarCount(trimmed) >= min ? "valid" : "too_short";
}

export const ownHobbyVerdict = (name: string) => scalarVerdict(name, OWN_HOBBY_MIN);

// Where a server error text goes: the field whose marker its lower-cased form holds, the
// fields tried in the given order; otherwise the step's error box.
export function matchErrorField<F extends string>(
  text: string,
  markers: readonly (readonly [F, readonly string[]])[],
): F | "general" {
  const lower = text.toLowerCase();
  for (const [field, words] of markers) if (words.some((w) => lower.includes(w))) return field;
  return "general";
}

export const HOBBY_ERROR_MARKERS = [["own_hobby", ["hobbynametooshort", "hobby name too short"]]] as const;
export const DESCRIBE_ERROR_MARKERS = [
  ["title", ["titletooshort", "title too short"]],
  ["description", ["descriptiontooshort", "description too short"]],
] as const;

// Hobby step: which face shows.
export type HobbyFace = "own" | "selected" | "search";
export function hobbyFace(ownHobbyMode: boolean, hasSelection: boolean): HobbyFace {
  return ownHobbyMode ? "own" : hasSelection ? "selected" : "search";
}

export interface OwnHobbyState {
  own_hobby_mode: boolean;
  own_hobby_name: string;
  own_hobby_attempted: boolean;
  own_hobby_server_error: string | undefined;
  has_selection: boolean;
}

export function ownHobbyFlags(s: OwnHobbyState) {
  const verdict = ownHobbyVerdict(s.own_hobby_name);
  const empty_shown = s.own_hobby_attempted && verdict === "empty";
  const too_short_shown = s.own_hobby_mode && verdict === "too_short";
  return {
    empty_shown,
    too_short_shown,
    error_state: empty_shown || too_short_shown || s.own_hobby_server_error !== undefined,
    can_continue: s.has_selection || (s.own_hobby_mode && verdict === "valid"),
  };
}

// The add-your-own offer: a term of two bytes or more whose finished search found nothing.
export function nothingFoundShown(
  term: string,
  searched: boolean,
  resultCount: number,
  ownHobbyMode: boolean,
): boolean {
  return utf8Length(term) >= 2 && searched && resultCount === 0 && !ownHobbyMode;
}

// Describe step: one field's hints.
export function describeFieldFlags(text: string, touched: boolean, min: number, serverError: string | undefined) {
  const verdict = scalarVerdict(text, min);
  const invalid = touched && verdict !== "valid";
  return {
    valid: verdict === "valid",
    empty_shown: touched && verdict === "empty",
    too_short_shown: touched && verdict === "too_short",
    invalid,
    error_state: invalid || serverError !== undefined,
  };
}
