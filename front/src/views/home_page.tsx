import { useLocale } from "../context";
import { useTitle } from "../head";

export function HomePage() {
  const locale = useLocale();
  useTitle(() => locale.translate("home-title"));
  return <h1>{locale.translate("welcome-home")}</h1>;
}
