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
    { state: "post", path: `/${lang}/post.html` },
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
