// The UI's message loader: per locale the page, interface and home resources, in this order.
import { FluentBundle, FluentResource, type FluentVariable } from "@fluent/bundle";
import { SUPPORTED_LANGUAGES } from "./languages";

const sources = import.meta.glob("../../../locales/*/*.ftl", { query: "?raw", import: "default", eager: true }) as Record<
  string,
  string
>;

const RESOURCE_ORDER = ["pages", "interface", "home"];

export type TranslationArgs = Record<string, FluentVariable>;

export class UiLocales {
  private bundles = new Map<string, FluentBundle>();

  constructor(resources: (locale: string, name: string) => string | undefined) {
    for (const { code } of SUPPORTED_LANGUAGES) {
      const bundle = new FluentBundle(code);
      for (const name of RESOURCE_ORDER) {
        const text = resources(code, name);
        if (text === undefined) throw new Error(`missing resource ${code}/${name}.ftl`);
        const errors = bundle.addResource(new FluentResource(text));
        if (errors.length) throw new Error(`${code}/${name}.ftl: ${errors[0].message}`);
      }
      this.bundles.set(code, bundle);
    }
  }

  // The formatted message in the language, then English; undefined when no bundle has it.
  lookup(code: string, key: string, args?: TranslationArgs): string | undefined {
    for (const c of code === "en" ? ["en"] : [code, "en"]) {
      const bundle = this.bundles.get(c);
      const message = bundle?.getMessage(key);
      if (bundle && message?.value) return bundle.formatPattern(message.value, args ?? null, []);
    }
    return undefined;
  }
}

let instance: UiLocales | undefined;

export function UI_LOCALES(): UiLocales {
  instance ??= new UiLocales((locale, name) => sources[`../../../locales/${locale}/${name}.ftl`]);
  return instance;
}

export function translate(code: string, key: string, args?: TranslationArgs): string {
  return UI_LOCALES().lookup(code, key, args) ?? `Unknown localization ${key}`;
}
