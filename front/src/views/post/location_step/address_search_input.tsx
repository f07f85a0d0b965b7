// The location step's address search: the typed text is searched once typing pauses, and a
// chosen result becomes the step's place; the list hides while the field shows that address.
import { For, Show, createEffect, createMemo, createSignal, on, onCleanup } from "solid-js";
import { isServer } from "solid-js/web";
import { Icon } from "../../../components/icons";
import { useLocale } from "../../../context";
import { SEARCH_INPUT_CLASS, SearchMark, step_through_results } from "../search_mark";
import { search_geo } from "../../../server_fn";
import { latestOnly, settler } from "../settle";
import { utf8Length } from "../step_checks";
import type { PageValue, ResolvedLocation } from "../types";

const LIST_CLASS =
  "absolute top-full left-0 right-0 mt-1.5 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-700 rounded-xl shadow-xl z-30 overflow-hidden";
const RESULT_CLASS =
  "w-full flex items-center gap-2.5 px-4 py-2.5 text-left text-sm text-stone-700 dark:text-stone-300 hover:bg-stone-50 dark:hover:bg-stone-800 transition-colors";

// A click on a result lands before the list closes.
const CLOSE_DELAY_MS = 200;

export function show_results(
  dropdown_open: boolean,
  results: ResolvedLocation[] | undefined,
  picked: ResolvedLocation | undefined,
  input_text: string,
): boolean {
  return (
    dropdown_open &&
    results !== undefined &&
    results.length > 0 &&
    (picked === undefined || picked.address !== input_text)
  );
}

export function AddressSearchInput(props: {
  picked_location: PageValue<ResolvedLocation>;
  on_choose?: (place: ResolvedLocation) => void;
}) {
  const locale = useLocale();
  const lang = () => locale.current_language().code;
  const [input_text, set_input_text] = createSignal("");
  const [search_term, set_search_term] = createSignal("");
  const [settled_search_term, set_settled_search_term] = createSignal(search_term());
  const [dropdown_open, set_dropdown_open] = createSignal(false);
  const [search_results, set_search_results] = createSignal<ResolvedLocation[] | undefined>();

  const settle = settler<string>(set_settled_search_term);
  let close_timer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => {
    settle.cancel();
    clearTimeout(close_timer);
  });

  if (!isServer) {
    const order = latestOnly();
    createEffect(
      on([lang, settled_search_term], ([code, term]) => {
        const current = order.begin();
        if (utf8Length(term) < 2) {
          set_search_results([]);
          return;
        }
        void search_geo(code, term).then(
          (list) => current() && set_search_results(list),
          () => current() && set_search_results([]),
        );
      }),
    );
  }

  // The field names the chosen place, however it was chosen (a result, the map, the device),
  // and no place while none is chosen; typing changes only the field.
  createEffect(on(props.picked_location.get, (place) => set_input_text(place?.address ?? ""), { defer: true }));

  const shown = createMemo(() =>
    show_results(dropdown_open(), search_results(), props.picked_location.get(), input_text()),
  );

  let box: HTMLDivElement | undefined;
  let field: HTMLInputElement | undefined;
  const results = () => [...(box?.querySelectorAll<HTMLButtonElement>("div.z-30 > button") ?? [])];

  const choose = (place: ResolvedLocation) => {
    // A result chosen from the keyboard goes away with the list: focus stays in the search. Asked
    // before the choice, which takes the list and the focused result with it.
    const had_focus = box?.contains(document.activeElement) ?? false;
    props.picked_location.set(place);
    set_input_text(place.address);
    props.on_choose?.(place);
    if (had_focus) field?.focus();
  };

  // Arrow keys move between the field and the results; Escape closes the list, back in the field.
  const keys = (e: KeyboardEvent) => {
    if (e.key === "Escape" && shown()) {
      e.preventDefault();
      field?.focus();
      set_dropdown_open(false);
      return;
    }
    step_through_results(e, field, results());
  };

  return (
    // The list stays open while focus is anywhere inside the search, its results included.
    <div
      class="relative"
      ref={box}
      onFocusIn={() => clearTimeout(close_timer)}
      onFocusOut={(e) => {
        const to = e.relatedTarget as Node | null;
        if (to && box?.contains(to)) return;
        close_timer = setTimeout(() => set_dropdown_open(false), CLOSE_DELAY_MS);
      }}
      onKeyDown={keys}
    >
      <SearchMark />
      <input
        type="text"
        ref={field}
        class={SEARCH_INPUT_CLASS}
        placeholder={locale.translate("location-step-input-placeholder")}
        value={input_text()}
        onFocus={() => {
          if (input_text() !== "") set_dropdown_open(true);
        }}
        onInput={(e) => {
          const text = e.currentTarget.value;
          set_input_text(text);
          set_search_term(text);
          settle.push(text);
          set_dropdown_open(true);
        }}
      />
      <Show when={shown()}>
        <div class={LIST_CLASS}>
          <For each={search_results()}>
            {(place) => (
              <button class={RESULT_CLASS} onClick={() => choose(place)}>
                <span class="text-stone-400 flex-shrink-0">
                  <Icon name="map-pin" size={14} />
                </span>
                {place.address}
              </button>
            )}
          </For>
        </div>
      </Show>
    </div>
  );
}
