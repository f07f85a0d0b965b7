import { describe, expect, it } from "vitest";
import limits from "../../common/request-limits.json";
import { crop_pixels, starting_crop } from "../src/views/post/image_crop";
import {
  SUBMIT_IMAGE_MAX_BYTES,
  StepMessage,
  capped_size,
  encode_crop,
  OPAQUE_ALPHA,
  looks_drawn,
  written_types,
  type EncodeCanvas,
} from "../src/views/post/image_encode";

// The area past which WebKit on iOS gives no image.
const IOS_CANVAS_PIXELS = 16_777_216;

interface Engine {
  // Whether the canvas writes WebP (WebKit's gives PNG instead).
  webp: boolean;
  // Past this area the canvas gives no image, or with `no_context` no context at all.
  limit: number;
  no_context?: boolean;
}

// Bits per pixel of each encoder at the step's quality, at the capped size; a smaller picture
// costs a little more a pixel, as real encoders do.
interface Picture {
  drawn: boolean;
  bits: Record<string, number>;
  // The row and column of the one pixel that lets the ground through, if any, and its alpha (0).
  clear_at?: [number, number];
  clear_alpha?: number;
}
const PHOTO: Picture = { drawn: false, bits: { "image/webp": 1.2, "image/jpeg": 1.6, "image/png": 13 } };
const GRAINY: Picture = { drawn: false, bits: { "image/webp": 9, "image/jpeg": 10, "image/png": 20 } };
const DRAWING: Picture = { drawn: true, bits: { "image/webp": 0.3, "image/jpeg": 0.6, "image/png": 0.25 } };

// What the stub's pixels repeat: one colour, or a photo's grain; opaque.
const TILE_BYTES = 4 * 4099;
const DRAWN_TILE = new Uint8ClampedArray(TILE_BYTES).map((_, i) => (i % 4 === 3 ? 255 : 40));
let tile_seed = 11;
const GRAIN_TILE = new Uint8ClampedArray(TILE_BYTES).map((_, i) =>
  i % 4 === 3 ? 255 : (tile_seed = (tile_seed * 1103515245 + 12345) % 2147483648) >> 23,
);

// A canvas stub: records each encode of a picture larger than 1×1 (the probe), with the size the
// picture's bits give it.
function stub(engine: Engine, picture: Picture) {
  const encodes: { type: string; width: number; height: number; bytes: number | null }[] = [];
  // The area of each read of the pixels.
  const reads: number[] = [];
  const make = (): EncodeCanvas => {
    const canvas: EncodeCanvas = {
      width: 300,
      height: 150,
      getContext: () =>
        engine.no_context && canvas.width * canvas.height > engine.limit
          ? null
          : {
              imageSmoothingQuality: "low",
              drawImage: () => {},
              getImageData: (x, y, w, h) => {
                reads.push(w * h);
                const data = new Uint8ClampedArray(w * h * 4);
                const tile = picture.drawn ? DRAWN_TILE : GRAIN_TILE;
                for (let i = 0; i < data.length; i += tile.length) data.set(tile.subarray(0, data.length - i), i);
                const clear = picture.clear_at;
                const [row, column] = clear ? [clear[0] - y, clear[1] - x] : [-1, -1];
                if (row >= 0 && row < h && column >= 0 && column < w)
                  data[(row * w + column) * 4 + 3] = picture.clear_alpha ?? 0;
                return { data };
              },
            },
      toBlob(done, type = "image/png") {
        const pixels = canvas.width * canvas.height;
        const written = type === "image/webp" && !engine.webp ? "image/png" : type;
        const big = pixels > 1;
        if (pixels > engine.limit) {
          if (big) encodes.push({ type: written, width: canvas.width, height: canvas.height, bytes: null });
          queueMicrotask(() => done(null));
          return;
        }
        const bits = picture.bits[written] * (3_686_400 / pixels) ** 0.1;
        const bytes = big ? Math.round((pixels * bits) / 8) : 60;
        if (big) encodes.push({ type: written, width: canvas.width, height: canvas.height, bytes });
        queueMicrotask(() => done(new Blob([new Uint8Array(bytes)], { type: written })));
      },
    };
    return canvas;
  };
  return { make, encodes, reads };
}

const CHROMIUM: Engine = { webp: true, limit: 268_435_456 };
const WEBKIT: Engine = { webp: false, limit: 268_435_456 };
const IOS: Engine = { webp: false, limit: IOS_CANVAS_PIXELS };
const IOS_NO_CONTEXT: Engine = { webp: false, limit: IOS_CANVAS_PIXELS, no_context: true };

async function encode(
  engine: Engine,
  picture: Picture,
  width: number,
  height: number,
  rect = starting_crop(width / height),
  opaque = false,
) {
  const { make, encodes, reads } = stub(engine, picture);
  const blob = await encode_crop(
    make,
    {} as CanvasImageSource,
    crop_pixels(rect, width, height),
    await written_types(make),
    {
      opaque,
    },
  );
  return { blob, encodes, reads, last: encodes.at(-1)! };
}

