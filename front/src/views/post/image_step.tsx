// Step 4: the optional image, cut to 16:9 in the crop editor and shown as the cropped preview,
// and the final submit with or without it. Everything that touches the chosen file runs in the
// browser; the server renders the empty drop zone.
import {
  For,
  Show,
  batch,
  createEffect,
  createMemo,
  createSignal,
  createUniqueId,
  onCleanup,
  untrack,
  type Accessor,
  type Setter,
} from "solid-js";
import { class_list } from "../../classes";
import { Icon } from "../../components/icons";
import { expectAuthContext, useLocale } from "../../context";
import { submit, submit_without_image } from "../../server_fn";
import { start_sign_in } from "../clerk";
import {
  DragMode,
  IMAGE_HEAD_BYTES,
  MAX_IMAGE_FILE_MEGABYTES,
  START_ASPECT_RATIO,
  START_CROP_RECT,
  crop_frame_style,
  crop_handle_class,
  crop_handle_style,
  crop_handles,
  crop_pixels,
  crop_window_style,
  cropped_preview_style,
  image_file_refusal,
  key_crop,
  move_crop,
  resize_crop,
  sniff_image_type,
  starting_crop,
  type CropRect,
} from "./image_crop";
import { StepMessage, encode_crop, written_types, type WrittenTypes } from "./image_encode";
import { refusal_of, type Refusal } from "./refusals";
import { StepErrorBox, StepNavigation } from "./step_navigation";
import type { ImageStepProps } from "./types";

// The decoded image that the crop is cut from.
interface ImageInfo {
  image: HTMLImageElement;
  natural_width: number;
  natural_height: number;
  // A JPEG file has no alpha, whatever the canvas makes of its pixels.
  jpeg: boolean;
}

// Where a drag started: the pointer, the rectangle, and the image's box on the page.
interface DragStart {
  pointer_id: number;
  client_x: number;
  client_y: number;
  rect: CropRect;
  box_width: number;
  box_height: number;
}

// The values of the step that the two crop views read and write.
interface ImageStepValues {
  preview_url: Accessor<string | undefined>;
  crop_applied: Accessor<boolean>;
  set_crop_applied: Setter<boolean>;
  crop_rect: Accessor<CropRect>;
  set_crop_rect: Setter<CropRect>;
  image_aspect_ratio: Accessor<number>;
  set_image_aspect_ratio: Setter<number>;
  image_loaded: Accessor<boolean>;
  set_image_loaded: Setter<boolean>;
  drag_mode: Accessor<DragMode | undefined>;
  set_drag_mode: Setter<DragMode | undefined>;
  drag_start: Accessor<DragStart | undefined>;
  set_drag_start: Setter<DragStart | undefined>;
  clear_chosen_image: (event?: Event) => void;
  choose_file: (file: File | undefined) => Promise<void>;
}

const browser_canvas = () => document.createElement("canvas");
// Asked once a page: what this browser's canvas writes does not change.
let written: Promise<WrittenTypes> | undefined;

// The crop cut from the image and encoded as it is sent.
async function cut_crop(info: ImageInfo, rect: CropRect): Promise<Blob> {
  written ??= written_types(browser_canvas);
  const px = crop_pixels(rect, info.natural_width, info.natural_height);
  return encode_crop(browser_canvas, info.image, px, await written, { opaque: info.jpeg });
}

const same_rect = (a: CropRect, b: CropRect) =>
  a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

// The image shown as the confirmation's picture; the one it replaces is no longer shown.
let shown_post_image: string | undefined;
function show_post_image(url: string | undefined) {
  if (shown_post_image !== undefined && shown_post_image !== url) URL.revokeObjectURL(shown_post_image);
  shown_post_image = url;
}

