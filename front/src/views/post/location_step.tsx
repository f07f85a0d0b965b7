// Step 3: where the offer takes place, chosen by a click on the map, the device position or the
// address search. Next stores the point in the draft through `accept`; a refusal (a point the
// geocoder cannot name, say) shows in the step's error box.
import { Show, batch, createEffect, createMemo, createSignal, on, onCleanup, onMount, untrack } from "solid-js";
import { isServer } from "solid-js/web";
import { Icon } from "../../components/icons";
import { useLocale } from "../../context";
import { accept } from "../../server_fn";
import { AddressSearchInput } from "./location_step/address_search_input";
import { createLeafletMap, type StepMap } from "./location_step/map";
import { location_resolver_answer, type LookupFailure } from "./location_step/resolver";
import { latestOnly } from "./settle";
import { refusal_of, type Refusal } from "./refusals";
import { StepErrorBox, StepNavigation } from "./step_navigation";
import type { GeoPoint, LocationStepProps, PageValue, ResolvedLocation } from "./types";

const USE_CURRENT_CLASS =
  "inline-flex flex-shrink-0 items-center gap-1.5 px-3 py-1.5 rounded-lg text-xs font-medium text-cyan-700 dark:text-cyan-300 bg-cyan-50 dark:bg-cyan-950/40 border border-cyan-200 dark:border-cyan-800 hover:bg-cyan-100 dark:hover:bg-cyan-900/50 transition-colors";
const MAP_FRAME_CLASS =
  "relative w-full aspect-[16/10] md:aspect-[16/9] rounded-2xl overflow-hidden border border-stone-200 dark:border-stone-700 bg-stone-100 dark:bg-stone-900";

const samePoint = (a: GeoPoint | undefined, b: GeoPoint | undefined) =>
  a === b || (a !== undefined && b !== undefined && a.lat === b.lat && a.lng === b.lng);

