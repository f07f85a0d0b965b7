// Takes the server's page over: load the chunks of its starting state (the shell links them in
// the head), hydrate that state, then apply the request's values.
import { batch } from "solid-js";
import { hydrate } from "solid-js/web";
import "./styles.css";
import { App } from "./App";
import { CHUNK_LOADERS } from "./chunk_loaders";
import { chunksOfPath, loadChunk, setChunkLoaders } from "./chunks";
import { createRouter } from "./context";
import { DEFAULT_LANGUAGE } from "./i18n/languages";
import { RESOURCE_ORDER, loadLanguage, setLanguageSource } from "./i18n/messages";
import { retrying } from "./load_once";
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

// Each language's resources are one chunk (see vite.config.ts), asked for again when it does not
// come at once.
const resources = import.meta.glob<string>("../../locales/*/*.ftl", { query: "?raw", import: "default" });
setLanguageSource(
  retrying(
    (code) =>
      Promise.all(
        RESOURCE_ORDER.map((name) => {
          const load = resources[`../../locales/${code}/${name}.ftl`];
          return load ? load() : Promise.reject(new Error(`missing resource ${code}/${name}.ftl`));
        }),
      ),
    [500, 1500],
  ),
);
setChunkLoaders(CHUNK_LOADERS);

// A page whose language's messages cannot come still comes alive: the server's texts stay, and
// what the page writes anew comes in English, when those can come.
function loadPageLanguage(code: string): Promise<void> {
  return loadLanguage(code).catch((e) => {
    console.error(String(e));
    if (code !== DEFAULT_LANGUAGE.code)
      return loadLanguage(DEFAULT_LANGUAGE.code).catch((e) => console.error(String(e)));
  });
}

type Field = HTMLInputElement | HTMLTextAreaElement;
const TYPED = "input:not([type=hidden],[type=file],[type=checkbox],[type=radio],[type=range]),textarea";

// What the visitor typed into the server's page before it came alive: taking the page over
// starts each field empty, so each is given its text back, as the field's own input tells it.
function typedTexts(root: HTMLElement): [Field, string][] {
  return [...root.querySelectorAll<Field>(TYPED)].filter((f) => f.value !== "").map((f) => [f, f.value]);
}

function giveBack(typed: [Field, string][]) {
  for (const [field, text] of typed)
    if (field.isConnected && field.value !== text) {
      field.value = text;
      field.dispatchEvent(new Event("input", { bubbles: true }));
    }
}

async function takeOver() {
  const data = JSON.parse(document.getElementById("meetwisp-data")!.textContent!) as PageData;
  await Promise.all([loadPageLanguage(data.lang), ...chunksOfPath(data.path).map(loadChunk)]);
  const router = createRouter(data.path);
  const auth = createAuthContext();
  const root = document.getElementById("app")!;
  const typed = typedTexts(root);
  hydrate(() => <App lang={data.lang} router={router} auth={auth} />, root);
  batch(() => {
    router.setPath(location.pathname + location.search);
    applyPageResources(data.resources);
  });
  giveBack(typed);
  window.addEventListener("popstate", () => router.setPath(location.pathname + location.search));
  window.__meetwispHydrated = true;
  load_signed_in_user(auth);
}

void takeOver();
