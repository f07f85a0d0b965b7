import { Show, onMount } from "solid-js";
import { useLocale, expectAuthContext } from "../context";
import { useHeadElement, useTitle } from "../head";
import { mount_sign_in } from "./clerk";

// The container the provider's sign-in widget is mounted into in the browser; a finished
// sign-in goes on to the home page of the page's language.
export function AuthClerkPage() {
  const auth = expectAuthContext();
  const locale = useLocale();
  const code = locale.current_language().code;
  useTitle(() => locale.translate("authentication"));
  if (code !== "en") useHeadElement("script", { src: `/clerk_l10n_${code}.js` });
  let place!: HTMLDivElement;
  onMount(() => mount_sign_in(place, `/${code}/`, auth));
  return (
    <div id="place" class="flex justify-center items-center h-screen" ref={place}>
      <Show when={auth.sign_in_unavailable()}>
        <p class="text-sm text-rose-600 dark:text-rose-400">{locale.translate("error-sign-in-unavailable")}</p>
      </Show>
    </div>
  );
}
