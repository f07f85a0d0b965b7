// The five UI languages and the choice of a request's language, as the server makes it.

export type TextDirection = "ltr" | "rtl" | "auto";

export interface UiLanguage {
  code: string;
  name: string;
  dir: TextDirection;
}

// Order matters: language lists and matching follow it; the first row is the default.
export const SUPPORTED_LANGUAGES: readonly UiLanguage[] = [
  { code: "en", name: "English", dir: "ltr" },
  { code: "es", name: "Español", dir: "ltr" },
  { code: "pt", name: "Português", dir: "ltr" },
  { code: "ru", name: "Русский", dir: "ltr" },
  { code: "uk", name: "Українська", dir: "ltr" },
];

export const DEFAULT_LANGUAGE = SUPPORTED_LANGUAGES[0];

interface LanguageId {
  language: string;
  script?: string;
  region?: string;
  variants: string[];
}

const isAlpha = (s: string) => /^[A-Za-z]+$/.test(s);
const isAlnum = (s: string) => /^[A-Za-z0-9]+$/.test(s);
const isDigit = (s: string) => /^[0-9]+$/.test(s);

// A BCP 47 language identifier: language[-script][-region][-variant...], "-" or "_" between.
export function parseLanguageId(text: string): LanguageId | null {
  if (text === "") return null;
  const parts = text.split(/[-_]/);
  let i = 0;
  const lang = parts[i];
  if (!lang || !isAlpha(lang) || !((lang.length >= 2 && lang.length <= 3) || (lang.length >= 5 && lang.length <= 8)))
    return null;
  const id: LanguageId = { language: lang.toLowerCase(), variants: [] };
  i++;
  if (i < parts.length && parts[i].length === 4 && isAlpha(parts[i])) {
    const s = parts[i].toLowerCase();
    id.script = s[0].toUpperCase() + s.slice(1);
    i++;
  }
  if (i < parts.length && ((parts[i].length === 2 && isAlpha(parts[i])) || (parts[i].length === 3 && isDigit(parts[i])))) {
    id.region = parts[i].toUpperCase();
    i++;
  }
  for (; i < parts.length; i++) {
    const v = parts[i];
    const ok = isAlnum(v) && ((v.length >= 5 && v.length <= 8) || (v.length === 4 && /^[0-9]/.test(v)));
    if (!ok) return null;
    id.variants.push(v.toLowerCase());
  }
  return id;
}

const sameId = (a: LanguageId, b: LanguageId) =>
  a.language === b.language && a.script === b.script && a.region === b.region && a.variants.join("-") === b.variants.join("-");

// The row whose code matches the text as a language identifier: exactly, else by language.
export function matchSupportedLanguage(text: string): UiLanguage | null {
  const id = parseLanguageId(text);
  if (!id) return null;
  for (const row of SUPPORTED_LANGUAGES) {
    const code = parseLanguageId(row.code);
    if (code && sameId(code, id)) return row;
  }
  for (const row of SUPPORTED_LANGUAGES) {
    const code = parseLanguageId(row.code)!;
    if (id.language === "und" || code.language === id.language) return row;
  }
  return null;
}

const trim = (s: string) => s.replace(/^[ \t\n\r\f\v]+|[ \t\n\r\f\v]+$/g, "");

function fromPath(target: string): UiLanguage | null {
  let path = target.split("?")[0].split("#")[0];
  if (path === "") path = "/";
  const pieces = path.split("/");
  return matchSupportedLanguage(pieces.length > 1 ? pieces[1] : "");
}

function fromCookie(cookie: string): UiLanguage | null {
  for (const piece of cookie.split(";")) {
    if (!trim(piece).startsWith("lang")) continue;
    const fields = piece.split("=");
    return fields.length < 2 ? null : matchSupportedLanguage(trim(fields[1]));
  }
  return null;
}

// The weight's place in the IEEE 754 total order (NaN with the sign bit below everything,
// positive NaN above everything); null when the text is no number.
function weightKey(text: string): bigint | null {
  const buf = new DataView(new ArrayBuffer(8));
  const special = /^([+-]?)(inf|infinity|nan)$/i.exec(text);
  if (special) {
    const negative = special[1] === "-";
    if (/^nan$/i.test(special[2])) buf.setBigUint64(0, negative ? 0xfff8000000000000n : 0x7ff8000000000000n);
    else buf.setFloat64(0, negative ? -Infinity : Infinity);
  } else {
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text)) return null;
    const value = Number(text);
    // Out of the range of a double: not a weight.
    if (!Number.isFinite(value)) return null;
    buf.setFloat64(0, value);
  }
  const bits = buf.getBigInt64(0);
  return bits < 0n ? bits ^ 0x7fffffffffffffffn : bits;
}

const DEFAULT_WEIGHT = weightKey("1")!;

function fromAcceptLanguage(header: string): UiLanguage | null {
  const candidates: { tag: string; weight: bigint }[] = [];
  for (const raw of header.split(",")) {
    const fields = trim(raw).split(";");
    const tag = trim(fields[0]);
    if (tag === "") continue;
    let weight = DEFAULT_WEIGHT;
    for (const f of fields.slice(1)) {
      const t = trim(f);
      if (t.startsWith("q=")) weight = weightKey(t.slice(2)) ?? DEFAULT_WEIGHT;
    }
    candidates.push({ tag, weight });
  }
  // Array.prototype.sort is stable.
  candidates.sort((a, b) => (a.weight === b.weight ? 0 : a.weight > b.weight ? -1 : 1));
  for (const c of candidates) {
    const row = matchSupportedLanguage(c.tag);
    if (row) return row;
  }
  return null;
}

const isVisibleAscii = (s: string) => /^[\t\x20-\x7e]*$/.test(s);

// The language of a request: path segment, cookie "lang", Accept-Language, else English.
// A header value that is not visible ASCII counts as absent.
export function initialLanguage(target: string, cookie?: string | null, acceptLanguage?: string | null): UiLanguage {
  return (
    fromPath(target) ??
    (cookie != null && isVisibleAscii(cookie) ? fromCookie(cookie) : null) ??
    (acceptLanguage != null && isVisibleAscii(acceptLanguage) ? fromAcceptLanguage(acceptLanguage) : null) ??
    DEFAULT_LANGUAGE
  );
}
