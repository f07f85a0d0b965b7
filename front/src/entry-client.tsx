// Takes the server's page over: hydrate the starting state, then apply the request's values.
import { batch } from "solid-js";
import { hydrate } from "solid-js/web";
import "./styles.css";
import { App } from "./App";
import { createRouter } from "./context";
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

const data = JSON.parse(document.getElementById("meetwisp-data")!.textContent!) as PageData;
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
