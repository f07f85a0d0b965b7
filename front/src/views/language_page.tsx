import { For, Show, createMemo, createSignal, onMount, type Accessor } from "solid-js";
import { Icon } from "../components/icons";
import { useLocale, useRouter } from "../context";
import { useTitle } from "../head";
import { loadLanguage } from "../i18n/messages";
import { filterLanguages, sameLanguages, type LanguageEntry } from "../nav";
import { languageSwitchPath } from "../router";

declare module "solid-js" {
  namespace JSX {
    interface ExplicitProperties {
      value: string;
    }
  }
}

const BASE = "px-4 py-2 rounded-xl text-sm transition-all no-underline";
// The conditional classes in their order, each with the state it belongs to.
const CONDITIONAL: [string, boolean][] = [
  ["bg-cyan-500", true],
  ["text-white", true],
  ["shadow-sm", true],
  ["bg-stone-100", false],
  ["dark:bg-stone-800", false],
  ["text-stone-700", false],
  ["dark:text-stone-300", false],
  ["hover:bg-cyan-50", false],
  ["hover:text-cyan-700", false],
  ["dark:hover:text-cyan-400", false],
  ["shadow-cyan-500/30", true],
  ["dark:hover:bg-cyan-950/50", false],
];

export function linkClass(isCurrent: boolean): string {
  return [BASE, ...CONDITIONAL.filter(([, when]) => when === isCurrent).map(([c]) => c)].join(" ");
}

export function LanguagePage() {
  const locale = useLocale();
  const router = useRouter();
  const languages: LanguageEntry[] = locale.supported_languages.map((l) => ({ name: l.name, code: l.code }));
  const current_code = () => locale.current_language().code;
  // The location is read through the router taken at set-up: handlers run outside any owner.
  const language_switch_path = (code: string) => languageSwitchPath(router.path(), code);
  // The page shows the languages on offer: their messages come now, so a choice switches at once.
  // A choice whose messages are still on their way, or cannot come, is the UI language's to tell
  // (I18nProvider): the latest choice is the one shown.
  if (typeof document !== "undefined")
    onMount(() => {
      for (const { code } of locale.supported_languages) loadLanguage(code).catch(() => undefined);
    });
  const switch_language = (code: string) => router.navigate(language_switch_path(code));
  useTitle(() => locale.translate("language-page-title"));
  return (
    <LanguageList
      languages={languages}
      current={current_code}
      href_for={language_switch_path}
      on_select={switch_language}
    />
  );
}

export function LanguageList(props: {
  languages: LanguageEntry[];
  current: Accessor<string>;
  href_for?: (code: string) => string;
  on_select: (code: string) => void;
}) {
  const locale = useLocale();
  const [filter_text, setFilterText] = createSignal("");
  const filtered_languages = createMemo(() => filterLanguages(props.languages, filter_text()), [], {
    equals: sameLanguages,
  });
  const hasResults = createMemo(() => filtered_languages().length > 0);
  const target = (code: string) => (props.href_for ? props.href_for(code) : `#${code.toLowerCase()}`);
  return (
    <div class="max-w-2xl mx-auto px-4 sm:px-6 py-8">
      <div class="mb-8">
        <h1 class="text-2xl font-bold tracking-tight text-stone-900 dark:text-stone-50">
          {locale.translate("language")}
        </h1>
        <p class="mt-1 text-sm text-stone-500 dark:text-stone-400">{locale.translate("language-description")}</p>
      </div>
      <div class="relative mb-6">
        <span class="absolute left-3.5 top-1/2 -translate-y-1/2 text-stone-400 dark:text-stone-500 pointer-events-none">
          <Icon name="search" size={16} />
        </span>
        <input
          type="text"
          placeholder={locale.translate("type-to-filter")}
          class="w-full pl-10 pr-4 py-2.5 rounded-xl border bg-white dark:bg-stone-900 border-stone-200 dark:border-stone-800 text-stone-900 dark:text-stone-50 placeholder:text-stone-400 dark:placeholder:text-stone-600 focus:outline-none focus:ring-2 focus:ring-cyan-500/40 focus:border-cyan-500 dark:focus:border-cyan-500 transition text-sm"
          prop:value={filter_text()}
          onInput={(e) => setFilterText(e.currentTarget.value)}
        />
      </div>
      <Show
        when={hasResults()}
        fallback={
          <div class="text-center py-16">
            <div class="w-12 h-12 mx-auto mb-4 rounded-2xl bg-stone-100 dark:bg-stone-800 flex items-center justify-center">
              <span class="text-stone-300 dark:text-stone-600">
                <Icon name="search" size={20} />
              </span>
            </div>
            <p class="text-sm text-stone-400 dark:text-stone-500">
              {locale.translate("no-languages-match")}{" "}
              <span class="font-mono font-semibold">{filter_text().toUpperCase()}</span>
            </p>
          </div>
        }
      >
        <div class="flex flex-wrap gap-2">
          <For each={filtered_languages()}>
            {(entry) => {
              const is_current = createMemo(() => props.current() === entry.code);
              return (
                <a
                  href={target(entry.code)}
                  class={linkClass(is_current())}
                  onClick={(e) => {
                    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
                    e.preventDefault();
                    props.on_select(entry.code);
                  }}
                >
                  <span class="font-semibold tracking-widest">{entry.code.toUpperCase() + " : "}</span>
                  {entry.name}
                </a>
              );
            }}
          </For>
        </div>
      </Show>
    </div>
  );
}