export function LocationStepForm(props: LocationStepProps) {
  const locale = useLocale();
  const [picked, set_picked] = createSignal<ResolvedLocation | undefined>(untrack(props.chosen_location.get));
  const picked_location: PageValue<ResolvedLocation> = { get: picked, set: (v) => set_picked(() => v) };
  // Where a click or the device put the marker while its address is still being looked up.
  const [pending_point, set_pending_point] = createSignal<GeoPoint | undefined>();
  const [position_error, set_position_error] = createSignal(false);
  // The picked point has no address: the geocoder knows no place there, or could not be asked
  // (then the point stays, and Next asks again).
  const [lookup_failed, set_lookup_failed] = createSignal<LookupFailure["failed"] | undefined>();
  const [step_error, set_step_error] = createSignal<Refusal | undefined>();

  // Each pick (a click, the device position, a search result, "Use current" clearing the choice)
  // takes a ticket; only the newest pick's address may become the choice, whatever order the
  // answers come in. Leaving the step ends every ticket.
  const picks = latestOnly();
  let left = false;
  onCleanup(() => {
    left = true;
    picks.begin();
  });
  const resolve_picked_point = (lat: number, lng: number) => {
    if (left) return;
    const code = locale.current_language().code;
    const current = picks.begin();
    // The earlier place is no longer the choice: the field names none until this one's address
    // arrives.
    batch(() => {
      set_position_error(false);
      set_lookup_failed(undefined);
      set_pending_point({ lat, lng });
      picked_location.set(undefined);
    });
    void location_resolver_answer(code, lat, lng).then((answer) => {
      if (!current()) return;
      batch(() => {
        set_pending_point(undefined);
        const failed = "failed" in answer ? answer.failed : undefined;
        set_lookup_failed(failed);
        picked_location.set(failed ? { point: { lat, lng }, address: "" } : (answer as ResolvedLocation));
      });
    });
  };

  const use_current_location = () => {
    const current = picks.begin();
    picked_location.set(undefined);
    set_pending_point(undefined);
    set_position_error(false);
    set_lookup_failed(undefined);
    if (typeof navigator === "undefined" || !navigator.geolocation) {
      set_position_error(true);
      return;
    }
    navigator.geolocation.getCurrentPosition(
      (position) => {
        if (current()) resolve_picked_point(position.coords.latitude, position.coords.longitude);
      },
      () => {
        if (current()) set_position_error(true);
      },
      { enableHighAccuracy: false, timeout: 15000, maximumAge: 60000 },
    );
  };

  const selected_point = createMemo(() => picked()?.point, undefined, { equals: samePoint });
  const has_selection = () => picked() !== undefined;
  // Next stores the point the marker shows: not while a new pick's address is on its way.
  const can_continue = () => has_selection() && pending_point() === undefined;
  const marker_point = createMemo(() => pending_point() ?? selected_point(), undefined, { equals: samePoint });

  const [saving, set_saving] = createSignal(false);
  const accept_location_action = async (place: ResolvedLocation) => {
    set_saving(true);
    try {
      await accept({ Location: { latitude: place.point.lat, longitude: place.point.lng } });
    } catch (e) {
      set_saving(false);
      const text = e instanceof Error ? e.message : String(e);
      console.error(`accept_location failed: ${text}`);
      set_step_error(refusal_of(e, "location"));
      return;
    }
    set_saving(false);
    props.chosen_location.set(place);
    props.on_next?.();
  };

  const location_step_submit = () => {
    const place = picked();
    if (!place || !can_continue() || saving()) return;
    set_step_error(undefined);
    void accept_location_action({ point: { ...place.point }, address: place.address });
  };

  let map_element: HTMLDivElement | undefined;
  let map: StepMap | undefined;
  // A clicked point is already in view; any other new point is brought into the middle.
  let clicked: GeoPoint | undefined;
  if (!isServer) {
    onMount(() => {
      map = createLeafletMap(
        map_element!,
        untrack(marker_point),
        (lat, lng) => {
          clicked = { lat, lng };
          resolve_picked_point(lat, lng);
        },
        {
          zoom_in: locale.translate("location-step-zoom-in"),
          zoom_out: locale.translate("location-step-zoom-out"),
          marker: locale.translate("location-step-marker"),
          library: locale.translate("location-step-map-library"),
        },
      );
      onCleanup(() => map?.remove());
      createEffect(on(marker_point, (point) => map?.show_marker(point, !samePoint(point, clicked)), { defer: true }));
    });
  }

  return (
    <div class="space-y-5">
      <StepErrorBox error={step_error} on_way={(way) => way.kind === "step" && props.go_to_step?.(way.step)} />
      <div class={MAP_FRAME_CLASS}>
        <div
          ref={map_element}
          // @ts-expect-error the attr: namespace writes the style text as given
          attr:style="height: 100%; width: 100%;"
          // The map takes the focus (its arrow keys pan it): a landmark with a name.
          role="region"
          aria-label={locale.translate("location-step-map-stub")}
        />
      </div>
      <Show when={lookup_failed()}>
        {(failed) => (
          <p class="-mt-3 text-xs text-rose-500 dark:text-rose-400" role="alert">
            {locale.translate(failed() === "no_place" ? "error-point-without-place" : "error-address-lookup-failed")}
          </p>
        )}
      </Show>
      <div>
        <div class="flex items-start justify-between gap-3 mb-2.5">
          <p class="text-xs text-stone-500 dark:text-stone-400 leading-relaxed">
            {locale.translate("location-step-description")}
          </p>
          <button type="button" class={USE_CURRENT_CLASS} onClick={use_current_location}>
            <Icon name="map-pin" size={14} />
            <span>{locale.translate("location-step-use-current")}</span>
          </button>
        </div>
        <Show when={position_error()}>
          <p class="-mt-1 mb-2.5 text-xs text-rose-500 dark:text-rose-400">
            {locale.translate("location-step-position-unavailable")}
          </p>
        </Show>
        <AddressSearchInput
          picked_location={picked_location}
          on_choose={() => {
            picks.begin();
            set_pending_point(undefined);
            set_position_error(false);
            set_lookup_failed(undefined);
          }}
        />
      </div>
      <StepNavigation
        enabled={can_continue}
        on_next={location_step_submit}
        next_label="location-step-next"
        show_previous={true}
        on_previous={() => props.on_previous?.()}
        previous_label="location-step-previous"
        busy={saving}
      />
    </div>
  );
}
