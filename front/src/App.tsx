import { I18nProvider, RouterProvider, type AuthContext, type Router } from "./context";
import { followDocumentTitle, useHeadElement } from "./head";
import { AppRoutes } from "./routes";
import { ProvideAuthContext } from "./views/clerk";

export interface AppProps {
  lang: string;
  router: Router;
  auth: AuthContext;
}

// The root view: style sheet, router, UI language, sign-in state and the route tree, in this order.
export function App(props: AppProps) {
  useHeadElement("link", { rel: "stylesheet", href: "/pkg/vorlan.css", id: "vorlan-css" });
  followDocumentTitle();
  return (
    <RouterProvider value={props.router}>
      <I18nProvider lang={props.lang}>
        <ProvideAuthContext auth={props.auth}>
          <AppRoutes />
        </ProvideAuthContext>
      </I18nProvider>
    </RouterProvider>
  );
}
