import { Show, createSignal, type Accessor } from "solid-js";
import { useLocale, type AuthContext } from "../context";
import type { NavUser } from "../nav";
import { sign_out, start_sign_in } from "../views/clerk";
import { Icon } from "./icons";

const LOGIN =
  "px-4 py-2 text-sm font-medium text-white bg-cyan-600 hover:bg-cyan-700 dark:bg-cyan-500 dark:hover:bg-cyan-600 rounded-lg transition-colors";
const ENTRY =
  "w-full flex items-center gap-3 px-4 py-2 text-sm text-stone-700 dark:text-stone-300 hover:bg-stone-100 dark:hover:bg-stone-700 transition-colors";
const LOGOUT =
  "w-full flex items-center gap-3 px-4 py-2 text-sm text-red-600 dark:text-red-400 hover:bg-stone-100 dark:hover:bg-stone-700 transition-colors";

// The account control of the header: a login button, or the signed-in user's menu.
export function UserMenu(props: { auth: AuthContext; user: Accessor<NavUser | undefined> }) {
  return (
    <Show when={props.user()} keyed fallback={<LoginButton auth={props.auth} />}>
      {(user) => <SignedInMenu auth={props.auth} user={user} />}
    </Show>
  );
}

function LoginButton(props: { auth: AuthContext }) {
  const locale = useLocale();
  const on_login = () => start_sign_in(props.auth);
  return (
    <button class={LOGIN} onClick={on_login}>
      {locale.translate("login")}
    </button>
  );
}

function SignedInMenu(props: { auth: AuthContext; user: NavUser }) {
  const locale = useLocale();
  const [open, setOpen] = createSignal(false);
  const on_logout = () => sign_out(props.auth);
  const on_notifications = () => {};
  const on_settings = () => {};
  let container: HTMLDivElement | undefined;
  const choose = (callback: () => void) => () => {
    setOpen(false);
    callback();
  };
  const user = props.user;
  return (
    <div class="relative" ref={container}>
      <button
        class="flex items-center gap-2 px-3 py-2 rounded-lg hover:bg-stone-100 dark:hover:bg-stone-800 transition-colors"
        onClick={() => setOpen(!open())}
      >
        <div class="relative">
          <Show
            when={user.avatar_url}
            fallback={
              <div class="w-8 h-8 rounded-full bg-stone-200 dark:bg-stone-700 flex items-center justify-center">
                <span class="w-4 h-4 text-stone-600 dark:text-stone-400">
                  <Icon name="user" size={16} />
                </span>
              </div>
            }
          >
            <img src={user.avatar_url} alt={user.name} class="w-8 h-8 rounded-full" />
          </Show>
          <Show when={user.has_notifications}>
            <span class="absolute -top-1 -right-1 w-3 h-3 bg-red-500 rounded-full border-2 border-white dark:border-stone-900" />
          </Show>
        </div>
        <span class="text-sm font-medium text-stone-700 dark:text-stone-300">{user.name}</span>
        <span class={"inline-block w-4 h-4 text-stone-500 transition-transform" + (open() ? " rotate-180" : "")}>
          <Icon name="chevron-down" size={16} />
        </span>
      </button>
      <Show when={open()}>
        <div class="absolute right-0 mt-2 w-56 bg-white dark:bg-stone-800 rounded-lg shadow-lg border border-stone-200 dark:border-stone-700 py-1">
          <button class={ENTRY} onClick={choose(on_notifications)}>
            <Icon name="bell" size={16} />
            <span>{locale.translate("notifications")}</span>
            <Show when={user.has_notifications}>
              <span class="ml-auto w-2 h-2 bg-red-500 rounded-full" />
            </Show>
          </button>
          <button class={ENTRY} onClick={choose(on_settings)}>
            <Icon name="settings" size={16} />
            <span>{locale.translate("settings")}</span>
          </button>
          <div class="border-t border-stone-200 dark:border-stone-700 my-1" />
          <button class={LOGOUT} onClick={choose(on_logout)}>
            <Icon name="log-out" size={16} />
            <span>{locale.translate("logout")}</span>
          </button>
        </div>
      </Show>
    </div>
  );
}
