// The post-creation page: the page values, the step from the URL, the step switch, the frame
// around the current step and the confirmation after the submit.
import {
  Match,
  Show,
  Switch,
  batch,
  createComputed,
  createEffect,
  createMemo,
  createSignal,
  on,
  sharedConfig,
  untrack,
  type Accessor,
} from "solid-js";
import { isServer } from "solid-js/web";
import { chunkView, loadChunk } from "../../chunks";
import { class_list } from "../../classes";
import { Icon } from "../../components/icons";
import { useLocale, useRouter, type Router } from "../../context";
import { pageResources } from "../../resources";
import { localizedPath } from "../../router";
import { get_add_offer_session, get_hobby, set_draft_revision, stored_draft_as_shown } from "../../server_fn";
import { location_resolver_fetch, resolverInput } from "./location_step/resolver";
import { PostCreationConfirmation } from "./post_creation_confirmation";
import { shown_hobby, shown_text, stored_place_name } from "./shown_text";
import { StepSummary } from "./step_summary";
import { TOTAL_STEPS, current_step_from_query, query_for_step, query_without_step } from "./step_query";
import type { DescribeValues, HobbyChoice, PageValue, PostCreationData, ResolvedLocation } from "./types";

export { current_step_from_query, query_for_step, query_without_step, TOTAL_STEPS };

// Each step's code is a chunk of its own, there before the page showing it is taken over.
const HobbyStepForm = chunkView("step-1", (m: typeof import("./hobby_step")) => m.HobbyStepForm);
const DescribeStepForm = chunkView("step-2", (m: typeof import("./describe_step")) => m.DescribeStepForm);
const LocationStepForm = chunkView("step-3", (m: typeof import("./location_step")) => m.LocationStepForm);
const ImageStepForm = chunkView("step-4", (m: typeof import("./image_step")) => m.ImageStepForm);

// The names of the request's values in the page's JSON.
export const POST_CREATION_DATA = "post_creation_data";
export const LOCATION_RESOLVER = "location_resolver";
export const DRAFT_REVISION = "draft_revision";

export function navigate_to_step(router: Router, n: number) {
  router.navigate(untrack(router.path) + query_for_step(untrack(router.query), n));
}

export function clear_step_query(router: Router) {
  const query = query_without_step(untrack(router.query));
  if (query !== undefined) router.navigate(untrack(router.path) + query);
}

// The stored draft, asked for over HTTP (a page taken over from the server has it in its JSON).
// A failing call counts as no draft, or as no hobby.
export async function load_post_creation_data(lang: string): Promise<PostCreationData | null> {
  let session;
  try {
    session = await get_add_offer_session();
  } catch (e) {
    console.error(e instanceof Error ? e.message : String(e));
    return null;
  }
  if (!session) return null;
  let hobby = null;
  if ("HobbyId" in session.hobby && session.hobby.HobbyId !== "") {
    try {
      hobby = await get_hobby(lang, session.hobby.HobbyId);
    } catch (e) {
      console.error(e instanceof Error ? e.message : String(e));
    }
  }
  const c = session.location?.coordinates;
  return [session, hobby, c ? { point: { lat: c.latitude, lng: c.longitude }, address: "" } : null];
}

// The names the draft holds for the place's point, as the server stored them when the step was
// saved; empty for another point, or when the draft cannot be read or is no longer the one the
// page shows (read without taking on its revision).
async function stored_address(lang: string, place: ResolvedLocation): Promise<string> {
  const stored = (await stored_draft_as_shown())?.location;
  if (!stored || stored.coordinates.latitude !== place.point.lat || stored.coordinates.longitude !== place.point.lng)
    return "";
  return stored_place_name(stored, lang);
}

const STEP_TEXT_KEYS: [string, string][] = [1, 2, 3, 4].map((s) => [
  `post-creation-step-${s}-title`,
  `post-creation-step-${s}-description`,
]);

export const step_text_row = (step: number) => STEP_TEXT_KEYS[Math.min(Math.max(step - 1, 0), 3)];

export function step_progress_bar_classes(step: number, i: number): [string, boolean][] {
  return [
    ["bg-cyan-500", step >= i],
    ["bg-stone-200", step < i],
    ["dark:bg-stone-700", step < i],
  ];
}

export const progress_bar_class_lists = (step: number) => [1, 2, 3, 4].map((i) => step_progress_bar_classes(step, i));

export const progress_bar_class = (step: number, i: number) =>
  class_list("h-1 flex-1 rounded-full transition-all duration-500", step_progress_bar_classes(step, i));