export function ImageStepForm(props: ImageStepProps) {
  const auth = expectAuthContext();
  const locale = useLocale();

  const [selected_file, set_selected_file] = createSignal<File | undefined>(undefined);
  const [preview_url, set_preview_url] = createSignal<string | undefined>(undefined);
  const [is_dragging, set_is_dragging] = createSignal(false);
  const [crop_applied, set_crop_applied] = createSignal(false);
  const [image_info, set_image_info] = createSignal<ImageInfo | undefined>(undefined);
  const [crop_rect, set_crop_rect] = createSignal<CropRect>(START_CROP_RECT);
  const [image_aspect_ratio, set_image_aspect_ratio] = createSignal(START_ASPECT_RATIO);
  const [is_submitting, set_is_submitting] = createSignal(false);
  const [submit_error, set_submit_error] = createSignal<Refusal | undefined>(undefined);
  const [drag_mode, set_drag_mode] = createSignal<DragMode | undefined>(undefined);
  const [drag_start, set_drag_start] = createSignal<DragStart | undefined>(undefined);
  const [image_loaded, set_image_loaded] = createSignal(false);
  let file_input: HTMLInputElement | undefined;
  // A file being read when another one is chosen or the step goes away is dropped.
  let reading = 0;

  const submit_enabled = createMemo(
    () =>
      !is_submitting() &&
      auth.loaded() &&
      (preview_url() === undefined || (crop_applied() && image_info() !== undefined)),
  );
  const sign_in_required = createMemo(() => auth.display_name() === undefined);

  // The crop is encoded once it is applied, and again only when the image or the crop changes;
  // Submit waits for it. An encoding that failed is started afresh by the next Submit.
  let prepared: { info: ImageInfo; rect: CropRect; blob: Promise<Blob> } | undefined;
  const prepare = (info: ImageInfo, rect: CropRect) => {
    if (prepared && prepared.info === info && same_rect(prepared.rect, rect)) return prepared.blob;
    const entry = { info, rect, blob: cut_crop(info, rect) };
    entry.blob.catch(() => {
      if (prepared === entry) prepared = undefined;
    });
    prepared = entry;
    return entry.blob;
  };
  createEffect(() => {
    const info = image_info();
    if (crop_applied() && info) prepare(info, crop_rect());
  });
  // Without the provider's script nobody can sign in here, and a sign-in that could not get its
  // token is to be tried again: the step says so in one line.
  const shown_error = () =>
    (sign_in_required() && auth.sign_in_failed() ? { key: "error-sign-in-check-failed" } : undefined) ??
    submit_error() ??
    (sign_in_required() && auth.sign_in_unavailable() ? { key: "error-sign-in-unavailable" } : undefined);

  const revoke_preview = () => {
    const url = untrack(preview_url);
    if (url !== undefined) URL.revokeObjectURL(url);
  };
  onCleanup(() => {
    reading++;
    revoke_preview();
  });

  const clear_chosen_image = (event?: Event) => {
    revoke_preview();
    prepared = undefined;
    batch(() => {
      set_preview_url(undefined);
      if (props.post_image) {
        show_post_image(undefined);
        props.post_image.set(undefined);
      }
      set_crop_applied(false);
      set_image_loaded(false);
      set_selected_file(undefined);
      set_image_info(undefined);
      set_submit_error(undefined);
    });
    if (file_input) file_input.value = "";
    event?.stopPropagation();
  };

  // Checks the file, decodes it and opens the crop editor on the widest 16:9 area of it.
  const choose_file = async (file: File | undefined) => {
    if (!file) return;
    const ticket = ++reading;
    const refuse = (refusal: Refusal) => {
      if (ticket !== reading) return;
      set_submit_error(refusal);
      if (file_input) file_input.value = "";
    };
    const head = new Uint8Array(await file.slice(0, IMAGE_HEAD_BYTES).arrayBuffer());
    const refusal = image_file_refusal(file.size, head);
    if (refusal) return refuse(refusal);
    const url = URL.createObjectURL(file);
    const image = new Image();
    image.src = url;
    try {
      await image.decode();
    } catch {
      URL.revokeObjectURL(url);
      return refuse({ key: "image-step-file-unreadable" });
    }
    if (ticket !== reading || image.naturalWidth === 0 || image.naturalHeight === 0) {
      URL.revokeObjectURL(url);
      if (ticket === reading) refuse({ key: "image-step-file-unreadable" });
      return;
    }
    const ratio = image.naturalWidth / image.naturalHeight;
    revoke_preview();
    batch(() => {
      set_submit_error(undefined);
      set_selected_file(file);
      set_image_aspect_ratio(ratio);
      set_crop_rect(starting_crop(ratio));
      set_image_loaded(false);
      set_crop_applied(false);
      set_image_info({
        image,
        natural_width: image.naturalWidth,
        natural_height: image.naturalHeight,
        jpeg: sniff_image_type(head) === "image/jpeg",
      });
      set_preview_url(url);
    });
  };

  // A submit the server refused for want of a sign-in goes again, once, when a sign-in follows.
  let submit_on_sign_in = false;

  // Both submits share this: busy while it runs, the error text on failure, `on_submitted` once
  // after success. A refusal that says nobody is signed in shows the visitor signed out, so that
  // the button and the header offer the sign-in.
  const run_submit = async (send: () => Promise<string | undefined>) => {
    set_is_submitting(true);
    let shown: string | undefined;
    try {
      shown = await send();
    } catch (e) {
      const refusal: Refusal =
        e instanceof StepMessage ? { key: e.message } : refusal_of(e, "submit", props.first_missing_step?.());
      batch(() => {
        set_is_submitting(false);
        set_submit_error(refusal);
        if (refusal.signed_out) {
          submit_on_sign_in = true;
          auth.setDisplayName(undefined);
        }
      });
      return;
    }
    set_is_submitting(false);
    if (shown !== undefined && props.post_image) {
      show_post_image(shown);
      props.post_image.set(shown);
    }
    props.on_submitted?.();
  };

  const submit_without_image_action = () =>
    run_submit(async () => {
      await submit_without_image();
      return undefined;
    });

  const submit_with_image_action = (info: ImageInfo, rect: CropRect) =>
    run_submit(async () => {
      const blob = await prepare(info, rect);
      await submit(blob);
      return URL.createObjectURL(blob);
    });

  const submit_now = () => {
    set_submit_error(undefined);
    if (selected_file() !== undefined) {
      // A chosen image is never left out: without its decoded form there is nothing to send yet.
      const info = image_info();
      if (info !== undefined) void submit_with_image_action(info, crop_rect());
      return;
    }
    void submit_without_image_action();
  };

  // "Sign in and submit": the sign-in it starts goes on to the submit. The sentence asking for a
  // sign-in is done with once one starts; another error (a refused photo, say) stays.
  const image_step_submit_click = () => {
    if (auth.display_name() === undefined) {
      submit_on_sign_in = true;
      if (untrack(submit_error)?.signed_out) set_submit_error(undefined);
      start_sign_in(auth);
      return;
    }
    submit_now();
  };
  createEffect(() => {
    if (!auth.loaded() || auth.display_name() === undefined || !submit_on_sign_in) return;
    submit_on_sign_in = false;
    untrack(submit_now);
  });

  // The stored draft is shown instead of the page's; the chosen photo and its crop stay.
  const reload_draft = () => {
    if (!props.reload_draft) return location.reload();
    void props.reload_draft().then(() => set_submit_error(undefined));
  };

  const values: ImageStepValues = {
    preview_url,
    crop_applied,
    set_crop_applied,
    crop_rect,
    set_crop_rect,
    image_aspect_ratio,
    set_image_aspect_ratio,
    image_loaded,
    set_image_loaded,
    drag_mode,
    set_drag_mode,
    drag_start,
    set_drag_start,
    clear_chosen_image,
    choose_file,
  };

  const drop_zone = () => (
    <div
      class={class_list(
        "relative w-full aspect-[16/9] rounded-2xl border-2 border-dashed cursor-pointer transition-all flex flex-col items-center justify-center gap-3",
        [
          ["border-cyan-500", is_dragging()],
          ["bg-cyan-50", is_dragging()],
          ["border-stone-300", !is_dragging()],
          ["dark:border-stone-600", !is_dragging()],
          ["bg-stone-50", !is_dragging()],
          ["hover:border-cyan-400", !is_dragging()],
          ["hover:bg-stone-100", !is_dragging()],
          ["dark:hover:bg-stone-800", !is_dragging()],
          ["dark:bg-cyan-950/30", is_dragging()],
          ["dark:bg-stone-800/50", !is_dragging()],
        ],
      )}
      // Reached with Tab too: Enter or Space opens the file chooser, as on a button.
      tabIndex={0}
      role="button"
      onClick={(e) => {
        if (e.target !== file_input) file_input?.click();
      }}
      onKeyDown={(e) => {
        if (e.key !== "Enter" && e.key !== " ") return;
        e.preventDefault();
        file_input?.click();
      }}
      onDragOver={(e) => {
        e.preventDefault();
        set_is_dragging(true);
      }}
      onDragLeave={(e) => {
        const to = e.relatedTarget as Node | null;
        if (!to || !(e.currentTarget as Node).contains(to)) set_is_dragging(false);
      }}
      onDrop={(e) => {
        e.preventDefault();
        set_is_dragging(false);
        void choose_file(e.dataTransfer?.files[0]);
      }}
    >
      <div
        class={class_list("p-3 rounded-full transition-colors", [
          ["bg-cyan-100", is_dragging()],
          ["bg-stone-100", !is_dragging()],
          ["dark:bg-stone-700", !is_dragging()],
          ["dark:bg-cyan-900/40", is_dragging()],
        ])}
      >
        <span class={(is_dragging() ? ["text-cyan-500"] : ["text-stone-400", "dark:text-stone-500"]).join(" ")}>
          <Icon name="upload" size={24} />
        </span>
      </div>
      <div class="text-center">
        <p
          class={class_list("text-sm font-medium", [
            ["text-cyan-600", is_dragging()],
            ["dark:text-cyan-400", is_dragging()],
            ["text-stone-600", !is_dragging()],
            ["dark:text-stone-400", !is_dragging()],
          ])}
        >
          {locale.translate(is_dragging() ? "image-step-drop-here" : "image-step-drag-n-drop")}
        </p>
        <p class="text-xs text-stone-400 dark:text-stone-500 mt-1">
          {locale.translate_with_args("image-step-file-types", { megabytes: MAX_IMAGE_FILE_MEGABYTES })}
        </p>
        <p class="text-xs text-stone-400 dark:text-stone-500">{locale.translate("image-step-optional")}</p>
      </div>
      <input
        type="file"
        accept="image/*"
        class="hidden"
        ref={file_input}
        onChange={(e) => void choose_file(e.currentTarget.files?.[0])}
      />
    </div>
  );

  // One of the three views; the chosen one is built afresh when the image or the crop's state
  // changes (a photo dropped on the open editor too), and the preview also when the rectangle
  // changes.
  const view = createMemo(() => {
    const url = preview_url();
    if (url === undefined) return "drop";
    return `${crop_applied() ? "preview" : "editor"} ${url}`;
  });
  const image_step_upload_view = () => (
    <Show when={view()} keyed>
      {(v) =>
        v === "drop" ? drop_zone() : v.startsWith("preview") ? cropped_preview_view(values) : crop_editor_view(values)
      }
    </Show>
  );

  return (
    <div class="space-y-6">
      <StepErrorBox
        error={shown_error}
        on_way={(way) =>
          way.kind === "step"
            ? props.go_to_step?.(way.step)
            : way.kind === "reload"
              ? reload_draft()
              : clear_chosen_image()
        }
      />
      {image_step_upload_view()}
      <StepNavigation
        enabled={submit_enabled}
        on_next={image_step_submit_click}
        next_label="image-step-submit"
        show_previous={true}
        on_previous={() => props.on_previous?.()}
        previous_label="image-step-previous"
        busy={is_submitting}
        busy_label="image-step-submitting"
        needs_sign_in={sign_in_required}
        sign_in_label="image-step-login-and-submit"
      />
    </div>
  );
}

