// Every language's resources at once, for the prerender and the bundle's tests; the browser
// loads them one language at a time (entry-client.tsx).
import { SUPPORTED_LANGUAGES } from "./languages";
import { RESOURCE_ORDER, loadLanguage, setLanguageSource } from "./messages";

const resources = import.meta.glob<string>("../../../locales/*/*.ftl", {
  query: "?raw",
  import: "default",
  eager: true,
});

export function loadEveryLanguage(): Promise<void[]> {
  setLanguageSource(async (code) => RESOURCE_ORDER.map((name) => resources[`../../../locales/${code}/${name}.ftl`]));
  return Promise.all(SUPPORTED_LANGUAGES.map((l) => loadLanguage(l.code)));
}
