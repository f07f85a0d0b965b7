// The crop as the image step sends it: scaled into the largest image either wizard sends, then
// encoded in a form this browser's canvas writes, so that the first encode is expected to fit
// what the server reads. The canvas comes from the caller (a stub in the tests).
import request_limits from "../../../../common/request-limits.json";
import { sixteen_nine, type CropPixels } from "./image_crop";

// What the server reads at most for a call, its multipart framing included.
export const SUBMIT_IMAGE_MAX_BYTES = request_limits.max_body_bytes - 4096;

// A refusal of the browser's own, named by its message key.
export class StepMessage extends Error {}

// The part of a canvas and its 2D context that the encoding uses.
export interface EncodeContext {
  imageSmoothingQuality: ImageSmoothingQuality;
  drawImage(
    image: CanvasImageSource,
    sx: number,
    sy: number,
    sw: number,
    sh: number,
    dx: number,
    dy: number,
    dw: number,
    dh: number,
  ): void;
  getImageData(x: number, y: number, w: number, h: number): { data: ArrayLike<number> };
}
export interface EncodeCanvas {
  width: number;
  height: number;
  getContext(id: "2d"): EncodeContext | null;
  toBlob(done: (blob: Blob | null) => void, type?: string, quality?: number): void;
}
export type MakeCanvas = () => EncodeCanvas;

const WEBP = "image/webp";
const JPEG = "image/jpeg";
const PNG = "image/png";
// At the capped size a photo takes a fraction of the allowance (some 1.5 bits a pixel of the 8
// there); a try that still comes out too large is made smaller, not worse.
const QUALITY = 0.85;
// The share of the allowance a second try aims at: an encoder's bytes shrink a little more slowly
// than its pixels.
const AIM = 0.8;
// Each edge shrinks by this where the canvas gave no image or no context.
const SMALLER = 0.75;
const MIN_WIDTH = 16;

// The largest 16:9 size within the longest edge either wizard sends.
export function capped_size(
  width: number,
  height: number,
  max_edge: number = request_limits.image_max_edge,
): { width: number; height: number } {
  const scale = Math.min(1, max_edge / Math.max(width, height));
  let size = sixteen_nine(Math.floor(width * scale));
  while (size.width > MIN_WIDTH && size.width > max_edge) size = sixteen_nine(size.width - 1);
  return size;
}

function to_blob(canvas: EncodeCanvas, type: string, quality: number | undefined): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
}

// Whether the canvas writes WebP and JPEG, asked of a 1×1 canvas: a canvas gives PNG for a type
// it cannot write (WebKit's, for WebP).
export interface WrittenTypes {
  webp: boolean;
  jpeg: boolean;
}
export async function written_types(make: MakeCanvas): Promise<WrittenTypes> {
  const probe = make();
  probe.width = probe.height = 1;
  const writes = async (type: string) => (await to_blob(probe, type, undefined))?.type === type;
  return { webp: await writes(WEBP), jpeg: await writes(JPEG) };
}

// A drawing or a screenshot: most pixels repeat their left neighbour exactly, which a photo's
// grain hardly ever does, or there are few colours (lettering, pixel art). `data` holds rows of
// `width` pixels; a band across the middle tells, read in one go.
const BAND_ROWS = 8;
const FEW_COLOURS = 256;
export function looks_drawn(data: ArrayLike<number>, width: number): boolean {
  const colours = new Set<number>();
  let same = 0;
  let total = 0;
  for (let i = 0; i + 3 < data.length; i += 4) {
    colours.add(((data[i] << 24) | (data[i + 1] << 16) | (data[i + 2] << 8) | data[i + 3]) >>> 0);
    if ((i / 4) % width === 0) continue;
    total++;
    if (
      data[i] === data[i - 4] &&
      data[i + 1] === data[i - 3] &&
      data[i + 2] === data[i - 2] &&
      data[i + 3] === data[i - 1]
    )
      same++;
  }
  return total > 0 && (same * 2 >= total || colours.size <= FEW_COLOURS);
}

// The least alpha at which a pixel counts as opaque: WebKit's canvas leaves a few pixels of an
// opaque picture just under 255, which JPEG shows as they are.
export const OPAQUE_ALPHA = request_limits.image_opaque_alpha;

// Whether any pixel lets the ground through: such a crop never goes as JPEG, which has no alpha
// and would show that ground black.
export function has_transparency(data: ArrayLike<number>): boolean {
  for (let i = 3; i < data.length; i += 4) if (data[i] < OPAQUE_ALPHA) return true;
  return false;
}

// The band across the middle, out of the whole picture's pixels: one read of the canvas serves
// both questions (a second one slows the canvas down).
function band(data: ArrayLike<number>, width: number, height: number): ArrayLike<number> {
  const rows = Math.min(height, BAND_ROWS);
  const start = Math.floor((height - rows) / 2) * width * 4;
  return Array.prototype.slice.call(data, start, start + rows * width * 4) as number[];
}

// The crop cut from `source`, scaled into the cap and encoded: WebP where the canvas writes it;
// else PNG for a crop with transparent pixels, and JPEG for the others (always for an `opaque`
// source, a JPEG file), with PNG as well for a drawing, the smaller one going. A try that comes
// out too large is redone at the size its bytes say fits; a canvas that gives no image or no
// context is treated as too large and tried at the next smaller size.
export async function encode_crop(
  make: MakeCanvas,
  source: CanvasImageSource,
  px: CropPixels,
  types: WrittenTypes,
  { opaque = false, max_bytes = SUBMIT_IMAGE_MAX_BYTES }: { opaque?: boolean; max_bytes?: number } = {},
): Promise<Blob> {
  let size = capped_size(px.width, px.height);
  // Decided at the first size drawn: scaling down keeps a clear pixel's neighbourhood clear.
  let transparent: boolean | undefined = opaque ? false : undefined;
  for (;;) {
    const canvas = make();
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d");
    let smallest: Blob | null = null;
    let failed = context === null;
    if (context) {
      context.imageSmoothingQuality = "high";
      context.drawImage(source, px.sx, px.sy, px.sw, px.sh, 0, 0, size.width, size.height);
      // The band across the middle, for a crop that may go as JPEG; the whole canvas is read only
      // while it is not known whether the crop lets the ground through.
      let middle: ArrayLike<number> | undefined;
      if (!types.webp && types.jpeg && transparent === undefined) {
        const pixels = context.getImageData(0, 0, size.width, size.height).data;
        transparent = has_transparency(pixels);
        middle = band(pixels, size.width, size.height);
      } else if (!types.webp && types.jpeg && !transparent) {
        const rows = Math.min(size.height, BAND_ROWS);
        middle = context.getImageData(0, Math.floor((size.height - rows) / 2), size.width, rows).data;
      }
      const tried = types.webp ? [WEBP] : types.jpeg && !transparent ? [JPEG] : [PNG];
      if (tried[0] === JPEG && middle && looks_drawn(middle, size.width)) tried.push(PNG);
      for (const type of tried) {
        const blob = await to_blob(canvas, type, type === PNG ? undefined : QUALITY);
        if (!blob || blob.size === 0) {
          failed = true;
          break;
        }
        if (!smallest || blob.size < smallest.size) smallest = blob;
      }
    }
    canvas.width = canvas.height = 0;
    if (smallest && smallest.size <= max_bytes) return smallest;
    const scale = failed || !smallest ? SMALLER : Math.sqrt((AIM * max_bytes) / smallest.size);
    const next = sixteen_nine(Math.floor(size.width * scale));
    if (next.width >= size.width) throw new StepMessage("image-step-image-unencodable");
    size = next;
  }
}
