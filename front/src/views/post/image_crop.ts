// The image step's crop: its styles, the starting rectangle, moving and resizing under the 16:9
// lock (by pointer and by key), the pixels cut from the image, and the checks of a chosen file.
// No browser calls here.
import request_limits from "../../../../common/request-limits.json";
import type { Refusal } from "./refusals";

// x and width in percent of the image's natural width, y and height of its natural height.
export interface CropRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const START_CROP_RECT: CropRect = { x: 10, y: 10, width: 80, height: 80 };
export const START_ASPECT_RATIO = 1.7777777777777777;

export enum DragMode {
  Move = 0,
  NorthWest = 1,
  NorthEast = 2,
  SouthWest = 3,
  SouthEast = 4,
}

export interface CropHandle {
  mode: DragMode;
  on_left_edge: boolean;
  on_top_edge: boolean;
}

export const crop_handles: readonly CropHandle[] = [
  { mode: DragMode.NorthWest, on_left_edge: true, on_top_edge: true },
  { mode: DragMode.NorthEast, on_left_edge: false, on_top_edge: true },
  { mode: DragMode.SouthWest, on_left_edge: true, on_top_edge: false },
  { mode: DragMode.SouthEast, on_left_edge: false, on_top_edge: false },
];

const CURSORS = ["default", "nw-resize", "ne-resize", "sw-resize", "se-resize"] as const;
export const handle_cursor = (mode: DragMode) => CURSORS[mode];

// The shortest digits that read back to the same value, laid out without an exponent; whole
// numbers have no fraction, and negative zero keeps its sign.
export function style_number(value: number): string {
  if (Number.isNaN(value)) return "NaN";
  if (!Number.isFinite(value)) return value > 0 ? "inf" : "-inf";
  if (value === 0) return Object.is(value, -0) ? "-0" : "0";
  const sign = value < 0 ? "-" : "";
  // toExponential() without a digit count gives the shortest digits that read back.
  const [mantissa, exponentText] = Math.abs(value).toExponential().split("e");
  const digits = mantissa.replace(".", "");
  const point = Number(exponentText) + 1; // digits before the decimal point
  if (point <= 0) return `${sign}0.${"0".repeat(-point)}${digits}`;
  if (point >= digits.length) return sign + digits + "0".repeat(point - digits.length);
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
}

// The preview image scaled so that the crop's width fills the 16:9 box and shifted by its offset;
// the operations run in this order so that the numbers are the same everywhere.
export function cropped_preview_style(rect: CropRect, image_aspect_ratio: number): string {
  const s = 100 / rect.width;
  const width = 100 * s;
  const left = -rect.x * s;
  const top = (-1.7777777777777777 / image_aspect_ratio) * (s * rect.y);
  return `position: absolute; width: ${style_number(width)}%; left: ${style_number(left)}%; top: ${style_number(top)}%;`;
}

const box = (r: CropRect) =>
  `left: ${style_number(r.x)}%; top: ${style_number(r.y)}%; width: ${style_number(r.width)}%; height: ${style_number(r.height)}%;`;

export const crop_frame_style = box;

export const crop_window_style = (r: CropRect) =>
  `${box(r)} box-shadow: 0 0 0 9999px rgba(0,0,0,0.55); background: transparent;`;

export function crop_handle_style(handle: CropHandle, r: CropRect): string {
  const left = handle.on_left_edge ? r.x : r.x + r.width;
  const top = handle.on_top_edge ? r.y : r.y + r.height;
  return `left: ${style_number(left)}%; top: ${style_number(top)}%;`;
}

export const crop_handle_class = (mode: DragMode) =>
  `w-3.5 h-3.5 bg-white border-2 border-cyan-500 rounded-sm shadow-md absolute z-30 -translate-x-1/2 -translate-y-1/2 cursor-${handle_cursor(mode)}`;

// Percent of height per percent of width that keeps a rectangle 16:9 in image pixels.
const heightPerWidth = (image_aspect_ratio: number) => (image_aspect_ratio * 9) / 16;

// The widest crop that fits: the whole height of images wider than 16:9, the whole width of the
// others, centred.
export function starting_crop(image_aspect_ratio: number): CropRect {
  const k = heightPerWidth(image_aspect_ratio);
  if (k <= 1) {
    const height = 100 * k;
    return { x: 0, y: (100 - height) / 2, width: 100, height };
  }
  const width = 100 / k;
  return { x: (100 - width) / 2, y: 0, width, height: 100 };
}

const clamp = (v: number, low: number, high: number) => Math.min(Math.max(v, low), high);

// The smallest crop, in percent of the width: the frame's four handles stay apart.
export const MIN_CROP_WIDTH = 5;

// The rectangle shifted by (dx, dy) percent, kept inside the image.
export function move_crop(start: CropRect, dx: number, dy: number): CropRect {
  return {
    x: clamp(start.x + dx, 0, 100 - start.width),
    y: clamp(start.y + dy, 0, 100 - start.height),
    width: start.width,
    height: start.height,
  };
}

