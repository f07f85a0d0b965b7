// The UI's message loader: per locale the page, interface and home resources, in this order. A
// page carries its own language's resources; another language's come when the visitor switches.
import { FluentBundle, FluentResource, type FluentVariable } from "@fluent/bundle";
import { onceLoader } from "../load_once";

export const RESOURCE_ORDER = ["pages", "interface", "home"];

export type TranslationArgs = Record<string, FluentVariable>;

// A language's three resource texts, in RESOURCE_ORDER.
export type LanguageSource = (code: string) => Promise<string[]>;

export class UiLocales {
  private bundles = new Map<string, FluentBundle>();

  add(code: string, texts: string[]) {
    const bundle = new FluentBundle(code);
    RESOURCE_ORDER.forEach((name, i) => {
      const text = texts[i];
      if (text === undefined) throw new Error(`missing resource ${code}/${name}.ftl`);
      const errors = bundle.addResource(new FluentResource(text));
      if (errors.length) throw new Error(`${code}/${name}.ftl: ${errors[0].message}`);
    });
    this.bundles.set(code, bundle);
  }

  has(code: string) {
    return this.bundles.has(code);
  }

  // The formatted message in the language, else in English where that is loaded too (a browser holds its page's language only); undefined when neither has it.
  lookup(code: string, key: string, args?: TranslationArgs): string | undefined {
    for (const c of code === "en" ? ["en"] : [code, "en"]) {
      const bundle = this.bundles.get(c);
      const message = bundle?.getMessage(key);
      if (bundle && message?.value) return bundle.formatPattern(message.value, args ?? null, []);
    }
    return undefined;
  }
}

const locales = new UiLocales();
let source: LanguageSource = () => Promise.reject(new Error("no message resources"));
const languages = onceLoader(
  (code) => source(code),
  (code) => locales.has(code),
  (code, texts) => locales.add(code, texts),
);
export const languageArrivals = languages.arrivals;

export function setLanguageSource(next: LanguageSource) {
  source = next;
}

export const languageLoaded = (code: string) => locales.has(code);

export const loadLanguage = languages.load;

export function translate(code: string, key: string, args?: TranslationArgs): string {
  return locales.lookup(code, key, args) ?? `Unknown localization ${key}`;
}