// The remove button of both views, above the image's other layers; named, as its cross says
// nothing to a screen reader.
const remove_button = (v: ImageStepValues, layer: string, label: string) => (
  <button
    class={`absolute top-3 right-3 p-2 bg-black/50 backdrop-blur-sm rounded-full hover:bg-black/70 transition-colors ${layer}`}
    aria-label={label}
    onClick={(e) => v.clear_chosen_image(e)}
  >
    <span class="text-white">
      <Icon name="x" size={16} />
    </span>
  </button>
);

// A photo dropped on the open editor or the preview takes the place of the one shown, as on the
// drop zone; unhandled, the browser would open it in a tab of its own.
const drop_handlers = (v: ImageStepValues) => ({
  over: (e: DragEvent) => e.preventDefault(),
  drop: (e: DragEvent) => {
    e.preventDefault();
    void v.choose_file(e.dataTransfer?.files[0]);
  },
});

function cropped_preview_view(v: ImageStepValues) {
  const locale = useLocale();
  const url = untrack(v.preview_url);
  const drop = drop_handlers(v);
  return (
    <div class="space-y-3" onDragOver={drop.over} onDrop={drop.drop}>
      <div class="relative w-full aspect-[16/9] rounded-2xl overflow-hidden border-2 border-teal-500/40 bg-stone-900">
        <img
          src={url}
          alt={locale.translate("image-step-cropped-preview-alt")}
          draggable="false"
          class="max-w-none"
          style={cropped_preview_style(v.crop_rect(), untrack(v.image_aspect_ratio))}
        />
        <div class="absolute top-3 left-3 px-2.5 py-1 bg-teal-500/90 backdrop-blur-sm rounded-lg flex items-center gap-1.5 pointer-events-none z-10">
          <span class="text-white">
            <Icon name="check" size={12} />
          </span>
          <span class="text-xs font-medium text-white">{locale.translate("image-step-crop-applied")}</span>
        </div>
        {remove_button(v, "z-10", locale.translate("image-step-remove-image"))}
      </div>
      <button
        class="text-xs text-cyan-600 dark:text-cyan-400 hover:text-cyan-700 dark:hover:text-cyan-300 underline underline-offset-2 transition-colors"
        onClick={() => v.set_crop_applied(false)}
      >
        {locale.translate("image-step-adjust-crop")}
      </button>
    </div>
  );
}

