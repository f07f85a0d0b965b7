import { Match, Show, Switch, createMemo, type JSX } from "solid-js";
import { chunkView } from "./chunks";
import { AppShell } from "./components/app_shell";
import { useLocale, useRouter } from "./context";
import { useTitle } from "./head";
import { resolveView, type Page } from "./router";
import { AuthClerkPage } from "./views/auth_clerk_page";
import { HomePage } from "./views/home_page";
import { LanguagePage } from "./views/language_page";

const PostCreation = chunkView("post", (m: typeof import("./views/post/post_creation")) => m.PostCreation);

export function NotFound(props: { setStatus?: (status: number) => void }) {
  const locale = useLocale();
  props.setStatus?.(404);
  useTitle(() => locale.translate("not-found-title"));
  return (
    <div class="max-w-2xl mx-auto px-4 sm:px-6 py-16 text-center">
      <h1 class="inline-block mr-5 pr-6 text-2xl font-bold align-top leading-11 border-r border-stone-300 dark:border-stone-700 text-stone-900 dark:text-stone-50 transition-colors">
        {locale.translate("not-found")}
      </h1>
      <h2 class="inline-block text-sm font-medium leading-11 m-0 text-stone-500 dark:text-stone-400 transition-colors">
        {locale.translate("page-not-found")}
      </h2>
    </div>
  );
}

// Sends the site root to the visitor's language; the server answers it with a redirect.
function RootRedirect() {
  const locale = useLocale();
  const router = useRouter();
  if (typeof window !== "undefined") queueMicrotask(() => router.navigate(`/${locale.current_language().code}/`));
  return null;
}

function LanguageRouteView(props: { page: Page }) {
  return (
    <Switch>
      <Match when={props.page === "home"}>
        <HomePage />
      </Match>
      <Match when={props.page === "language"}>
        <LanguagePage />
      </Match>
      <Match when={props.page === "post"}>
        <PostCreation />
      </Match>
    </Switch>
  );
}

export function AppRoutes() {
  const locale = useLocale();
  const router = useRouter();
  useTitle(() => locale.translate("app-name"));
  const view = createMemo(() => resolveView(router.path()));
  // Keyed by the kind alone, so moving between the shell's pages keeps the shell.
  const kind = createMemo(() => view().kind);
  const page = createMemo(() => {
    const v = view();
    return v.kind === "shell" ? v.page : undefined;
  });
  return (
    <Switch fallback={<NotFound />}>
      <Match when={kind() === "redirect"}>
        <RootRedirect />
      </Match>
      <Match when={kind() === "auth-clerk"}>
        <AuthClerkPage />
      </Match>
      <Match when={kind() === "shell"}>
        <AppShell>
          <Show when={page()} keyed>
            {(p) => <LanguageRouteView page={p} />}
          </Show>
        </AppShell>
      </Match>
    </Switch>
  ) as JSX.Element;
}
