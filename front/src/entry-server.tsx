// Server rendering of the starting states, run at build time by the prerender script.
import { generateHydrationScript, renderToString } from "solid-js/web";
import { App } from "./App";
import { createRouter } from "./context";
import { collectHead } from "./head";
import { formatPageTitle, startingStates } from "./router";
import { createAuthContext } from "./views/clerk";
import { SUPPORTED_LANGUAGES } from "./i18n/languages";
import { loadEveryLanguage } from "./i18n/every_language";
import { CHUNK_LOADERS } from "./chunk_loaders";
import { chunksOfPath, loadChunk, setChunkLoaders } from "./chunks";

setChunkLoaders(CHUNK_LOADERS);

// Every language and chunk, before any state is rendered.
export async function loadEverything() {
  await Promise.all([loadEveryLanguage(), ...Object.keys(CHUNK_LOADERS).map(loadChunk)]);
}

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

export { chunksOfPath, generateHydrationScript, startingStates, SUPPORTED_LANGUAGES };
