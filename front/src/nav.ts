// Navigation entries and the pure rules of the main navigation and the language list.
import { SUPPORTED_LANGUAGES } from "./i18n/languages";
import { localizedPath } from "./router";

export interface NavEntry {
  key: string;
  path: string;
  active: boolean;
}

export interface NavUser {
  name: string;
  avatar_url?: string;
  has_notifications: boolean;
  has_messages: boolean;
}

const ENTRIES: [string, string][] = [
  ["search", "/"],
  ["post", "/post.html"],
  ["messaging", "/messaging.html"],
  ["language", "/language.html"],
  ["profile", "/profile.html"],
];

const stripTrailingSlashes = (s: string) => s.replace(/\/+$/, "");

export function buildNavEntries(locationPath: string, lang: string): NavEntry[] {
  const current = stripTrailingSlashes(locationPath);
  return ENTRIES.map(([key, target]) => {
    const path = localizedPath(lang, target);
    const active =
      key === "search"
        ? current === "" ||
          current === stripTrailingSlashes(localizedPath(lang, "/")) ||
          SUPPORTED_LANGUAGES.some((l) => current === `/${l.code}`)
        : current === stripTrailingSlashes(path);
    return { key, path, active };
  });
}

export const sameEntries = (a: NavEntry[], b: NavEntry[]) =>
  a.length === b.length && a.every((e, i) => e.key === b[i].key && e.path === b[i].path && e.active === b[i].active);

export const sameUser = (a: NavUser | undefined, b: NavUser | undefined) =>
  a === b ||
  (a !== undefined &&
    b !== undefined &&
    a.name === b.name &&
    a.avatar_url === b.avatar_url &&
    a.has_notifications === b.has_notifications &&
    a.has_messages === b.has_messages);

export function navUserOf(displayName: string | undefined): NavUser | undefined {
  return displayName === undefined ? undefined : { name: displayName, has_notifications: true, has_messages: true };
}

const DESKTOP_EXCLUDED = ["profile", "login", "notifications", "settings", "logout"];
const MOBILE_EXCLUDED = ["notifications", "settings", "logout", "posts"];

export function visibleEntries(entries: NavEntry[], mobile: boolean): NavEntry[] {
  const excluded = mobile ? MOBILE_EXCLUDED : DESKTOP_EXCLUDED;
  return entries.filter((e) => !excluded.includes(e.key));
}

export interface ShownEntry extends NavEntry {
  shownKey: string;
  isLogin: boolean;
  dot: boolean;
}

export function shownEntries(entries: NavEntry[], user: NavUser | undefined, mobile: boolean): ShownEntry[] {
  return visibleEntries(entries, mobile).map((e) => {
    const isLogin = mobile && e.key === "profile" && user === undefined;
    const shownKey = isLogin ? "login" : e.key;
    const dot =
      (shownKey === "messaging" && user !== undefined && user.has_messages) ||
      (mobile && e.key === "profile" && user !== undefined && user.has_notifications);
    return { ...e, shownKey, isLogin, dot };
  });
}

export interface LanguageEntry {
  name: string;
  code: string;
}

// Case-insensitive by full Unicode upper-casing; a code matches by its start, a name anywhere.
export function filterLanguages(languages: LanguageEntry[], filterText: string): LanguageEntry[] {
  const needle = filterText.toUpperCase();
  if (needle === "") return languages;
  return languages.filter((l) => l.code.toUpperCase().startsWith(needle) || l.name.toUpperCase().includes(needle));
}

export const sameLanguages = (a: LanguageEntry[], b: LanguageEntry[]) =>
  a.length === b.length && a.every((l, i) => l.name === b[i].name && l.code === b[i].code);