// The cap's longest edge, and its 16:9 crop.
const EDGE = limits.image_max_edge;
const CAPPED = [EDGE, (EDGE * 9) / 16];

describe("the size sent", () => {
  it.each([
    [4000, 2250, CAPPED],
    [6000, 3375, CAPPED],
    [EDGE, (EDGE * 9) / 16, CAPPED],
    [1200, 675, [1200, 675]],
    [48, 27, [48, 27]],
  ])("a %d×%d crop goes as %j", (w, h, size) => {
    expect(Object.values(capped_size(w, h))).toEqual(size);
  });

  it("keeps a tight crop of a 50 MP photo at its own pixels", async () => {
    const rect = { x: 40, y: 30, width: (1287 / 8160) * 100, height: (724 / 6120) * 100 };
    const { last } = await encode(CHROMIUM, PHOTO, 8160, 6120, rect);
    expect([last.width, last.height]).toEqual([1287, 724]);
  });

  it("stays below every engine's canvas area, however large the photo", () => {
    const { width, height } = capped_size(40_000, 22_500);
    expect(width * height).toBeLessThan(IOS_CANVAS_PIXELS);
  });
});

describe("encoding the default crop of a phone photo", () => {
  // engine, the type sent
  const engines: [string, Engine, string][] = [
    ["Chromium", CHROMIUM, "image/webp"],
    ["WebKit", WEBKIT, "image/jpeg"],
    ["WebKit on iOS", IOS, "image/jpeg"],
    ["WebKit on iOS without a context", IOS_NO_CONTEXT, "image/jpeg"],
  ];
  const photos: [string, number, number][] = [
    ["12 MP", 4000, 3000],
    ["24 MP", 6000, 4000],
  ];
  it.each(
    engines.flatMap(([name, engine, type]) => photos.map(([mp, w, h]) => [name, mp, engine, type, w, h] as const)),
  )("%s, %s: one encode of the capped crop", async (_name, _mp, engine, type, w, h) => {
    const { blob, encodes } = await encode(engine, PHOTO, w, h);
    expect(encodes).toEqual([{ type, width: CAPPED[0], height: CAPPED[1], bytes: blob.size }]);
    expect(blob.type).toBe(type);
    expect(blob.size).toBeLessThanOrEqual(SUBMIT_IMAGE_MAX_BYTES);
  });

  // A photo far grainier than a phone's: one encode thrown away, the next fits.
  it.each(engines.flatMap(([name, engine]) => photos.map(([mp, w, h]) => [name, mp, engine, w, h] as const)))(
    "%s, %s, grainy: at most two encodes",
    async (_name, _mp, engine, w, h) => {
      const { blob, encodes, last } = await encode(engine, GRAINY, w, h);
      expect(encodes.length).toBe(2);
      expect(encodes[0].bytes).toBeGreaterThan(SUBMIT_IMAGE_MAX_BYTES);
      expect(blob.size).toBe(last.bytes);
      expect(blob.size).toBeLessThanOrEqual(SUBMIT_IMAGE_MAX_BYTES);
      expect(blob.size).toBeGreaterThan(SUBMIT_IMAGE_MAX_BYTES / 2);
      expect(Math.abs(last.width / last.height - 16 / 9)).toBeLessThan(0.01);
    },
  );
});

describe("a drawing", () => {
  // A band of 8 rows, as the encoding reads it.
  const W = 640;
  const band = (pixel: (x: number, y: number) => number[]) =>
    Array.from({ length: 8 * W }, (_, i) => pixel(i % W, Math.floor(i / W))).flat();
  let seed = 3;
  const grain = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) >> 16) & 255;
  it.each([
    ["one colour", band(() => [40, 170, 100, 255]), true],
    ["a one-pixel board of two colours", band((x, y) => ((x + y) % 2 ? [0, 0, 0, 255] : [255, 255, 255, 255])), true],
    // Lettering: edges in many greys, few repeats, yet few colours.
    ["lettering", band((x, y) => [(x * 37 + y * 11) % 97, (x * 37 + y * 11) % 97, (x * 37 + y * 11) % 97, 255]), true],
    ["a photo's grain", band(() => [grain(), grain(), grain(), 255]), false],
    [
      "a smooth sky with a little grain",
      band((x, y) => [60 + (x >> 4) + (grain() & 3), 140 + y + (grain() & 3), 200 + (grain() & 3), 255]),
      false,
    ],
  ] as const)("%s", (_name, data, drawn) => {
    expect(looks_drawn(data, W)).toBe(drawn);
  });
});