interface PageState {
  current_step: Accessor<number>;
  hobby_choice: PageValue<HobbyChoice>;
  describe_values: PageValue<DescribeValues>;
  chosen_location: PageValue<ResolvedLocation>;
  post_image: PageValue<string>;
  reload_draft: () => Promise<void>;
  go_to_step: (n: number) => void;
  clear_step_query: () => void;
  set_submitted: (v: boolean) => void;
  // Bumped when the stored draft set the location, so the location step starts from it.
  location_epoch: Accessor<number>;
}

function current_step_view(page: PageState) {
  const step = createMemo(() => {
    const s = page.current_step();
    return s === 3 ? `3:${page.location_epoch()}` : String(s);
  });
  return (
    <Show when={step()} keyed>
      {(key) => (
        <Switch>
          <Match when={key === "1"}>
            <HobbyStepForm hobby_choice={page.hobby_choice} on_next={() => page.go_to_step(2)} />
          </Match>
          <Match when={key === "2"}>
            <DescribeStepForm
              describe={page.describe_values}
              on_previous={() => page.go_to_step(1)}
              on_next={() => page.go_to_step(3)}
              go_to_step={page.go_to_step}
            />
          </Match>
          <Match when={key.startsWith("3:")}>
            <LocationStepForm
              chosen_location={page.chosen_location}
              on_previous={() => page.go_to_step(2)}
              on_next={() => page.go_to_step(4)}
              go_to_step={page.go_to_step}
            />
          </Match>
          <Match when={key === "4"}>
            <ImageStepForm
              post_image={page.post_image}
              on_previous={() => page.go_to_step(3)}
              go_to_step={page.go_to_step}
              reload_draft={page.reload_draft}
              first_missing_step={() =>
                !page.hobby_choice.get() ? 1 : !page.describe_values.get() ? 2 : !page.chosen_location.get() ? 3 : 2
              }
              on_submitted={() => {
                page.clear_step_query();
                page.set_submitted(true);
              }}
            />
          </Match>
        </Switch>
      )}
    </Show>
  );
}

function wizard_frame_view(page: PageState) {
  const locale = useLocale();
  const step = page.current_step;
  // A new step's heading takes the focus, so that a keyboard or a screen reader goes on from
  // where the step begins and hears which step it is; the page's first step keeps its own focus.
  let heading: HTMLHeadingElement | undefined;
  if (!isServer) createEffect(on(step, () => heading?.focus(), { defer: true }));
  return (
    <div class="max-w-4xl mx-auto px-4 sm:px-6 lg:px-8 py-6 md:py-10">
      <div class="mb-8">
        <div class="flex items-start justify-between gap-4 mb-3">
          <div class="flex items-center gap-3">
            <div class="p-2 bg-cyan-500/10 rounded-xl">
              <span class="text-cyan-500">
                <Icon name="pen-line" size={24} />
              </span>
            </div>
            <h1
              ref={heading}
              tabIndex={-1}
              class="text-2xl md:text-3xl font-bold text-stone-900 dark:text-stone-50 tracking-tight focus:outline-none"
            >
              {locale.translate(step_text_row(step())[0])}
            </h1>
          </div>
          <Show when={step() >= 2}>
            <span class="flex-shrink-0 mt-1 px-3 py-1.5 bg-stone-100 dark:bg-stone-800 rounded-full text-xs font-semibold text-stone-500 dark:text-stone-400 tracking-wide">
              {locale.translate_with_args("post-creation-step-counter", { current: step(), total: TOTAL_STEPS })}
            </span>
          </Show>
        </div>
        <p class="text-stone-500 dark:text-stone-400 text-sm md:text-base leading-relaxed max-w-2xl">
          {locale.translate(step_text_row(step())[1])}
        </p>
        <div class="mt-5 flex gap-1.5">
          <div class={progress_bar_class(step(), 1)} />
          <div class={progress_bar_class(step(), 2)} />
          <div class={progress_bar_class(step(), 3)} />
          <div class={progress_bar_class(step(), 4)} />
        </div>
      </div>
      <div class="grid grid-cols-1 md:grid-cols-[1fr_240px] gap-6">
        <div>{current_step_view(page)}</div>
        <div class="md:order-none order-last">
          <div class="md:sticky md:top-24">
            <StepSummary
              hobby={page.hobby_choice.get}
              describe={page.describe_values.get}
              location={page.chosen_location.get}
            />
          </div>
        </div>
      </div>
    </div>
  );
}

function pageValue<T>(): PageValue<T> {
  const [get, set] = createSignal<T | undefined>(undefined);
  return { get, set: (v) => set(() => v) };
}

