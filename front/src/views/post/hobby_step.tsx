// Step 1: the hobby, picked from the catalogue's search or typed as an own name. Next stores the
// choice in the draft through `accept` and moves on; the server's refusal shows under the own
// name or in the step's error box.
import { For, Match, Show, Switch, createEffect, createMemo, createSignal, on, onCleanup } from "solid-js";
import { isServer } from "solid-js/web";
import { class_list } from "../../classes";
import { Icon } from "../../components/icons";
import { useLocale } from "../../context";
import { SEARCH_INPUT_CLASS, SearchMark, step_through_results } from "./search_mark";
import { accept, search_hobbies, stored_draft_as_shown } from "../../server_fn";
import { latestOnly, settler } from "./settle";
import { shown_hobby, shown_text } from "./shown_text";
import {
  HOBBY_ERROR_MARKERS,
  OWN_HOBBY_MIN,
  hobbyFace,
  matchErrorField,
  nothingFoundShown,
  ownHobbyFlags,
  ownHobbyVerdict,
} from "./step_checks";
import { refusal_of, type Refusal } from "./refusals";
import { StepErrorBox, StepNavigation, refusal_text } from "./step_navigation";
import type { Hobby, HobbyChoice, HobbyStep, HobbyStepProps } from "./types";

const RESULT_CLASS =
  "px-3.5 py-2 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-700 rounded-xl text-sm text-stone-600 dark:text-stone-300 hover:border-teal-400 hover:text-teal-600 dark:hover:text-teal-400 hover:bg-teal-50 dark:hover:bg-teal-900/20 transition-all";
const OWN_INPUT_CLASS =
  "w-full pl-10 pr-4 py-3 bg-white dark:bg-stone-900 border rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 transition-all";
const CANCEL_CLASS =
  "px-4 py-3 text-sm font-medium text-stone-500 dark:text-stone-400 hover:text-stone-700 dark:hover:text-stone-200 bg-stone-100 dark:bg-stone-800 rounded-xl border border-stone-200 dark:border-stone-700 hover:border-stone-300 dark:hover:border-stone-600 transition-all";
const HINT_CLASS = "text-xs text-rose-500 dark:text-rose-400";

export function own_hobby_input_class(error_state: boolean): string {
  return class_list(OWN_INPUT_CLASS, [
    ["border-rose-400", error_state],
    ["dark:border-rose-500", error_state],
    ["focus:border-rose-500", error_state],
    ["border-teal-300", !error_state],
    ["dark:border-teal-700", !error_state],
    ["focus:border-teal-500", !error_state],
    ["focus:ring-rose-500/40", error_state],
    ["focus:ring-teal-500/40", !error_state],
  ]);
}

// The diagnostic form the log lines name a choice by: HobbyId(HobbyId("…")).
export function hobby_step_label(step: HobbyStep): string {
  const q = (s: string) => `"${s.replace(/[\\"]/g, (c) => "\\" + c)}"`;
  if ("HobbyId" in step) return `HobbyId(HobbyId(${q(step.HobbyId)}))`;
  return `OwnHobby(OwnHobby { hobby: ${q(step.OwnHobby.hobby)}, language_code: ${q(step.OwnHobby.language_code)} })`;
}

const sameHobbies = (a: Hobby[], b: Hobby[]) =>
  a.length === b.length && a.every((h, i) => h.id === b[i].id && h.name === b[i].name);

