// Which view answers a UI path. The server picks its prerendered state by the same rules.
import { SUPPORTED_LANGUAGES } from "./i18n/languages";

export type Page = "home" | "language" | "post";
export type View =
  | { kind: "redirect" }
  | { kind: "shell"; lang: string; page: Page }
  | { kind: "auth-clerk"; lang: string }
  | { kind: "not-found" };

const CHILDREN: Record<string, Page | "auth-clerk"> = {
  "": "home",
  "language.html": "language",
  "post.html": "post",
  "auth-clerk.html": "auth-clerk",
};

// The path alone, without query or fragment.
export function pathOf(target: string): string {
  return target.split(/[?#]/, 1)[0];
}

// The query parameters: each key once, in the order of its first appearance, with its values.
export type QueryParams = [string, string[]][];

// The query text of a target, without "?" and fragment.
export function searchOf(target: string): string {
  const path = pathOf(target);
  if (target[path.length] !== "?") return "";
  const rest = target.slice(path.length + 1);
  const hash = rest.indexOf("#");
  return hash < 0 ? rest : rest.slice(0, hash);
}

// Pairs decoded as a form: "+" is a blank, percent escapes as UTF-8 (a bad sequence as U+FFFD).
export function parseQuery(search: string): QueryParams {
  const out: QueryParams = [];
  for (const [key, value] of new URLSearchParams(search)) {
    const entry = out.find(([k]) => k === key);
    if (entry) entry[1].push(value);
    else out.push([key, [value]]);
  }
  return out;
}

export const sameQuery = (a: QueryParams, b: QueryParams) =>
  a.length === b.length &&
  a.every(([k, v], i) => k === b[i][0] && v.length === b[i][1].length && v.every((x, j) => x === b[i][1][j]));

// Every byte other than an ASCII letter or digit as "%" and two upper-case hexadecimal digits.
export function encodeQueryComponent(text: string): string {
  let out = "";
  for (const byte of new TextEncoder().encode(text)) {
    const c = String.fromCharCode(byte);
    out += /[A-Za-z0-9]/.test(c) ? c : "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

// "?" and the key=value pairs joined by "&"; the empty text when there are none.
export function buildQuery(params: QueryParams): string {
  const pairs = params.flatMap(([k, values]) => values.map((v) => `${encodeQueryComponent(k)}=${encodeQueryComponent(v)}`));
  return pairs.length ? "?" + pairs.join("&") : "";
}

// The entries without `key`; the last entry takes the removed one's place.
export function withoutKey(params: QueryParams, key: string): QueryParams {
  const out = params.map(([k, v]): [string, string[]] => [k, [...v]]);
  const at = out.findIndex(([k]) => k === key);
  if (at < 0) return out;
  const last = out.pop()!;
  if (at < out.length) out[at] = last;
  return out;
}

export function resolveView(target: string): View {
  const path = pathOf(target);
  if (path === "" || path === "/") return { kind: "redirect" };
  if (!path.startsWith("/")) return { kind: "not-found" };
  const segments = path.slice(1).split("/");
  // The language path without the final slash is the home page like the one with it.
  if (segments.length > 2 || segments[0] === "") return { kind: "not-found" };
  const child = CHILDREN[segments[1] ?? ""];
  if (child === undefined) return { kind: "not-found" };
  // The language segment must be one of the codes exactly: EN or pt-BR are no language here.
  const lang = segments[0];
  if (!SUPPORTED_LANGUAGES.some((l) => l.code === lang)) return { kind: "not-found" };
  return child === "auth-clerk" ? { kind: "auth-clerk", lang } : { kind: "shell", lang, page: child };
}

// The name of the prerendered starting state of a view.
export function stateName(view: View): string {
  switch (view.kind) {
    case "redirect":
      return "root";
    case "shell":
      return view.page;
    case "auth-clerk":
      return "auth-clerk";
    case "not-found":
      return "not-found";
  }
}

// Every starting state with the path it is prerendered at in the given language.
export function startingStates(lang: string): { state: string; path: string }[] {
  return [
    { state: "root", path: "/" },
    { state: "home", path: `/${lang}/` },
    { state: "language", path: `/${lang}/language.html` },
    ...[1, 2, 3, 4].map((step) => ({ state: `post-${step}`, path: `/${lang}/post.html?step=${step}` })),
    { state: "auth-clerk", path: `/${lang}/auth-clerk.html` },
    { state: "not-found", path: `/${lang}/not-found` },
  ];
}

// The current-language path of a site path: "/{lang}/" and the path without one leading "/".
export function localizedPath(lang: string, path: string): string {
  return `/${lang}/${path.startsWith("/") ? path.slice(1) : path}`;
}

// The path with its language segment (the second "/"-separated piece) replaced by the code.
export function languageSwitchPath(path: string, code: string): string {
  const segments = pathOf(path).split("/");
  if (segments.length >= 2) segments[1] = code;
  return segments.join("/");
}

export function formatPageTitle(text: string): string {
  return `${text} — Meetwisp`;
}
