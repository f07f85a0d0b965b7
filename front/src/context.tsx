// The contexts every UI view reaches: the router location, the UI language and the sign-in state.
import {
  batch,
  createContext,
  createMemo,
  createRenderEffect,
  createSignal,
  untrack,
  useContext,
  type Accessor,
  type JSX,
} from "solid-js";
import { DEFAULT_LANGUAGE, SUPPORTED_LANGUAGES, matchSupportedLanguage, type UiLanguage } from "./i18n/languages";
import { languageArrivals, languageLoaded, loadLanguage, translate, type TranslationArgs } from "./i18n/messages";
import { parseQuery, pathOf, sameQuery, searchOf, type QueryParams } from "./router";

function expectContext<T>(ctx: ReturnType<typeof createContext<T | undefined>>, name: string): T {
  const value = useContext(ctx);
  if (value === undefined) throw new Error(`missing context ${name}`);
  return value;
}

export interface Router {
  path: Accessor<string>;
  query: Accessor<QueryParams>;
  // Takes path and query of a target (the browser's location after a history move).
  setPath: (target: string) => void;
  // A new history entry for the target, then its path and query.
  navigate: (to: string) => void;
  // Counts the navigations made through `navigate`, also those to the page already shown.
  navigations: Accessor<number>;
}

export function createRouter(initialTarget: string): Router {
  const [path, setPathOnly] = createSignal(pathOf(initialTarget));
  const [query, setQuery] = createSignal(parseQuery(searchOf(initialTarget)), { equals: sameQuery });
  const setPath = (target: string) =>
    batch(() => {
      setPathOnly(pathOf(target));
      setQuery(parseQuery(searchOf(target)));
    });
  const [navigations, setNavigations] = createSignal(0);
  const navigate = (to: string) => {
    if (typeof history !== "undefined") history.pushState(null, "", to);
    batch(() => {
      setPath(to);
      setNavigations((n) => n + 1);
    });
  };
  return { path, query, setPath, navigate, navigations };
}

const RouterContext = createContext<Router>();
export const RouterProvider = RouterContext.Provider;
export const useRouter = () => expectContext(RouterContext, "Router");

export interface LocaleContext {
  current_language: Accessor<UiLanguage>;
  supported_languages: readonly UiLanguage[];
  translate: (key: string) => string;
  translate_with_args: (key: string, args: TranslationArgs) => string;
  // The language the path asks for while its messages are on their way; the one whose messages
  // could not come (after their retries), which `retry` asks for once more.
  switching: Accessor<UiLanguage | undefined>;
  unavailable: Accessor<UiLanguage | undefined>;
  retry: () => void;
}

const Locale = createContext<LocaleContext>();
export const useLocale = () => expectContext(Locale, "LocaleContext");

// The language starts as the one chosen for the request and then follows the path's segment,
// once that language's messages are there; the latest path wins, whatever order they come in.
// When they cannot come, the page stays in the language it shows (a page taken over without its
// own language's messages keeps the server's texts and writes new ones in English).
export function I18nProvider(props: { lang: string; children: JSX.Element }) {
  const router = useRouter();
  const initial = SUPPORTED_LANGUAGES.find((l) => l.code === props.lang) ?? DEFAULT_LANGUAGE;
  const wanted = createMemo(() => matchSupportedLanguage(router.path().split("/")[1] ?? "") ?? initial);
  const current = createMemo<UiLanguage | undefined>((shown) => {
    languageArrivals();
    const next = wanted();
    return shown === undefined || languageLoaded(next.code) ? next : shown;
  }, undefined) as Accessor<UiLanguage>;
  const [switching, setSwitching] = createSignal<UiLanguage>();
  const [unavailable, setUnavailable] = createSignal<UiLanguage>();
  const ask = (next: UiLanguage) => {
    const loaded = languageLoaded(next.code);
    batch(() => {
      setSwitching(loaded ? undefined : next);
      setUnavailable(undefined);
    });
    if (loaded) return;
    loadLanguage(next.code).then(
      () => {
        if (untrack(wanted) === next) setSwitching(undefined);
      },
      (e) => {
        console.error(String(e));
        if (untrack(wanted) !== next) return;
        batch(() => {
          setSwitching(undefined);
          setUnavailable(next);
        });
      },
    );
  };
  if (typeof document !== "undefined") {
    let first = true;
    createRenderEffect(() => {
      const next = wanted();
      if (!first) return ask(next);
      first = false;
      // The page was taken over without its language's messages, which were tried then: said
      // once the page is live (the server's page has no such sentence to take over).
      if (!languageLoaded(next.code)) queueMicrotask(() => untrack(wanted) === next && setUnavailable(next));
    });
  }
  if (typeof document !== "undefined")
    createRenderEffect(() => {
      document.documentElement.setAttribute("lang", current().code);
      document.documentElement.setAttribute("dir", current().dir);
    });
  const ctx: LocaleContext = {
    current_language: current,
    supported_languages: SUPPORTED_LANGUAGES,
    // Texts follow the arrivals too: the language's own messages may come after the page showed
    // English ones in their place.
    translate: (key) => (languageArrivals(), translate(current().code, key)),
    translate_with_args: (key, args) => (languageArrivals(), translate(current().code, key, args)),
    switching,
    unavailable,
    retry: () => ask(untrack(wanted)),
  };
  return <Locale.Provider value={ctx}>{props.children}</Locale.Provider>;
}

export interface AuthContext {
  loaded: Accessor<boolean>;
  setLoaded: (v: boolean) => void;
  display_name: Accessor<string | undefined>;
  setDisplayName: (v: string | undefined) => void;
  // The sign-in provider's script could not load: signing in is not possible on this page.
  sign_in_unavailable: Accessor<boolean>;
  setSignInUnavailable: (v: boolean) => void;
  // The last sign-in kept the provider's session but could not get its fresh token (a network
  // blip): the visitor is asked to try again.
  sign_in_failed: Accessor<boolean>;
  setSignInFailed: (v: boolean) => void;
}

const Auth = createContext<AuthContext>();
export const AuthProvider = Auth.Provider;
export const expectAuthContext = () => expectContext(Auth, "front::views::clerk::AuthContext");