export function PostCreation() {
  const router = useRouter();
  const locale = useLocale();
  const current_step = createMemo(() => current_step_from_query(router.query()));
  const hobby_choice = pageValue<HobbyChoice>();
  const describe_values = pageValue<DescribeValues>();
  const chosen_location = pageValue<ResolvedLocation>();
  const post_image = pageValue<string>();
  const [submitted, set_submitted] = createSignal(false);
  const [location_epoch, set_location_epoch] = createSignal(0);
  const lang = createMemo(() => locale.current_language().code);

  // The draft's texts are stored cleaned; the page values hold them as typed.
  const apply_draft = (data: PostCreationData | null | undefined) => {
    if (!data) return;
    const [session, hobby, location] = data;
    batch(() => {
      if ("OwnHobby" in session.hobby)
        hobby_choice.set({ kind: "Own", name: shown_text(session.hobby.OwnHobby.hobby) });
      else if (hobby) hobby_choice.set({ kind: "Selected", hobby: shown_hobby(hobby) });
      if (session.describe)
        describe_values.set({
          title: shown_text(session.describe.title),
          description: shown_text(session.describe.offer),
        });
      if (location) {
        chosen_location.set(location);
        set_location_epoch((n) => n + 1);
      }
    });
  };

  // The stored draft read again and shown whole, a part it lacks shown empty; without one (or
  // when it cannot be read) the page is loaded afresh.
  const reload_draft = async () => {
    const data = await load_post_creation_data(untrack(lang));
    if (!data) return location.reload();
    batch(() => {
      hobby_choice.set(undefined);
      describe_values.set(undefined);
      chosen_location.set(undefined);
      apply_draft(data);
    });
  };

  if (!isServer) {
    // The next step's code comes while the visitor fills this one, so Next never waits for it.
    createEffect(() => {
      const step = current_step();
      if (step < TOTAL_STEPS) loadChunk(`step-${step + 1}`).catch(() => undefined);
    });
    // Taking the server's page over, the draft comes with the page's values, applied right after.
    const hydrating = sharedConfig.context !== undefined && sharedConfig.context !== null;
    let pending = hydrating;
    if (pending)
      createComputed(() => {
        const values = pageResources();
        if (!pending || !(POST_CREATION_DATA in values)) return;
        pending = false;
        const revision = values[DRAFT_REVISION];
        set_draft_revision(typeof revision === "string" ? revision : null);
        untrack(() => apply_draft(values[POST_CREATION_DATA] as PostCreationData | null));
      });
    let generation = 0;
    createEffect(
      on(
        lang,
        (code) => {
          const mine = ++generation;
          void load_post_creation_data(code).then((data) => {
            if (mine === generation) apply_draft(data);
          });
        },
        { defer: hydrating },
      ),
    );
    // A stored point comes without its address, and another language wants the address in it:
    // only then the resolver completes the page's place (an address the visitor picked stays as
    // it is), unless the place changed meanwhile. When the geocoder cannot be asked, the names the
    // server stored with the point name it.
    createEffect(
      on([lang, chosen_location.get], ([code, place], previous) => {
        if (!place || (place.address !== "" && (previous === undefined || previous[0] === code))) return;
        void location_resolver_fetch(resolverInput(code, place))
          .then((found) => found?.address || stored_address(code, place))
          .then((address) => {
            if (address && address !== place.address && chosen_location.get() === place)
              chosen_location.set({ point: place.point, address });
          });
      }),
    );
  }

  const page: PageState = {
    current_step,
    hobby_choice,
    describe_values,
    chosen_location,
    post_image,
    reload_draft,
    go_to_step: (n) => navigate_to_step(router, n),
    clear_step_query: () => clear_step_query(router),
    set_submitted,
    location_epoch,
  };

  const paths = untrack(() => ({
    search: localizedPath(lang(), "/"),
    post: localizedPath(lang(), "/post.html"),
    profile: localizedPath(lang(), "/profile.html"),
  }));
  const start_afresh = () =>
    batch(() => {
      set_submitted(false);
      hobby_choice.set(undefined);
      describe_values.set(undefined);
      chosen_location.set(undefined);
      post_image.set(undefined);
    });
  const on_create_another = () => {
    start_afresh();
    router.navigate(paths.post);
  };
  // The confirmation's address is the wizard's own: a navigation to it (the main navigation's
  // entry) changes no path, so the wizard starts afresh here.
  createEffect(
    on(
      router.navigations,
      () => {
        if (untrack(submitted) && untrack(router.path) === paths.post) start_afresh();
      },
      { defer: true },
    ),
  );
  const show_confirmation = createMemo(() => submitted());
  return (
    <Show when={show_confirmation()} fallback={wizard_frame_view(page)}>
      <PostCreationConfirmation
        hobby={hobby_choice.get}
        describe={describe_values.get}
        location={chosen_location.get}
        image={post_image.get}
        on_view_search={() => router.navigate(paths.search)}
        on_create_another={on_create_another}
        on_profile={() => router.navigate(paths.profile)}
      />
    </Show>
  );
}
