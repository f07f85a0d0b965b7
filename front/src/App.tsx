import { I18nProvider, RouterProvider, type AuthContext, type Router } from "./context";
import { followDocumentTitle } from "./head";
import { AppRoutes } from "./routes";
import { ProvideAuthContext } from "./views/clerk";

export interface AppProps {
  lang: string;
  router: Router;
  auth: AuthContext;
}

// The root view: router, UI language, sign-in state and the route tree, in this order. The style
// sheet is linked by the document shell, under its hashed name when hashed file names are on.
export function App(props: AppProps) {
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