describe("engines without canvas WebP", () => {
  it("send a drawing as PNG where it is smaller than the JPEG", async () => {
    const { blob, encodes } = await encode(WEBKIT, DRAWING, 1600, 900);
    expect(encodes.map((e) => e.type)).toEqual(["image/jpeg", "image/png"]);
    expect(blob.type).toBe("image/png");
  });

  it("send a drawing as JPEG where that is smaller", async () => {
    const { blob } = await encode(WEBKIT, { ...DRAWING, bits: { ...DRAWING.bits, "image/png": 0.9 } }, 1600, 900);
    expect(blob.type).toBe("image/jpeg");
  });

  it("never make a PNG of an opaque photo", async () => {
    const { encodes } = await encode(WEBKIT, PHOTO, 4000, 3000);
    expect(encodes.map((e) => e.type)).toEqual(["image/jpeg"]);
  });
});

describe("a crop with a transparent pixel", () => {
  // Anywhere in the crop, not only in the middle band: a logo's clear ground, a photo's clear strip.
  const corner: [number, number] = [0, 0];
  const bottom: [number, number] = [CAPPED[1] - 1, CAPPED[0] - 1];
  it.each([
    ["a logo", DRAWING, corner, WEBKIT, ["image/png"]],
    ["a photo with a clear strip", PHOTO, bottom, WEBKIT, ["image/png"]],
    ["a photo with a clear strip, past iOS's canvas area", PHOTO, bottom, IOS, ["image/png"]],
    ["a logo where the canvas writes WebP", DRAWING, corner, CHROMIUM, ["image/webp"]],
  ] as const)("%s is never sent as JPEG", async (_name, picture, clear_at, engine, types) => {
    const { blob, encodes } = await encode(engine, { ...picture, clear_at }, 4000, 2250);
    expect([...new Set(encodes.map((e) => e.type))]).toEqual(types);
    expect(blob.type).toBe(types[0]);
    expect(blob.size).toBeLessThanOrEqual(SUBMIT_IMAGE_MAX_BYTES);
  });

  // Alpha just under opaque, as WebKit's canvas leaves on a few pixels of an opaque photo, is
  // opaque; a little lower is not. A JPEG file is opaque without its pixels being read whole.
  it.each([
    ["a photo with a pixel at 254", "image/jpeg", { ...PHOTO, clear_at: bottom, clear_alpha: 254 }, false],
    [
      "a photo with a pixel at the bound",
      "image/jpeg",
      { ...PHOTO, clear_at: bottom, clear_alpha: OPAQUE_ALPHA },
      false,
    ],
    [
      "a logo with a pixel under the bound",
      "image/png",
      { ...DRAWING, clear_at: corner, clear_alpha: OPAQUE_ALPHA - 1 },
      false,
    ],
    ["a JPEG file", "image/jpeg", { ...PHOTO, clear_at: bottom }, true],
  ] as const)("%s in WebKit goes as %s", async (_name, type, picture, opaque) => {
    const { blob, encodes, reads } = await encode(WEBKIT, picture, 4000, 2250, undefined, opaque);
    expect([...new Set(encodes.map((e) => e.type))]).toEqual([type]);
    expect(blob.type).toBe(type);
    if (opaque) expect(Math.max(...reads)).toBeLessThan(CAPPED[0] * CAPPED[1]);
  });

  it("goes as a smaller PNG where the PNG of the capped size does not fit", async () => {
    const { blob, encodes, last } = await encode(WEBKIT, { ...PHOTO, clear_at: corner }, 6000, 3375);
    expect(new Set(encodes.map((e) => e.type))).toEqual(new Set(["image/png"]));
    expect(encodes[0].bytes).toBeGreaterThan(SUBMIT_IMAGE_MAX_BYTES);
    expect(blob.type).toBe("image/png");
    expect(blob.size).toBeLessThanOrEqual(SUBMIT_IMAGE_MAX_BYTES);
    expect(Math.abs(last.width / last.height - 16 / 9)).toBeLessThan(0.01);
  });
});

describe("a canvas that gives no image", () => {
  // Below the cap, as an older or smaller device may have it: the next smaller size each time.
  it.each([
    ["no image", { webp: false, limit: 1_500_000 }],
    ["no context", { webp: false, limit: 1_500_000, no_context: true }],
    ["no WebP image", { webp: true, limit: 1_500_000 }],
  ])("past a smaller area (%s) sends a smaller crop, never none", async (_name, engine) => {
    const { blob, last } = await encode(engine, PHOTO, 6000, 4000);
    expect(blob.size).toBeGreaterThan(0);
    expect(last.width * last.height).toBeLessThanOrEqual(1_500_000);
    expect(last.width * last.height).toBeGreaterThan(1_500_000 * 0.75 ** 2 * 0.9);
  });

  it("at any size ends with the step's own message", async () => {
    await expect(encode({ webp: true, limit: 0 }, PHOTO, 4000, 3000)).rejects.toEqual(
      new StepMessage("image-step-image-unencodable"),
    );
  });
});
