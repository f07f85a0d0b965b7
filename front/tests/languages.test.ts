import { describe, expect, it } from "vitest";
import cases from "../../tests/shared/ui-language-cases.json";
import countCases from "../../tests/shared/count-message-cases.json";
import { initialLanguage, matchSupportedLanguage } from "../src/i18n/languages";
import { translate } from "../src/i18n/messages";

describe("language choice shared with the server", () => {
  it.each(cases.match)("match %j gives %j", (text, code) => {
    expect(matchSupportedLanguage(text as string)?.code ?? null).toBe(code);
  });
  it.each(cases.initial)("$name", (c) => {
    expect(initialLanguage(c.target, (c as { cookie?: string }).cookie, (c as { accept?: string }).accept).code).toBe(
      c.code,
    );
  });
});

describe("messages", () => {
  it.each([
    ["en", "welcome-home", undefined, "Welcome Home!"],
    ["es", "welcome-home", undefined, "¡Bienvenido a casa!"],
    ["uk", "home-title", undefined, "Головна"],
    ["es", "page-not-found", undefined, "Página no encontrada."],
    ["en", "post-creation-step-counter", { current: 2, total: 4 }, "Step \u20682\u2069 / \u20684\u2069"],
    ["ru", "min-symbols", { count: 1 }, "Минимум \u20681\u2069 символ"],
    ["ru", "min-symbols", { count: 2 }, "Минимум \u20682\u2069 символа"],
    ["ru", "min-symbols", { count: 5 }, "Минимум \u20685\u2069 символов"],
    ["ru", "min-symbols", { count: 21 }, "Минимум \u206821\u2069 символ"],
    ["uk", "no-such-key", undefined, "Unknown localization no-such-key"],
  ])("%s %s %j", (code, key, args, text) => {
    expect(translate(code, key, args)).toBe(text);
  });

  // The number picks the noun's form in every language, as the server's translator picks it.
  it.each(countCases.cases)("$lang $key $args", (c) => {
    expect(translate(c.lang, c.key, Object.fromEntries(Object.entries(c.args))).replace(/[\u2068\u2069]/g, "")).toBe(
      c.text,
    );
  });

  // A page loads its own language alone: English is no fallback there.
  it("every language defines every English message", () => {
    const keys = (code: string) =>
      Object.entries(
        import.meta.glob<string>("../../locales/*/*.ftl", { query: "?raw", import: "default", eager: true }),
      )
        .filter(([path]) => path.includes(`/locales/${code}/`))
        .flatMap(([, text]) => [...text.matchAll(/^([a-zA-Z][\w-]*) =/gm)].map((m) => m[1]))
        .sort();
    for (const code of ["es", "pt", "ru", "uk"]) expect(keys(code), code).toEqual(keys("en"));
  });

  it("type-to-filter ends in one ellipsis character", () => {
    expect(translate("en", "type-to-filter")).toBe("Type to filter\u2026");
  });
});