export function HobbyStepForm(props: HobbyStepProps) {
  const locale = useLocale();
  const lang = () => locale.current_language().code;

  const [search_query, set_search_query] = createSignal("");
  const [own_hobby_mode, set_own_hobby_mode] = createSignal(false);
  const [own_hobby_name, set_own_hobby_name] = createSignal("");
  const [own_hobby_attempted, set_own_hobby_attempted] = createSignal(false);
  const [own_hobby_refusal, set_own_hobby_server_error] = createSignal<Refusal | undefined>();
  const own_hobby_server_error = () => refusal_text(locale, own_hobby_refusal());
  const [step_error, set_step_error] = createSignal<Refusal | undefined>();
  const [selected_hobby, set_selected_hobby] = createSignal<Hobby | undefined>();
  const [search_term, set_search_term] = createSignal(search_query());
  // The latest answer and the (language, term) it answers; `failed` when the search could not run.
  const [hobby_search, set_hobby_search] = createSignal<
    { lang: string; term: string; list: Hobby[]; failed: boolean } | undefined
  >();

  // Typing reaches the search once it pauses; clearing the field reaches it at once.
  const settle = settler<string>(set_search_term);
  onCleanup(settle.cancel);
  const set_query = (text: string) => {
    set_search_query(text);
    if (text === "") {
      settle.cancel();
      set_search_term("");
    } else {
      settle.push(text);
    }
  };

  if (!isServer) {
    const order = latestOnly();
    createEffect(
      on([lang, search_term], ([code, term]) => {
        const current = order.begin();
        void (async () => {
          await Promise.resolve();
          let list: Hobby[] = [];
          let failed = false;
          // An empty term has the empty answer; the server would give it without a search.
          if (term !== "")
            try {
              list = (await search_hobbies(code, term)).map(shown_hobby);
            } catch (e) {
              console.error(e instanceof Error ? e.message : String(e));
              failed = true;
            }
          if (current()) set_hobby_search({ lang: code, term, list, failed });
        })();
      }),
    );
  }

  const own = () =>
    ownHobbyFlags({
      own_hobby_mode: own_hobby_mode(),
      own_hobby_name: own_hobby_name(),
      own_hobby_attempted: own_hobby_attempted(),
      own_hobby_server_error: own_hobby_server_error(),
      has_selection: selected_hobby() !== undefined,
    });
  const own_hobby_empty_shown = createMemo(() => own().empty_shown);
  const own_hobby_too_short_shown = createMemo(() => own().too_short_shown);
  const own_hobby_error_state = createMemo(() => own().error_state);
  const hobby_step_can_continue = () => own().can_continue;
  // The answer for the current term only: while its search runs, nothing counts as found.
  const answered = createMemo(() => {
    const answer = hobby_search();
    return answer !== undefined && answer.term === search_term() && answer.lang === lang() ? answer : undefined;
  });
  const search_results = createMemo(() => (search_term() === "" ? [] : (hobby_search()?.list ?? [])), [], {
    equals: sameHobbies,
  });
  // Escape puts the results away until the visitor types again.
  const [results_dismissed, set_results_dismissed] = createSignal(false);
  const results_shown = createMemo(() => search_query() !== "" && search_results().length > 0 && !results_dismissed());
  // A search that could not run found nothing either way: it says so instead of inviting an own
  // name that may duplicate a listed hobby.
  const search_failed_shown = createMemo(
    () => search_term() !== "" && !own_hobby_mode() && answered()?.failed === true,
  );
  const nothing_found_shown = createMemo(
    () =>
      !search_failed_shown() &&
      nothingFoundShown(search_term(), answered() !== undefined, search_results().length, own_hobby_mode()),
  );
  const face = createMemo(() => hobbyFace(own_hobby_mode(), selected_hobby() !== undefined));
  const hobby_custom_too_short_text = () =>
    locale.translate_with_args("hobby-step-custom-too-short", { min: OWN_HOBBY_MIN });

  let search_field: HTMLInputElement | undefined;
  let chip_remove: HTMLButtonElement | undefined;

  // A result chosen from the keyboard goes away with the search: the focus moves to the chip's
  // remove button, which names the choice, instead of falling back to the page.
  const pick = (hobby: Hobby, from: HTMLElement) => {
    const had_focus = from === document.activeElement;
    set_own_hobby_server_error(undefined);
    set_step_error(undefined);
    set_selected_hobby(hobby);
    if (had_focus) chip_remove?.focus();
  };
  const add_your_own = () => {
    set_own_hobby_name(search_query());
    set_own_hobby_attempted(false);
    set_own_hobby_server_error(undefined);
    set_step_error(undefined);
    set_own_hobby_mode(true);
  };
  const remove_selection = (e: MouseEvent) => {
    const had_focus = e.currentTarget === document.activeElement;
    set_query("");
    set_own_hobby_name("");
    set_own_hobby_attempted(false);
    set_own_hobby_server_error(undefined);
    set_step_error(undefined);
    set_selected_hobby(undefined);
    set_own_hobby_mode(false);
    if (had_focus) search_field?.focus();
  };
  const cancel_own = () => {
    set_own_hobby_mode(false);
    set_own_hobby_name("");
    set_own_hobby_attempted(false);
    set_own_hobby_server_error(undefined);
    set_step_error(undefined);
  };

  const [saving, set_saving] = createSignal(false);
  const accept_hobby_action = async (step: HobbyStep, choice: HobbyChoice) => {
    const label = hobby_step_label(step);
    set_saving(true);
    try {
      await accept({ Hobby: step });
    } catch (e) {
      set_saving(false);
      const text = e instanceof Error ? e.message : String(e);
      console.error(`accept_hobby failed for ${label}: ${text}`);
      const refusal = refusal_of(e, "hobby");
      if (matchErrorField(text, HOBBY_ERROR_MARKERS) === "own_hobby") {
        set_own_hobby_mode(true);
        set_own_hobby_attempted(true);
        set_own_hobby_server_error(refusal);
      } else {
        set_step_error(refusal);
      }
      return;
    }
    console.log(`accept_hobby success for ${label}`);
    set_saving(false);
    props.hobby_choice.set(choice);
    props.on_next();
    // An own name as stored (HTML-cleaned), as the listing will show it.
    if (choice.kind !== "Own") return;
    const stored = (await stored_draft_as_shown())?.hobby;
    if (stored && "OwnHobby" in stored && props.hobby_choice.get() === choice)
      props.hobby_choice.set({ kind: "Own", name: shown_text(stored.OwnHobby.hobby) });
  };

  const hobby_step_submit = () => {
    if (saving()) return;
    set_own_hobby_server_error(undefined);
    set_step_error(undefined);
    let step: HobbyStep;
    let choice: HobbyChoice;
    if (own_hobby_mode()) {
      const name = own_hobby_name();
      if (ownHobbyVerdict(name) !== "valid") {
        set_own_hobby_attempted(true);
        return;
      }
      step = { OwnHobby: { hobby: name, language_code: lang() } };
      choice = { kind: "Own", name };
    } else {
      const hobby = selected_hobby();
      if (!hobby) return;
      step = { HobbyId: hobby.id };
      choice = { kind: "Selected", hobby };
    }
    void accept_hobby_action(step, choice);
  };

  return (
    <div class="space-y-6">
      <StepErrorBox error={step_error} />
      <div>
        <label class="block text-xs font-semibold uppercase tracking-wider text-stone-500 dark:text-stone-400 mb-2.5">
          {locale.translate("hobby-step-label")}
        </label>
        <Switch>
          <Match when={face() === "own"}>
            <div class="space-y-1.5">
              <div class="flex items-center gap-2">
                <div class="relative flex-1">
                  <span class="absolute left-3.5 top-1/2 -translate-y-1/2 text-teal-500">
                    <Icon name="plus" size={16} />
                  </span>
                  <input
                    type="text"
                    class={own_hobby_input_class(own_hobby_error_state())}
                    placeholder={locale.translate("hobby-step-custom-placeholder")}
                    autofocus
                    prop:value={own_hobby_name()}
                    onInput={(e) => {
                      set_own_hobby_server_error(undefined);
                      set_step_error(undefined);
                      set_own_hobby_name(e.currentTarget.value);
                    }}
                    onBlur={() => set_own_hobby_attempted(true)}
                  />
                </div>
                <button class={CANCEL_CLASS} onClick={cancel_own}>
                  {locale.translate("hobby-step-cancel")}
                </button>
              </div>
              <Show when={own_hobby_empty_shown()}>
                <p class={HINT_CLASS}>{locale.translate("hobby-step-custom-error")}</p>
              </Show>
              <Show when={own_hobby_too_short_shown()}>
                <p class={HINT_CLASS}>{hobby_custom_too_short_text()}</p>
              </Show>
              <Show when={own_hobby_server_error() !== undefined}>
                <p class={HINT_CLASS}>{own_hobby_server_error()}</p>
              </Show>
            </div>
          </Match>
          <Match when={face() === "selected"}>
            <div class="flex items-center gap-2">
              <span class="inline-flex items-center gap-1.5 px-4 py-2.5 bg-teal-500/15 text-teal-700 dark:text-teal-300 rounded-xl text-sm font-medium border border-teal-500/20">
                {selected_hobby()?.name}
                <button
                  ref={chip_remove}
                  class="ml-1 p-0.5 rounded-full hover:bg-teal-500/20 transition-colors"
                  aria-label={locale.translate_with_args("hobby-step-remove", { hobby: selected_hobby()?.name ?? "" })}
                  onClick={remove_selection}
                >
                  <Icon name="x" size={14} />
                </button>
              </span>
            </div>
          </Match>
          <Match when={face() === "search"}>
            <div
              class="space-y-3"
              onKeyDown={(e) => {
                // Escape closes the results, back in the field, as in the address search.
                if (e.key === "Escape" && results_shown()) {
                  e.preventDefault();
                  search_field?.focus();
                  set_results_dismissed(true);
                  return;
                }
                step_through_results(e, search_field, [
                  ...e.currentTarget.querySelectorAll<HTMLButtonElement>("div.flex-wrap > button"),
                ]);
              }}
            >
              <div class="relative">
                <SearchMark />
                <input
                  type="text"
                  ref={search_field}
                  class={SEARCH_INPUT_CLASS}
                  placeholder={locale.translate("hobby-step-search-placeholder")}
                  prop:value={search_query()}
                  onInput={(e) => {
                    set_results_dismissed(false);
                    set_query(e.currentTarget.value);
                  }}
                />
              </div>
              <Show when={results_shown()}>
                <div class="flex flex-wrap gap-2 max-h-44 overflow-y-auto pr-1">
                  <For each={search_results()}>
                    {(hobby) => (
                      <button class={RESULT_CLASS} onClick={(e) => pick(hobby, e.currentTarget)}>
                        {hobby.name}
                      </button>
                    )}
                  </For>
                </div>
              </Show>
              <Show when={search_failed_shown()}>
                <p class={HINT_CLASS}>{locale.translate("error-hobby-search-failed")}</p>
              </Show>
              <Show when={nothing_found_shown()}>
                <button
                  class="flex items-center gap-2 text-sm text-cyan-600 dark:text-cyan-400 hover:text-cyan-700 dark:hover:text-cyan-300 transition-colors"
                  onClick={add_your_own}
                >
                  <Icon name="plus" size={16} />
                  <span>
                    {locale.translate("hobby-step-nothing-found")}{" "}
                    <span class="underline underline-offset-2">{locale.translate("hobby-step-add-your-own")}</span>
                  </span>
                </button>
              </Show>
            </div>
          </Match>
        </Switch>
      </div>
      <StepNavigation
        enabled={hobby_step_can_continue}
        on_next={hobby_step_submit}
        next_label="hobby-step-next"
        show_previous={false}
        busy={saving}
      />
    </div>
  );
}