// The rectangle with the dragged corner moved by (dx, dy) percent and the opposite corner fixed:
// the new width follows whichever axis the pointer moved further along on the screen (a percent
// of the height is 1 / ratio of a percent of the width there), within the image and the 16:9
// lock; the corner never passes the fixed one.
export function resize_crop(
  start: CropRect,
  mode: DragMode,
  dx: number,
  dy: number,
  image_aspect_ratio: number,
): CropRect {
  if (mode === DragMode.Move) return move_crop(start, dx, dy);
  const k = heightPerWidth(image_aspect_ratio);
  const west = mode === DragMode.NorthWest || mode === DragMode.SouthWest;
  const north = mode === DragMode.NorthWest || mode === DragMode.NorthEast;
  const anchorX = west ? start.x + start.width : start.x;
  const anchorY = north ? start.y + start.height : start.y;
  const byX = start.width + (west ? -dx : dx);
  const byY = (start.height + (north ? -dy : dy)) / k;
  const room = Math.min(west ? anchorX : 100 - anchorX, (north ? anchorY : 100 - anchorY) / k);
  const followed = Math.abs(dx) >= Math.abs(dy) / image_aspect_ratio ? byX : byY;
  const width = clamp(followed, Math.min(MIN_CROP_WIDTH, room), room);
  const height = Math.min(width * k, 100);
  return {
    x: clamp(west ? anchorX - width : anchorX, 0, 100 - width),
    y: clamp(north ? anchorY - height : anchorY, 0, 100 - height),
    width,
    height,
  };
}

// One press of an arrow key on the focused frame, in percent of the image's width or height.
const CROP_KEY_STEP = 2;

const ARROWS: Record<string, [number, number]> = {
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
  ArrowUp: [0, -1],
  ArrowDown: [0, 1],
};

// The rectangle after a key on the focused frame, none for a key that does not move it: an arrow
// moves it by a step, with Shift right and down grow it and left and up shrink it by a step about
// its centre; it stays 16:9 and inside the image.
export function key_crop(r: CropRect, key: string, shift: boolean, image_aspect_ratio: number): CropRect | undefined {
  const arrow = ARROWS[key];
  if (!arrow) return undefined;
  if (!shift) return move_crop(r, arrow[0] * CROP_KEY_STEP, arrow[1] * CROP_KEY_STEP);
  const k = heightPerWidth(image_aspect_ratio);
  const widest = Math.min(100, 100 / k);
  const width = clamp(r.width + (arrow[0] + arrow[1]) * CROP_KEY_STEP, Math.min(MIN_CROP_WIDTH, widest), widest);
  const height = Math.min(width * k, 100);
  return {
    x: clamp(r.x + (r.width - width) / 2, 0, 100 - width),
    y: clamp(r.y + (r.height - height) / 2, 0, 100 - height),
    width,
    height,
  };
}

export interface CropPixels {
  // The source area in image pixels (fractions allowed).
  sx: number;
  sy: number;
  sw: number;
  sh: number;
  // The output size: the source's size, rounded so that the result is 16:9 within the
  // server's tolerance.
  width: number;
  height: number;
}

// The server accepts a width / height within 0.01 of 16/9; whole pixels stay well inside.
const RATIO_SLACK = 0.004;

export function crop_pixels(r: CropRect, natural_width: number, natural_height: number): CropPixels {
  const sx = clamp((r.x / 100) * natural_width, 0, natural_width);
  const sy = clamp((r.y / 100) * natural_height, 0, natural_height);
  const sw = Math.min((r.width / 100) * natural_width, natural_width - sx);
  const sh = Math.min((r.height / 100) * natural_height, natural_height - sy);
  return { sx, sy, sw, sh, ...sixteen_nine(Math.round(sw)) };
}

// A whole-pixel size about `width` wide whose ratio is 16:9 within the server's slack: small
// ones are rounded to whole 16:9 units.
export function sixteen_nine(width: number): { width: number; height: number } {
  width = Math.max(1, width);
  const height = Math.max(1, Math.round((width * 9) / 16));
  if (Math.abs(width / height - 16 / 9) <= RATIO_SLACK) return { width, height };
  const units = Math.max(1, Math.round(width / 16));
  return { width: 16 * units, height: 9 * units };
}

// The largest file the step opens: a browser decodes a larger one slowly or not at all, and on
// a phone may close the tab for the memory it takes.
export const MAX_IMAGE_FILE_BYTES = request_limits.image_max_file_bytes;
// The same in whole megabytes, as the step's texts name it.
export const MAX_IMAGE_FILE_MEGABYTES = Math.floor(MAX_IMAGE_FILE_BYTES / 2 ** 20);

export type ImageFileType = "image/png" | "image/jpeg" | "image/webp";

// The type the file's first bytes show, whatever its name or stated type claims.
export function sniff_image_type(head: Uint8Array): ImageFileType | undefined {
  const at = (offset: number, bytes: number[]) => bytes.every((b, i) => head[offset + i] === b);
  if (at(0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return "image/png";
  if (at(0, [0xff, 0xd8, 0xff])) return "image/jpeg";
  if (at(0, [0x52, 0x49, 0x46, 0x46]) && at(8, [0x57, 0x45, 0x42, 0x50])) return "image/webp";
  return undefined;
}

export const IMAGE_HEAD_BYTES = 12;

// The sentence that refuses a chosen file, none when it can be loaded.
export function image_file_refusal(size: number, head: Uint8Array): Refusal | undefined {
  if (!sniff_image_type(head)) return { key: "image-step-file-type-refused" };
  if (size > MAX_IMAGE_FILE_BYTES)
    return { key: "image-step-file-too-large", args: { megabytes: MAX_IMAGE_FILE_MEGABYTES } };
  return undefined;
}
