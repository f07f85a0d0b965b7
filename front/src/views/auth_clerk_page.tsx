import { useLocale, expectAuthContext } from "../context";
import { useHeadElement, useTitle } from "../head";

// The container the provider's sign-in widget is mounted into in the browser.
export function AuthClerkPage() {
  expectAuthContext();
  const locale = useLocale();
  const code = locale.current_language().code;
  useTitle(() => locale.translate("authentication"));
  if (code !== "en") useHeadElement("script", { src: `/clerk_l10n_${code}.js` });
  return <div id="place" class="flex justify-center items-center h-screen" />;
}
