import { describe, expect, it } from "vitest";
import { buildNavEntries, filterLanguages, shownEntries, type NavEntry } from "../src/nav";
import routes from "../../tests/shared/ui-route-cases.json";
import { languageSwitchPath, localizedPath, parseQuery, resolveView, searchOf, stateName } from "../src/router";
import { current_step_from_query } from "../src/views/post/step_query";
import { linkClass } from "../src/views/language_page";
import { SUPPORTED_LANGUAGES } from "../src/i18n/languages";

describe("route tree, shared with the server", () => {
  it.each(routes.route)("%j is %s", (target, state) => {
    const view = resolveView(target);
    const step = current_step_from_query(parseQuery(searchOf(target)));
    expect(view.kind === "shell" && view.page === "post" ? `post-${step}` : stateName(view)).toBe(state);
  });
});

describe("paths", () => {
  it.each([
    ["/en/language.html", "uk", "/uk/language.html"],
    ["/en/", "es", "/es/"],
    ["/en", "pt", "/pt"],
    ["/", "ru", "/ru"],
    ["/en/a/b.html", "es", "/es/a/b.html"],
    ["", "es", ""],
    ["/en/post.html?step=2", "es", "/es/post.html"],
  ])("switching %j to %s gives %j", (path, code, result) => {
    expect(languageSwitchPath(path, code)).toBe(result);
  });

  it.each([
    ["/", "/en/"],
    ["/post.html", "/en/post.html"],
    ["post.html", "/en/post.html"],
    ["//x", "/en//x"],
  ])("localized %s is %s", (path, result) => {
    expect(localizedPath("en", path)).toBe(result);
  });
});

const activeKeys = (path: string, lang: string) =>
  buildNavEntries(path, lang)
    .filter((e) => e.active)
    .map((e) => e.key);

describe("navigation entries", () => {
  it.each([
    ["/", "en", ["search"]],
    ["", "en", ["search"]],
    ["/en", "en", ["search"]],
    ["/en/", "en", ["search"]],
    ["/en//", "en", ["search"]],
    ["/es/", "en", ["search"]],
    ["/fr", "en", []],
    ["/en/post.html", "en", ["post"]],
    ["/en/post.html/", "en", ["post"]],
    ["/en/post.html", "es", []],
    ["/en/language.html/x", "en", []],
    ["/ru/language.html", "ru", ["language"]],
  ])("on %j in %s the active entries are %j", (path, lang, keys) => {
    expect(activeKeys(path, lang)).toEqual(keys);
  });

  it("targets are localized", () => {
    expect(buildNavEntries("/uk/", "uk").map((e) => e.path)).toEqual([
      "/uk/",
      "/uk/post.html",
      "/uk/messaging.html",
      "/uk/language.html",
      "/uk/profile.html",
    ]);
  });

  const entries = buildNavEntries("/en/", "en");
  const user = { name: "Ann", has_notifications: true, has_messages: true };
  const shown = (list: NavEntry[], u: typeof user | undefined, mobile: boolean) =>
    shownEntries(list, u, mobile).map((e) => `${e.shownKey}${e.dot ? "*" : ""}@${e.path}`);

  it.each([
    [false, undefined, ["search@/en/", "post@/en/post.html", "messaging@/en/messaging.html", "language@/en/language.html"]],
    [false, user, ["search@/en/", "post@/en/post.html", "messaging*@/en/messaging.html", "language@/en/language.html"]],
    [true, undefined, ["search@/en/", "post@/en/post.html", "messaging@/en/messaging.html", "language@/en/language.html", "login@/en/profile.html"]],
    [true, user, ["search@/en/", "post@/en/post.html", "messaging*@/en/messaging.html", "language@/en/language.html", "profile*@/en/profile.html"]],
  ])("mobile %s with user %j", (mobile, u, result) => {
    expect(shown(entries, u, mobile)).toEqual(result);
  });

  it("each form drops its excluded keys", () => {
    const odd = ["posts", "notifications", "settings", "logout", "login", "profile", "other"].map((key) => ({
      key,
      path: "/x",
      active: false,
    }));
    expect(shownEntries(odd, user, true).map((e) => e.key)).toEqual(["login", "profile", "other"]);
    expect(shownEntries(odd, user, false).map((e) => e.key)).toEqual(["posts", "other"]);
  });
});

describe("language list", () => {
  const languages = SUPPORTED_LANGUAGES.map((l) => ({ name: l.name, code: l.code }));
  it.each([
    ["", ["en", "es", "pt", "ru", "uk"]],
    ["e", ["en", "es"]],
    ["U", ["pt", "uk"]],
    ["sh", ["en"]],
    ["ру", ["ru"]],
    ["k", []],
    [" en", []],
    ["EN", ["en"]],
    ["en", ["en"]],
    ["ß", []],
  ])("filter %j gives %j", (text, codes) => {
    expect(filterLanguages(languages, text).map((l) => l.code)).toEqual(codes);
  });

  it("current and other links carry their classes in order", () => {
    expect(linkClass(true)).toBe("px-4 py-2 rounded-xl text-sm transition-all no-underline bg-cyan-500 text-white shadow-sm shadow-cyan-500/30");
    expect(linkClass(false)).toBe(
      "px-4 py-2 rounded-xl text-sm transition-all no-underline bg-stone-100 dark:bg-stone-800 text-stone-700 dark:text-stone-300 hover:bg-cyan-50 hover:text-cyan-700 dark:hover:text-cyan-400 dark:hover:bg-cyan-950/50",
    );
  });
});
