// Step 2: the offer's title and description. The hints only gate Next; `accept` checks again and
// its refusal goes under the field it names, or into the step's error box.
import { Show, createMemo, createSignal } from "solid-js";
import { class_list } from "../../classes";
import { useLocale } from "../../context";
import { accept, stored_draft_as_shown } from "../../server_fn";
import { shown_text } from "./shown_text";
import { DESCRIBE_ERROR_MARKERS, DESCRIPTION_MIN, TITLE_MIN, describeFieldFlags, matchErrorField } from "./step_checks";
import { refusal_of, type Refusal } from "./refusals";
import { StepErrorBox, StepNavigation, refusal_text } from "./step_navigation";
import type { DescribeStepProps } from "./types";

const LABEL_CLASS = "block text-xs font-semibold uppercase tracking-wider text-stone-500 dark:text-stone-400 mb-2.5";
const FIELD_CLASS =
  "w-full px-4 py-3 bg-white dark:bg-stone-900 border rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 transition-all";
// The title's example is one line: on a phone it takes the smaller size so that it fits.
const TITLE_CLASS = FIELD_CLASS + " placeholder:text-xs sm:placeholder:text-sm";
const DESCRIPTION_CLASS = FIELD_CLASS + " resize-none leading-relaxed";
const HINT_CLASS = "mt-1.5 text-xs text-rose-500 dark:text-rose-400";

export function describe_field_class(fixed: string, error_state: boolean): string {
  return class_list(fixed, [
    ["border-rose-400", error_state],
    ["dark:border-rose-500", error_state],
    ["focus:border-rose-500", error_state],
    ["border-stone-200", !error_state],
    ["dark:border-stone-700", !error_state],
    ["focus:border-cyan-500", !error_state],
    ["focus:ring-rose-500/40", error_state],
    ["focus:ring-cyan-500/40", !error_state],
  ]);
}

const sameFlags = (a: ReturnType<typeof describeFieldFlags>, b: ReturnType<typeof describeFieldFlags>) =>
  a.valid === b.valid &&
  a.empty_shown === b.empty_shown &&
  a.too_short_shown === b.too_short_shown &&
  a.invalid === b.invalid &&
  a.error_state === b.error_state;

export function DescribeStepForm(props: DescribeStepProps) {
  const locale = useLocale();
  const [title, set_title] = createSignal("");
  const [description, set_description] = createSignal("");
  const [title_refusal, set_title_error] = createSignal<Refusal | undefined>();
  const [description_refusal, set_description_error] = createSignal<Refusal | undefined>();
  const title_error = () => refusal_text(locale, title_refusal());
  const description_error = () => refusal_text(locale, description_refusal());
  const [general_error, set_general_error] = createSignal<Refusal | undefined>();
  const [title_touched, set_title_touched] = createSignal(false);
  const [description_touched, set_description_touched] = createSignal(false);
  const [saving, set_saving] = createSignal(false);

  const title_flags = createMemo(
    () => describeFieldFlags(title(), title_touched(), TITLE_MIN, title_error()),
    undefined,
    {
      equals: sameFlags,
    },
  );
  const description_flags = createMemo(
    () => describeFieldFlags(description(), description_touched(), DESCRIPTION_MIN, description_error()),
    undefined,
    { equals: sameFlags },
  );
  const describe_step_can_continue = () => title_flags().valid && description_flags().valid;
  const describe_title_too_short_text = () =>
    locale.translate_with_args("describe-step-title-too-short", { min: TITLE_MIN });
  const describe_desc_too_short_text = () =>
    locale.translate_with_args("describe-step-desc-too-short", { min: DESCRIPTION_MIN });

  const accept_describe_action = async (sent_title: string, sent_description: string) => {
    set_saving(true);
    try {
      await accept({ Describe: { title: sent_title, offer: sent_description } });
    } catch (e) {
      set_saving(false);
      const text = e instanceof Error ? e.message : String(e);
      console.error(`accept_describe failed: ${text}`);
      const field = matchErrorField(text, DESCRIBE_ERROR_MARKERS);
      const refusal = refusal_of(e, "describe");
      if (field === "title") {
        set_title_touched(true);
        set_title_error(refusal);
      } else if (field === "description") {
        set_description_touched(true);
        set_description_error(refusal);
      } else {
        set_general_error(refusal);
      }
      return;
    }
    console.log("accept_describe success");
    set_saving(false);
    const typed = { title: sent_title, description: sent_description };
    props.describe.set(typed);
    props.on_next?.();
    // The texts as stored (HTML-cleaned), as the listing will show them, replace the typed ones
    // unless the visitor changed them meanwhile.
    const stored = (await stored_draft_as_shown())?.describe;
    if (stored && props.describe.get() === typed)
      props.describe.set({ title: shown_text(stored.title), description: shown_text(stored.offer) });
  };

  const describe_step_submit = () => {
    if (saving()) return;
    set_title_error(undefined);
    set_description_error(undefined);
    set_general_error(undefined);
    void accept_describe_action(title(), description());
  };

  return (
    <div class="space-y-6">
      <StepErrorBox error={general_error} on_way={(way) => way.kind === "step" && props.go_to_step?.(way.step)} />
      <div>
        <label for="post-title" class={LABEL_CLASS}>
          {locale.translate("describe-step-title-label")}
        </label>
        <input
          id="post-title"
          type="text"
          placeholder={locale.translate("describe-step-title-placeholder")}
          class={describe_field_class(TITLE_CLASS, title_flags().error_state)}
          prop:value={title()}
          onInput={(e) => {
            set_title_error(undefined);
            set_general_error(undefined);
            set_title(e.currentTarget.value);
          }}
          onBlur={() => set_title_touched(true)}
        />
        <Show when={title_flags().empty_shown}>
          <p class={HINT_CLASS}>{locale.translate("describe-step-title-error")}</p>
        </Show>
        <Show when={title_flags().too_short_shown}>
          <p class={HINT_CLASS}>{describe_title_too_short_text()}</p>
        </Show>
        <Show when={title_error() !== undefined}>
          <p class={HINT_CLASS}>{title_error()}</p>
        </Show>
      </div>
      <div>
        <label for="post-description" class={LABEL_CLASS}>
          {locale.translate("describe-step-desc-label")}
        </label>
        <textarea
          id="post-description"
          rows="5"
          placeholder={locale.translate("describe-step-desc-placeholder")}
          class={describe_field_class(DESCRIPTION_CLASS, description_flags().error_state)}
          prop:value={description()}
          onInput={(e) => {
            set_description_error(undefined);
            set_general_error(undefined);
            set_description(e.currentTarget.value);
          }}
          onBlur={() => set_description_touched(true)}
        />
        <Show when={description_flags().empty_shown}>
          <p class={HINT_CLASS}>{locale.translate("describe-step-desc-error")}</p>
        </Show>
        <Show when={description_flags().too_short_shown}>
          <p class={HINT_CLASS}>{describe_desc_too_short_text()}</p>
        </Show>
        <Show when={description_error() !== undefined}>
          <p class={HINT_CLASS}>{description_error()}</p>
        </Show>
      </div>
      <StepNavigation
        enabled={describe_step_can_continue}
        on_next={describe_step_submit}
        next_label="describe-step-next"
        show_previous={true}
        on_previous={() => props.on_previous?.()}
        previous_label="describe-step-previous"
        busy={saving}
      />
    </div>
  );
}
