import { For, Show } from "solid-js";
import { useLocale } from "../context";
import { shownEntries, type NavEntry, type NavUser } from "../nav";
import { Icon, hasIcon } from "./icons";

const ICONS: Record<string, string> = {
  search: "search",
  post: "circle-plus",
  messaging: "message-circle",
  profile: "user",
  login: "log-in",
  language: "globe",
};

export interface MainNavProps {
  entries: NavEntry[];
  user: NavUser | undefined;
  on_navigate: (path: string) => void;
  on_login?: (path: string) => void;
  mobile: boolean;
}

const DESKTOP_LINK = "text-sm font-medium transition-colors relative";
const DESKTOP_ACTIVE = " text-cyan-600 dark:text-cyan-400";
const DESKTOP_INACTIVE = " text-stone-600 dark:text-stone-400 hover:text-cyan-600 dark:hover:text-cyan-400";
const MOBILE_LINK = "flex flex-col items-center justify-center flex-1 px-2 py-1 rounded-lg transition-colors relative";
const MOBILE_ACTIVE = " text-cyan-600 dark:text-cyan-400";
const MOBILE_INACTIVE = " text-stone-600 dark:text-stone-400";

// Links open their page in place; a modified click keeps the browser's own behaviour.
const plainClick = (e: MouseEvent) => !(e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey);

export function MainNav(props: MainNavProps) {
  const locale = useLocale();
  const entries = shownEntries(props.entries, props.user, props.mobile);
  if (!props.mobile) {
    return (
      <nav class="flex items-center space-x-8">
        <For each={entries}>
          {(e) => (
            <a
              href={e.path}
              class={DESKTOP_LINK + (e.active ? DESKTOP_ACTIVE : DESKTOP_INACTIVE)}
              onClick={(ev) => {
                if (!plainClick(ev)) return;
                ev.preventDefault();
                props.on_navigate(e.path);
              }}
            >
              {locale.translate(e.key)}
              <Show when={e.dot}>
                <span class="absolute -top-1 -right-2 w-2 h-2 bg-red-500 rounded-full" />
              </Show>
            </a>
          )}
        </For>
      </nav>
    );
  }
  return (
    <nav class="flex items-center justify-around px-2 py-2">
      <For each={entries}>
        {(e) => (
          <a
            href={e.path}
            class={MOBILE_LINK + (e.active ? MOBILE_ACTIVE : MOBILE_INACTIVE)}
            onClick={(ev) => {
              if (!plainClick(ev)) return;
              ev.preventDefault();
              if (e.isLogin) props.on_login?.(e.path);
              else props.on_navigate(e.path);
            }}
          >
            <div class="relative">
              <span class="inline-block w-5 h-5">
                <Show when={ICONS[e.shownKey] && hasIcon(ICONS[e.shownKey])}>
                  <Icon name={ICONS[e.shownKey]} size={20} />
                </Show>
              </span>
              <Show when={e.dot}>
                <span class="absolute -top-1 -right-1 w-2 h-2 bg-red-500 rounded-full" />
              </Show>
            </div>
            <span class="text-xs mt-1">{locale.translate(e.shownKey)}</span>
          </a>
        )}
      </For>
    </nav>
  );
}