// The window's height that the editor leaves to the page's bars, its toolbar and its margins.
const EDITOR_ROOM = "12rem";

function crop_editor_view(v: ImageStepValues) {
  const locale = useLocale();
  const url = untrack(v.preview_url);
  let container: HTMLDivElement | undefined;
  const overlay_visible = createMemo(() => v.image_loaded());
  const toolbar_visible = createMemo(() => v.image_loaded());
  const centre_hint_visible = createMemo(() => v.drag_mode() === undefined);
  const grabbing = createMemo(() => v.drag_mode() === DragMode.Move);
  const keys_hint = createUniqueId();
  // The arrow keys' sentence where there is a fine pointer; a touch screen has the drag
  // sentence alone. The editor shows only in the browser, after the picture is chosen.
  const keys_told = typeof window !== "undefined" && window.matchMedia?.("(any-pointer: fine)").matches === true;
  const drop = drop_handlers(v);

  const start_drag = (mode: DragMode, e: PointerEvent) => {
    if (!container) return;
    e.preventDefault();
    e.stopPropagation();
    const box = container.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return;
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    batch(() => {
      v.set_drag_start({
        pointer_id: e.pointerId,
        client_x: e.clientX,
        client_y: e.clientY,
        rect: untrack(v.crop_rect),
        box_width: box.width,
        box_height: box.height,
      });
      v.set_drag_mode(mode);
    });
  };
  const drag = (e: PointerEvent) => {
    const mode = v.drag_mode();
    const start = v.drag_start();
    if (mode === undefined || !start || !container || e.pointerId !== start.pointer_id) return;
    const dx = ((e.clientX - start.client_x) / start.box_width) * 100;
    const dy = ((e.clientY - start.client_y) / start.box_height) * 100;
    v.set_crop_rect(
      mode === DragMode.Move
        ? move_crop(start.rect, dx, dy)
        : resize_crop(start.rect, mode, dx, dy, untrack(v.image_aspect_ratio)),
    );
  };
  const end_drag = () => {
    if (v.drag_mode() === undefined) return;
    batch(() => {
      v.set_drag_mode(undefined);
      v.set_drag_start(undefined);
    });
  };

  // Arrows move the focused frame, with Shift they resize it.
  const key = (e: KeyboardEvent) => {
    const next = key_crop(untrack(v.crop_rect), e.key, e.shiftKey, untrack(v.image_aspect_ratio));
    if (!next) return;
    e.preventDefault();
    v.set_crop_rect(next);
  };

  // The editor fits the window's height, so that a tall picture's frame and Apply crop are both
  // in view: the picture is as wide as the column, or narrower so that its height fits, and the
  // editor is scrolled into view clear of the page's bars once the picture is shown.
  let editor: HTMLDivElement | undefined;
  const fitted_width = `width: min(100%, calc((100dvh - ${EDITOR_ROOM}) * ${untrack(v.image_aspect_ratio)}));`;

  // The image, the shade and the window are clipped to the rounded box; the frame and its corner
  // handles are not, so that a handle on the image's edge can be grabbed whole.
  return (
    <div
      class="space-y-3 scroll-mt-4 md:scroll-mt-20 scroll-mb-24 md:scroll-mb-4"
      ref={editor}
      onDragOver={drop.over}
      onDrop={drop.drop}
    >
      <div
        class="relative w-full mx-auto rounded-2xl border border-stone-200 dark:border-stone-700 bg-stone-900 select-none touch-none"
        style={fitted_width}
        ref={container}
        onPointerMove={drag}
        onPointerUp={end_drag}
        onPointerCancel={end_drag}
      >
        <div class="relative rounded-[15px] overflow-hidden">
          <img
            src={url}
            alt={locale.translate("image-step-preview-alt")}
            draggable="false"
            class="w-full block"
            onLoad={(e) => {
              const img = e.currentTarget;
              if (img.naturalWidth > 0 && img.naturalHeight > 0) {
                batch(() => {
                  v.set_image_aspect_ratio(img.naturalWidth / img.naturalHeight);
                  v.set_image_loaded(true);
                });
                editor?.scrollIntoView?.({ block: "nearest" });
              }
            }}
          />
          <Show when={overlay_visible()}>
            <div class="absolute inset-0 pointer-events-none" style="background: rgba(0,0,0,0.55);" />
            <div class="absolute pointer-events-none" style={crop_window_style(v.crop_rect())} />
          </Show>
        </div>
        <Show when={overlay_visible()}>
          <div
            class={class_list("absolute border-2 border-cyan-400", [
              ["cursor-grabbing", grabbing()],
              ["cursor-grab", !grabbing()],
            ])}
            style={crop_frame_style(v.crop_rect())}
            tabIndex={0}
            // It takes its own arrow keys, also under a screen reader's browse mode.
            role="application"
            aria-label={locale.translate("image-step-crop-area")}
            aria-describedby={keys_told ? keys_hint : undefined}
            onPointerDown={(e) => start_drag(DragMode.Move, e)}
            onKeyDown={key}
          >
            <div class="absolute inset-0 pointer-events-none">
              <div class="absolute left-1/3 top-0 bottom-0 w-px bg-white/30"></div>
              <div class="absolute left-2/3 top-0 bottom-0 w-px bg-white/30"></div>
              <div class="absolute top-1/3 left-0 right-0 h-px bg-white/30"></div>
              <div class="absolute top-2/3 left-0 right-0 h-px bg-white/30"></div>
            </div>
            <Show when={centre_hint_visible()}>
              <div class="absolute inset-0 flex items-center justify-center pointer-events-none opacity-50">
                <div class="p-1.5 bg-black/40 rounded-lg backdrop-blur-sm text-white">
                  <Icon name="move" size={16} />
                </div>
              </div>
            </Show>
          </div>
          <For each={crop_handles}>
            {(handle) => (
              <div
                class={crop_handle_class(handle.mode)}
                style={crop_handle_style(handle, v.crop_rect())}
                onPointerDown={(e) => start_drag(handle.mode, e)}
              />
            )}
          </For>
          <div class="absolute top-3 left-3 px-2.5 py-1 bg-black/50 backdrop-blur-sm rounded-lg flex items-center gap-1.5 pointer-events-none z-20">
            <span class="text-white/80">
              <Icon name="crop" size={12} />
            </span>
            <span class="text-xs font-medium text-white/90">{locale.translate("image-step-aspect-ratio")}</span>
          </div>
          {remove_button(v, "z-20", locale.translate("image-step-remove-image"))}
        </Show>
      </div>
      <Show when={toolbar_visible()}>
        <div class="flex items-center justify-between">
          {/* The icon keeps its size beside two lines of text. */}
          <p class="text-xs text-stone-400 dark:text-stone-500 flex items-center gap-1.5 [&>svg]:shrink-0">
            <Icon name="image" size={14} />
            <span>
              {locale.translate("image-step-instructions")}
              <Show when={keys_told}>
                <span class="block" id={keys_hint}>
                  {locale.translate("image-step-crop-keys")}
                </span>
              </Show>
            </span>
          </p>
          <button
            class="px-4 py-2 bg-teal-500 hover:bg-teal-600 text-white rounded-lg text-xs font-semibold shadow-sm shadow-teal-500/25 hover:shadow-teal-500/35 active:scale-[0.97] transition-all flex items-center gap-1.5"
            onClick={() => v.set_crop_applied(true)}
          >
            <Icon name="check" size={14} />
            {locale.translate("image-step-apply-crop")}
          </button>
        </div>
      </Show>
    </div>
  );
}
