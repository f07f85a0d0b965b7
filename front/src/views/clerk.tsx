// The sign-in state and the three operations that change it; they run in the browser only.
import { createSignal, type JSX } from "solid-js";
import { AuthProvider, type AuthContext } from "../context";
import { useHeadElement } from "../head";

export const GET_USER_PATH = "/api/get_user6526288490712066336";

// The provider's browser calls, defined by /auth.js.
interface ProviderCalls {
  ready(): Promise<void>;
  hasSession(): boolean;
  noSession(): Promise<void>;
  signIn(): Promise<void>;
  signOut(): Promise<void>;
  mountSignIn(el: HTMLElement, redirect: string): Promise<void>;
}

declare global {
  interface Window {
    meetwispAuth?: ProviderCalls;
  }
}

function provider(): ProviderCalls {
  if (typeof window === "undefined" || !window.meetwispAuth) throw new Error("the sign-in provider is not loaded");
  return window.meetwispAuth;
}

// The signed-in user's display name, none when the server sees no session.
export async function getUser(): Promise<string | undefined> {
  const response = await fetch(GET_USER_PATH, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded", Accept: "application/json" },
    body: "",
  });
  const text = await response.text();
  if (!response.ok) throw new Error(text.replace(/^ServerError\|/, ""));
  const value = JSON.parse(text);
  return typeof value === "string" ? value : undefined;
}

// A provider failure (a cancelled sign-in, say) must not leave the state unknown for good.
async function settle(step: () => Promise<void>) {
  try {
    await step();
  } catch (e) {
    console.warn(String(e));
  }
}

export function load_signed_in_user(auth: AuthContext) {
  void (async () => {
    auth.setLoaded(false);
    let name: string | undefined;
    try {
      try {
        await provider().ready();
      } catch (e) {
        auth.setSignInUnavailable(true);
        throw e;
      }
      auth.setSignInUnavailable(false);
      if (provider().hasSession()) {
        try {
          name = await getUser();
        } catch (e) {
          console.error(e instanceof Error ? e.message : String(e));
        }
      } else {
        await provider().noSession();
      }
    } catch (e) {
      console.warn(String(e));
    }
    auth.setDisplayName(name);
    auth.setLoaded(true);
  })();
}

export function start_sign_in(auth: AuthContext) {
  void (async () => {
    auth.setLoaded(false);
    auth.setSignInFailed(false);
    try {
      await provider().signIn();
    } catch (e) {
      console.warn(String(e));
      // A failure with the provider's session still there is the call for its token.
      auth.setSignInFailed(window.meetwispAuth?.hasSession() === true);
    }
    load_signed_in_user(auth);
  })();
}

export function sign_out(auth: AuthContext) {
  void (async () => {
    auth.setLoaded(false);
    await settle(() => provider().signOut());
    load_signed_in_user(auth);
  })();
}

// The provider's sign-in form in `el`; a finished sign-in goes on to `redirect`.
export function mount_sign_in(el: HTMLElement, redirect: string, auth: AuthContext) {
  void settle(async () => {
    try {
      await provider().mountSignIn(el, redirect);
    } catch (e) {
      auth.setSignInUnavailable(true);
      throw e;
    }
  });
}

export function createAuthContext(): AuthContext {
  const [loaded, setLoaded] = createSignal(false);
  const [display_name, setDisplayName] = createSignal<string | undefined>(undefined);
  const [sign_in_unavailable, setSignInUnavailable] = createSignal(false);
  const [sign_in_failed, setSignInFailed] = createSignal(false);
  return {
    loaded,
    setLoaded,
    display_name,
    setDisplayName,
    sign_in_unavailable,
    setSignInUnavailable,
    sign_in_failed,
    setSignInFailed,
  };
}

export function ProvideAuthContext(props: { auth: AuthContext; children: JSX.Element }) {
  useHeadElement("script", { src: "/auth.js" });
  return <AuthProvider value={props.auth}>{props.children}</AuthProvider>;
}
