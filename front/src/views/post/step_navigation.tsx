// The button row at the foot of every wizard step, and the box in which a step shows its
// general error. Neither holds state: everything comes from the step's properties.
import { Show, onMount, type Accessor } from "solid-js";
import { ERROR_BOX_CLASS, class_list } from "../../classes";
import { Icon } from "../../components/icons";
import { useLocale, type LocaleContext } from "../../context";
import { localizedPath } from "../../router";
import { set_draft_revision } from "../../server_fn";
import { way_on_label, type Refusal, type WayOn } from "./refusals";
import { press_counts, step_shown } from "./step_presses";

export interface StepNavigationProps {
  enabled: Accessor<boolean>;
  on_next: () => void;
  next_label: string;
  show_previous: boolean;
  on_previous?: () => void;
  previous_label?: string;
  busy?: Accessor<boolean>;
  busy_label?: string;
  needs_sign_in?: Accessor<boolean>;
  sign_in_label?: string;
}

const PREVIOUS_CLASS =
  "px-6 py-3 text-sm font-medium text-stone-600 dark:text-stone-400 hover:text-stone-800 dark:hover:text-stone-200 bg-stone-100 dark:bg-stone-800 rounded-xl border border-stone-200 dark:border-stone-700 hover:border-stone-300 dark:hover:border-stone-600 transition-all";

export function navigation_row_class(show_previous: boolean): string {
  return class_list("flex items-center pt-2", [
    ["justify-between", show_previous],
    ["justify-end", !show_previous],
  ]);
}

export function primary_button_class(enabled: boolean, busy: boolean): string {
  return class_list("px-8 py-3 rounded-xl text-sm font-semibold tracking-wide transition-all", [
    ["flex", busy],
    ["items-center", busy],
    ["gap-2", busy],
    ["bg-cyan-500", enabled],
    ["hover:bg-cyan-600", enabled],
    ["text-white", enabled],
    ["shadow-lg", enabled],
    ["bg-stone-200", !enabled],
    ["dark:bg-stone-700", !enabled],
    ["text-stone-400", !enabled],
    ["dark:text-stone-500", !enabled],
    ["cursor-not-allowed", !enabled],
    ["shadow-cyan-500/25", enabled],
    ["hover:shadow-cyan-500/35", enabled],
    ["active:scale-[0.98]", enabled],
  ]);
}

// The key of the primary button's label: busy first, then sign-in, then the normal label.
export function next_button_label_key(
  props: Pick<StepNavigationProps, "next_label" | "busy_label" | "sign_in_label">,
  busy: boolean,
  needs_sign_in: boolean,
): string {
  if (busy) return props.busy_label ?? props.next_label;
  if (needs_sign_in) return props.sign_in_label ?? props.next_label;
  return props.next_label;
}

export function StepNavigation(props: StepNavigationProps) {
  const locale = useLocale();
  const show_previous = props.show_previous;
  const busy = () => props.busy?.() ?? false;
  const needs_sign_in = () => props.needs_sign_in?.() ?? false;
  const next_button_label = () => locale.translate(next_button_label_key(props, busy(), needs_sign_in()));
  const previous_button_label = () =>
    props.previous_label === undefined ? "" : locale.translate(props.previous_label);
  let row!: HTMLDivElement;
  onMount(() => step_shown(row));
  return (
    <div class={navigation_row_class(show_previous)} ref={row}>
      {show_previous ? (
        // Not while the step is busy: a failure would land in a step the visitor left.
        <button class={PREVIOUS_CLASS} disabled={busy()} onClick={(e) => press_counts(e) && props.on_previous?.()}>
          {previous_button_label()}
        </button>
      ) : null}
      <button
        class={primary_button_class(props.enabled(), busy())}
        disabled={!props.enabled() || busy()}
        onClick={(e) => {
          // A second click while the step's call runs would send the step again.
          if (!busy() && press_counts(e)) props.on_next();
        }}
      >
        <Show when={busy()}>
          <span class="animate-spin">
            <Icon name="loader" size={16} />
          </span>
        </Show>
        {next_button_label()}
      </button>
    </div>
  );
}

// A new post after the one the page shows went: the page loaded afresh, with the draft of the
// session the publish handed the browser (none yet) rather than the one that went.
function start_new_post(lang: string) {
  set_draft_revision(null);
  location.assign(localizedPath(lang, "/post.html"));
}

// Rendered by a step as the first child of its column, only while its error is present; a way on
// (another step, another image, a new post) follows the sentence as a button.
export function StepErrorBox(props: { error: Accessor<Refusal | undefined>; on_way?: (way: WayOn) => void }) {
  const locale = useLocale();
  const way = () => {
    const w = props.error()?.way_on;
    return w && (props.on_way || w.kind === "new_post") ? w : undefined;
  };
  const go = (w: WayOn) => (w.kind === "new_post" ? start_new_post(locale.current_language().code) : props.on_way?.(w));
  return (
    <Show when={props.error() !== undefined}>
      <div class={ERROR_BOX_CLASS}>
        {refusal_text(locale, props.error())}
        <Show when={way()}>
          {(w) => (
            <button type="button" class="ml-2 underline underline-offset-2 font-medium" onClick={() => go(w())}>
              {refusal_text(locale, way_on_label(w()))}
            </button>
          )}
        </Show>
      </div>
    </Show>
  );
}

// The sentence of a refusal in the page's language.
export function refusal_text(locale: LocaleContext, refusal: Refusal | undefined): string | undefined {
  if (!refusal) return undefined;
  return refusal.args ? locale.translate_with_args(refusal.key, refusal.args) : locale.translate(refusal.key);
}
