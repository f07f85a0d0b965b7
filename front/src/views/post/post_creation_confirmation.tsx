// Shown instead of the wizard once the post was submitted: what went to review, and three ways on.
import { Show, createMemo, type Accessor } from "solid-js";
import { Icon } from "../../components/icons";
import { useLocale } from "../../context";
import { shown_place } from "./shown_text";
import { hobby_label } from "./step_summary";
import type { DescribeValues, HobbyChoice, ResolvedLocation } from "./types";

// From `sm` on the buttons share the row by their labels' widths, so that no label wraps where
// the row holds them all (a desktop's does in every language), and stretch to one height.
const SECONDARY =
  "flex-auto flex items-center justify-center gap-2 px-5 sm:px-4 py-3 bg-stone-100 dark:bg-stone-800 text-stone-700 dark:text-stone-300 rounded-xl text-sm font-medium border border-stone-200 dark:border-stone-700 hover:border-stone-300 dark:hover:border-stone-600 transition-all";
const PRIMARY =
  "flex-auto flex items-center justify-center gap-2 px-5 sm:px-4 py-3 bg-cyan-500 hover:bg-cyan-600 text-white rounded-xl text-sm font-semibold shadow-lg shadow-cyan-500/25 hover:shadow-cyan-500/35 active:scale-[0.98] transition-all";
const DETAIL_ROW = "flex items-center gap-2 text-xs text-stone-400 dark:text-stone-500";

export function PostCreationConfirmation(props: {
  hobby: Accessor<HobbyChoice | undefined>;
  describe: Accessor<DescribeValues | undefined>;
  location: Accessor<ResolvedLocation | undefined>;
  image: Accessor<string | undefined>;
  on_view_search: () => void;
  on_create_another: () => void;
  on_profile: () => void;
}) {
  const locale = useLocale();
  const label = createMemo(() => {
    const h = props.hobby();
    return h === undefined ? undefined : hobby_label(h);
  });
  const has_image = createMemo(() => props.image() !== undefined);
  const has_hobby = createMemo(() => label() !== undefined);
  const has_describe = createMemo(() => props.describe() !== undefined);
  const has_location = createMemo(() => props.location() !== undefined);
  const location_text = () => {
    const place = props.location();
    return place ? shown_place(place) : "";
  };
  return (
    <div class="h-[calc(100vh-5rem)] md:h-[calc(100vh-4rem)] max-w-2xl mx-auto px-4 sm:px-6 lg:px-8 py-4 md:py-6 flex flex-col">
      <div class="flex flex-col items-center text-center flex-shrink-0">
        <div class="relative mb-3">
          <div class="w-14 h-14 bg-amber-500/10 rounded-full flex items-center justify-center">
            <span class="text-amber-500">
              <Icon name="shield-check" size={32} />
            </span>
          </div>
          <div class="absolute -inset-2 bg-amber-500/5 rounded-full animate-ping-once pointer-events-none" />
        </div>
        <h1 class="text-xl md:text-2xl font-bold text-stone-900 dark:text-stone-50 tracking-tight mb-1.5">
          {locale.translate("post-confirmation-title")}
        </h1>
        <p class="text-stone-500 dark:text-stone-400 text-xs md:text-sm leading-relaxed max-w-md md:max-w-none md:whitespace-nowrap">
          <span class="inline-block mr-1.5 -mt-0.5 text-amber-500 align-middle">
            <Icon name="bell-ring" size={14} />
          </span>
          {locale.translate("post-confirmation-description")}
        </p>
      </div>
      <div class="flex-1 min-h-0 my-4 md:my-5 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-800 rounded-2xl overflow-hidden shadow-sm flex flex-col">
        <Show when={has_image()}>
          <div class="flex-1 min-h-0 bg-stone-100 dark:bg-stone-800 relative">
            <img
              src={props.image()}
              alt={props.describe()?.title ?? locale.translate("image-step-preview-alt")}
              class="absolute inset-0 w-full h-full object-contain"
            />
            <div class="absolute top-3 left-3 px-2.5 py-1 bg-amber-500/95 backdrop-blur-sm text-white rounded-full text-[10px] font-semibold tracking-wide uppercase shadow-sm">
              {locale.translate("post-confirmation-pending-badge")}
            </div>
          </div>
        </Show>
        <div class="flex-shrink-0 p-4 md:p-5 space-y-2">
          <Show when={has_hobby()}>
            <div class={DETAIL_ROW}>
              <span class="text-teal-500">
                <Icon name="sparkles" size={14} />
              </span>
              <span class="font-medium text-teal-600 dark:text-teal-400">{label()}</span>
            </div>
          </Show>
          <Show when={has_describe()}>
            <h2 class="text-base md:text-lg font-bold text-stone-900 dark:text-stone-100 leading-snug line-clamp-1">
              {props.describe()?.title}
            </h2>
            <p class="text-xs md:text-sm text-stone-600 dark:text-stone-400 leading-relaxed line-clamp-2">
              {props.describe()?.description}
            </p>
          </Show>
          <Show when={has_location()}>
            <div class={DETAIL_ROW}>
              <span>
                <Icon name="map-pin" size={14} />
              </span>
              <span class="truncate">{location_text()}</span>
            </div>
          </Show>
        </div>
      </div>
      <div class="flex-shrink-0 flex flex-col sm:flex-row items-stretch gap-2.5">
        <button class={SECONDARY} onClick={() => props.on_view_search()}>
          <Icon name="search" size={16} />
          {locale.translate("post-confirmation-view-search")}
        </button>
        <button class={PRIMARY} onClick={() => props.on_create_another()}>
          <Icon name="plus" size={16} />
          {locale.translate("post-confirmation-create-another")}
        </button>
        <button class={SECONDARY} onClick={() => props.on_profile()}>
          <Icon name="user" size={16} />
          {locale.translate("post-confirmation-profile")}
        </button>
      </div>
    </div>
  );
}
