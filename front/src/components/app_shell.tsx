import { Show, createMemo, type JSX } from "solid-js";
import { ERROR_BOX_CLASS } from "../classes";
import { expectAuthContext, useLocale, useRouter } from "../context";
import { failureText } from "../i18n/failure_texts";
import { languageLoaded } from "../i18n/messages";
import { buildNavEntries, navUserOf, sameEntries, sameUser } from "../nav";
import { start_sign_in } from "../views/clerk";
import { Icon } from "./icons";
import { MainNav } from "./main_nav";
import { UserMenu } from "./user_menu";

function CompassLogo() {
  return (
    <div>
      <svg viewBox="0 0 24 24" fill="none" class="w-9 h-9 text-cyan-500" aria-hidden="true">
        <circle cx="12" cy="12" r="10" stroke="currentColor" stroke-width="1.5" opacity="0.3" />
        <circle cx="12" cy="12" r="7" stroke="currentColor" stroke-width="1" opacity="0.15" />
        <polygon points="12,2 13.5,9 12,7.5 10.5,9" fill="currentColor" />
        <polygon points="12,22 10.5,15 12,16.5 13.5,15" fill="currentColor" opacity="0.5" />
        <polygon points="22,12 15,10.5 16.5,12 15,13.5" fill="currentColor" opacity="0.5" />
        <polygon points="2,12 9,13.5 7.5,12 9,10.5" fill="currentColor" />
        <polygon points="19.07,4.93 14.5,10 13.8,9 15,8.2" fill="currentColor" opacity="0.35" />
        <polygon points="4.93,19.07 9.5,14 10.2,15 9,15.8" fill="currentColor" opacity="0.35" />
        <polygon points="4.93,4.93 10,9.5 9,10.2 8.2,9" fill="currentColor" opacity="0.35" />
        <polygon points="19.07,19.07 14,14.5 15,13.8 15.8,15" fill="currentColor" opacity="0.35" />
        <circle cx="12" cy="12" r="1.5" fill="currentColor" />
      </svg>
    </div>
  );
}

function Loading() {
  return (
    <div class="flex items-center justify-center">
      <div class="animate-spin text-stone-500 origin-center">
        <Icon name="loader-circle" size={24} />
      </div>
    </div>
  );
}

const NOTICE = "max-w-4xl mx-auto mt-4 px-4 sm:px-6 lg:px-8";

// Says that the language the visitor chose is on its way, or that it could not come, with a way
// to ask for it again. A page taken over without its own language's messages says it in that
// language from the few lines the shell carries.
function LanguageNotice() {
  const locale = useLocale();
  const notice = createMemo(() => {
    const failed = locale.unavailable();
    if (failed && languageLoaded(locale.current_language().code))
      return {
        text: locale.translate_with_args("language-load-failed", { language: failed.name }),
        retry: locale.translate("language-load-retry"),
      };
    if (failed)
      return {
        text: failureText(failed.code, "language-load-incomplete"),
        retry: failureText(failed.code, "language-load-retry"),
      };
    const coming = locale.switching();
    return coming && { text: locale.translate_with_args("language-switching", { language: coming.name }) };
  });
  // One block, so that the server's page holds nothing in its place.
  return (
    <Show when={notice()}>
      {(said) => (
        <div class={NOTICE}>
          <Show
            when={said().retry}
            fallback={
              <p role="status" class="flex items-center gap-2 text-sm text-stone-500 dark:text-stone-400">
                <span class="animate-spin origin-center">
                  <Icon name="loader-circle" size={16} />
                </span>
                {said().text}
              </p>
            }
          >
            <div role="alert" class={ERROR_BOX_CLASS}>
              {said().text}
              <button type="button" class="ml-2 underline underline-offset-2 font-medium" onClick={locale.retry}>
                {said().retry}
              </button>
            </div>
          </Show>
        </div>
      )}
    </Show>
  );
}

// The frame of every page below the language segment: header, page, bottom bar.
export function AppShell(props: { children: JSX.Element }) {
  const locale = useLocale();
  const auth = expectAuthContext();
  const menu_user = createMemo(() => navUserOf(auth.display_name()), undefined, { equals: sameUser });
  const nav_user = createMemo(() => navUserOf(auth.display_name()), undefined, { equals: sameUser });
  const router = useRouter();
  const nav_entries = createMemo(() => buildNavEntries(router.path(), locale.current_language().code), [], {
    equals: sameEntries,
  });
  const app_name = () => locale.translate("app-name");
  const loaded = createMemo(() => auth.loaded());
  const on_navigate = (path: string) => router.navigate(path);
  const on_login = (_path: string) => start_sign_in(auth);
  // Rebuilt whenever the entries or the user change. Both are read here, in the memo: a
  // component's body runs untracked, so reads through its props would subscribe nothing.
  const desktopNav = createMemo(() => {
    const entries = nav_entries();
    const user = nav_user();
    return <MainNav entries={entries} user={user} on_navigate={on_navigate} mobile={false} />;
  });
  const mobileNav = createMemo(() => {
    const entries = nav_entries();
    const user = nav_user();
    return <MainNav entries={entries} user={user} on_navigate={on_navigate} on_login={on_login} mobile={true} />;
  });
  return (
    <div class="min-h-screen bg-stone-50 dark:bg-stone-950">
      <div class="hidden md:block fixed top-0 left-0 right-0 z-50 bg-white dark:bg-stone-900 border-b border-stone-200 dark:border-stone-800">
        <div class="max-w-7xl mx-auto px-4 sm:px-6 lg:px-8">
          <div class="flex items-center justify-between h-16">
            <div class="flex-shrink-0 flex items-center gap-2.5">
              <CompassLogo />
              <span class="text-lg font-bold tracking-tight text-stone-800 dark:text-stone-100">{app_name()}</span>
            </div>
            {desktopNav()}
            <Show when={loaded()} fallback={<Loading />}>
              <UserMenuSlot />
            </Show>
          </div>
        </div>
      </div>
      <main class="md:pt-16 pb-20 md:pb-0">
        <LanguageNotice />
        {props.children}
      </main>
      <div class="md:hidden fixed bottom-0 left-0 right-0 z-50 bg-white dark:bg-stone-900 border-t border-stone-200 dark:border-stone-800 safe-area-inset-bottom">
        {mobileNav()}
      </div>
    </div>
  );

  function UserMenuSlot() {
    return <UserMenu auth={auth} user={menu_user} />;
  }
}
