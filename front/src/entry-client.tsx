// Takes the server's page over: load the chunks of its starting state (the shell links them in
// the head), hydrate that state, then apply the request's values.
import { batch } from "solid-js";
import { hydrate } from "solid-js/web";
import "./styles.css";
import { App } from "./App";
import { CHUNK_LOADERS } from "./chunk_loaders";
import { chunksOfPath, loadChunk, setChunkLoaders } from "./chunks";
import { createRouter } from "./context";
import { RESOURCE_ORDER, loadLanguage, setLanguageSource } from "./i18n/messages";
import { applyPageResources } from "./resources";
import { createAuthContext, load_signed_in_user } from "./views/clerk";

interface PageData {
  lang: string;
  path: string;
  resources: Record<string, unknown>;
}

declare global {
  interface Window {
    __meetwispHydrated?: boolean;
  }
}

// Each language's resources are one chunk (see vite.config.ts).
const resources = import.meta.glob<string>("../../locales/*/*.ftl", { query: "?raw", import: "default" });
setLanguageSource((code) =>
  Promise.all(
    RESOURCE_ORDER.map((name) => {
      const load = resources[`../../locales/${code}/${name}.ftl`];
      return load ? load() : Promise.reject(new Error(`missing resource ${code}/${name}.ftl`));
    }),
  ),
);
setChunkLoaders(CHUNK_LOADERS);

async function takeOver() {
  const data = JSON.parse(document.getElementById("meetwisp-data")!.textContent!) as PageData;
  await Promise.all([loadLanguage(data.lang), ...chunksOfPath(data.path).map(loadChunk)]);
  const router = createRouter(data.path);
  const auth = createAuthContext();
  const root = document.getElementById("app")!;
  hydrate(() => <App lang={data.lang} router={router} auth={auth} />, root);
  batch(() => {
    router.setPath(location.pathname + location.search);
    applyPageResources(data.resources);
  });
  window.addEventListener("popstate", () => router.setPath(location.pathname + location.search));
  window.__meetwispHydrated = true;
  load_signed_in_user(auth);
}

void takeOver();
