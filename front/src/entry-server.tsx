// Server rendering of the starting states, run at build time by the prerender script.
import { generateHydrationScript, renderToString } from "solid-js/web";
import { App } from "./App";
import { createRouter } from "./context";
import { collectHead } from "./head";
import { formatPageTitle, startingStates } from "./router";
import { createAuthContext } from "./views/clerk";
import { SUPPORTED_LANGUAGES } from "./i18n/languages";

export interface Rendered {
  body: string;
  head: string;
}

export function renderState(lang: string, path: string): Rendered {
  const { result, head } = collectHead(() =>
    renderToString(() => <App lang={lang} router={createRouter(path)} auth={createAuthContext()} />),
  );
  const title = head.titles.length ? head.titles[head.titles.length - 1] : "";
  const escaped = formatPageTitle(title).replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c]!);
  return { body: result, head: head.elements.join("") + `<title>${escaped}</title>` };
}

export { generateHydrationScript, startingStates, SUPPORTED_LANGUAGES };
