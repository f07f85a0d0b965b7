import { describe, expect, it } from "vitest";
import numberCases from "../../tests/shared/display-number-cases.json";
import {
  DragMode,
  MAX_IMAGE_FILE_BYTES,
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
  starting_crop,
  style_number,
  type CropRect,
} from "../src/views/post/image_crop";

describe("number form", () => {
  it.each(numberCases.cases)("%s is written %s", (value, form) => {
    expect(style_number(Number(value))).toBe(form);
  });

  it("reads back and never writes an exponent", () => {
    for (const v of [0.1 + 0.2, 1e-7, 1e21, 2 ** 70, 1 / 3, -123.456e-10, 9007199254740993])
      expect([Number(style_number(v)) === v, /e/i.test(style_number(v))]).toEqual([true, false]);
  });
});

describe("preview style", () => {
  it.each([
    [START_CROP_RECT, 16 / 9, "position: absolute; width: 125%; left: -12.5%; top: -12.5%;"],
    [{ x: 0, y: 0, width: 80, height: 80 }, 16 / 9, "position: absolute; width: 125%; left: -0%; top: -0%;"],
    [
      { x: 0, y: 12.5, width: 100, height: 75 },
      4 / 3,
      "position: absolute; width: 100%; left: -0%; top: -16.666666666666664%;",
    ],
    [
      { x: 5, y: 3, width: 60, height: 50 },
      1.5,
      "position: absolute; width: 166.66666666666669%; left: -8.333333333333334%; top: -5.925925925925926%;",
    ],
  ])("%j at ratio %d", (rect, ratio, style) => {
    expect(cropped_preview_style(rect, ratio)).toBe(style);
  });

  it("frame, window and handles follow the rectangle", () => {
    expect(crop_frame_style(START_CROP_RECT)).toBe("left: 10%; top: 10%; width: 80%; height: 80%;");
    expect(crop_window_style(START_CROP_RECT)).toBe(
      "left: 10%; top: 10%; width: 80%; height: 80%; box-shadow: 0 0 0 9999px rgba(0,0,0,0.55); background: transparent;",
    );
    expect(crop_handles.map((h) => crop_handle_style(h, START_CROP_RECT))).toEqual([
      "left: 10%; top: 10%;",
      "left: 90%; top: 10%;",
      "left: 10%; top: 90%;",
      "left: 90%; top: 90%;",
    ]);
    expect(crop_handles.map((h) => crop_handle_class(h.mode).split(" ").at(-1))).toEqual([
      "cursor-nw-resize",
      "cursor-ne-resize",
      "cursor-sw-resize",
      "cursor-se-resize",
    ]);
  });
});

// 16:9 in image pixels: height = width × ratio × 9 / 16, and inside the image.
function expectLocked(r: CropRect, ratio: number) {
  expect(r.height).toBeCloseTo((r.width * ratio * 9) / 16, 9);
  expect(r.width).toBeGreaterThan(0);
  for (const v of [r.x, r.y]) expect(v).toBeGreaterThanOrEqual(0);
  expect(r.x + r.width).toBeLessThanOrEqual(100 + 1e-9);
  expect(r.y + r.height).toBeLessThanOrEqual(100 + 1e-9);
}

describe("starting crop", () => {
  it.each([
    [16 / 9, { x: 0, y: 0, width: 100, height: 100 }],
    [1920 / 1080, { x: 0, y: 0, width: 100, height: 100 }],
    [4 / 3, { x: 0, y: 12.5, width: 100, height: 75 }],
    [1, { x: 0, y: 21.875, width: 100, height: 56.25 }],
    [9 / 16, { x: 0, y: 34.1796875, width: 100, height: 31.640625 }],
    [32 / 9, { x: 25, y: 0, width: 50, height: 100 }],
    [21 / 9, { x: 11.904761904761905, y: 0, width: 76.19047619047619, height: 100 }],
  ])("ratio %d", (ratio, rect) => {
    const r = starting_crop(ratio);
    for (const k of ["x", "y", "width", "height"] as const) expect(r[k]).toBeCloseTo(rect[k], 9);
    expectLocked(r, ratio);
  });
});

describe("moving and resizing", () => {
  const ratio = 4 / 3;
  const start = { x: 20, y: 20, width: 50, height: 37.5 };

  it("moves inside the image", () => {
    expect(move_crop(start, 5, -3)).toEqual({ x: 25, y: 17, width: 50, height: 37.5 });
    expect(move_crop(start, -90, 200)).toEqual({ x: 0, y: 62.5, width: 50, height: 37.5 });
    expect(move_crop(start, 90, -200)).toEqual({ x: 50, y: 0, width: 50, height: 37.5 });
  });

  it.each([
    // corner, dx, dy, the corner that stays
    [DragMode.SouthEast, 10, 0, "nw"],
    [DragMode.SouthEast, 0, 30, "nw"],
    [DragMode.SouthEast, 500, 500, "nw"],
    [DragMode.NorthWest, -10, -10, "se"],
    [DragMode.NorthWest, -500, 0, "se"],
    [DragMode.NorthWest, 300, 300, "se"],
    [DragMode.NorthEast, 40, -5, "sw"],
    [DragMode.SouthWest, -30, 60, "ne"],
    [DragMode.SouthWest, 80, -80, "ne"],
  ])("corner %i moved by %d, %d keeps %s", (mode, dx, dy, fixed) => {
    const r = resize_crop(start, mode, dx, dy, ratio);
    expectLocked(r, ratio);
    const corner = (c: CropRect, name: string) => [
      name[1] === "w" ? c.x : c.x + c.width,
      name[0] === "n" ? c.y : c.y + c.height,
    ];
    const [ax, ay] = corner(start, fixed);
    const [bx, by] = corner(r, fixed);
    expect(bx).toBeCloseTo(ax, 9);
    expect(by).toBeCloseTo(ay, 9);
  });

  // The width follows the axis the pointer moved further along on the screen (percent of the
  // image's height weighs 1/ratio of percent of its width), inwards and outwards alike.
  const corners = [
    [DragMode.NorthWest, 1, 1, "se"],
    [DragMode.NorthEast, -1, 1, "sw"],
    [DragMode.SouthWest, 1, -1, "ne"],
    [DragMode.SouthEast, -1, -1, "nw"],
  ] as const;
  const drags = [
    // inward distances along x and y (negative: outward), the width that follows
    ["straight in along x", 10, 0, 40],
    ["straight in along y", 0, 7.5, 40],
    ["straight out along x", -10, 0, 60],
    ["straight out along y", 0, -7.5, 60],
    ["diagonal in, further along x", 10, 3, 40],
    ["diagonal in, further along y", 2, 7.5, 40],
    ["diagonal out, further along y", -1, -7.5, 60],
    ["in along x, a little out along y", 10, -3, 40],
    ["out along x, a little in along y", -10, 3, 60],
  ] as const;
  it.each(
    corners.flatMap(([mode, sx, sy, fixed]) =>
      drags.map(([name, inX, inY, width]) => [mode, name, sx * inX, sy * inY, fixed, width] as const),
    ),
  )("corner %i, %s (%d, %d) keeps %s", (mode, _name, dx, dy, fixed, width) => {
    const r = resize_crop(start, mode, dx, dy, ratio);
    expect(r.width).toBeCloseTo(width, 9);
    expectLocked(r, ratio);
    const corner = (c: CropRect) => [fixed[1] === "w" ? c.x : c.x + c.width, fixed[0] === "n" ? c.y : c.y + c.height];
    corner(r).forEach((v, i) => expect(v).toBeCloseTo(corner(start)[i], 9));
  });

  it("grows to the edge of the image and shrinks to the least width", () => {
    expect(resize_crop(start, DragMode.SouthEast, 500, 0, ratio).width).toBeCloseTo(80, 9);
    expect(resize_crop(start, DragMode.SouthEast, -500, -500, ratio).width).toBe(5);
  });
});

describe("keys on the focused frame", () => {
  const ratio = 4 / 3;
  const at = (x: number, y: number, width: number) => ({ x, y, width, height: width * 0.75 });
  it.each([
    // from, key, Shift, to
    [at(20, 20, 50), "ArrowRight", false, at(22, 20, 50)],
    [at(20, 20, 50), "ArrowUp", false, at(20, 18, 50)],
    [at(0, 20, 50), "ArrowLeft", false, at(0, 20, 50)],
    [at(49, 20, 50), "ArrowRight", false, at(50, 20, 50)],
    [at(20, 62.5, 50), "ArrowDown", false, at(20, 62.5, 50)],
    [at(20, 1, 50), "ArrowUp", false, at(20, 0, 50)],
    // Shift: right and down grow, left and up shrink, about the centre.
    [at(20, 20, 50), "ArrowRight", true, at(19, 19.25, 52)],
    [at(20, 20, 50), "ArrowDown", true, at(19, 19.25, 52)],
    [at(20, 20, 50), "ArrowLeft", true, at(21, 20.75, 48)],
    [at(20, 20, 50), "ArrowUp", true, at(21, 20.75, 48)],
    // At the edges it grows inwards, and no wider than the image; it shrinks to the least width.
    [at(50, 62.5, 50), "ArrowRight", true, at(48, 61, 52)],
    [at(0, 0, 50), "ArrowDown", true, at(0, 0, 52)],
    [at(1, 12, 99), "ArrowRight", true, at(0, 11.625, 100)],
    [at(0, 12.5, 100), "ArrowRight", true, at(0, 12.5, 100)],
    [at(40, 40, 5), "ArrowLeft", true, at(40, 40, 5)],
  ])("%j, %s, Shift %s: %j", (from, key, shift, to) => {
    const r = key_crop(from, key, shift, ratio)!;
    for (const k of ["x", "y", "width", "height"] as const) expect(r[k]).toBeCloseTo(to[k], 9);
    expectLocked(r, ratio);
  });

  it.each([
    // A wide image: the frame is as tall as the image at most.
    [32 / 9, { x: 25, y: 0, width: 50, height: 100 }, "ArrowDown", { x: 25, y: 0, width: 50, height: 100 }],
    [32 / 9, { x: 25, y: 0, width: 50, height: 100 }, "ArrowLeft", { x: 26, y: 2, width: 48, height: 96 }],
    // A tall one: the whole width at most.
    [
      9 / 16,
      { x: 0, y: 50, width: 100, height: 31.640625 },
      "ArrowRight",
      { x: 0, y: 50, width: 100, height: 31.640625 },
    ],
  ])("ratio %d, %j, Shift %s", (ratio, from, key, to) => {
    const r = key_crop(from, key, true, ratio)!;
    for (const k of ["x", "y", "width", "height"] as const) expect(r[k]).toBeCloseTo(to[k], 9);
    expectLocked(r, ratio);
  });

  it("leaves other keys to the page", () => {
    for (const key of ["Enter", " ", "Tab", "a", "Escape"])
      expect(key_crop(START_CROP_RECT, key, false, 1)).toBeUndefined();
  });
});

describe("pixels cut from the image", () => {
  it.each([
    [{ x: 0, y: 0, width: 100, height: 100 }, 1920, 1080, [0, 0, 1920, 1080], [1920, 1080]],
    [starting_crop(4 / 3), 4000, 3000, [0, 375, 4000, 2250], [4000, 2250]],
    [starting_crop(1), 1001, 1001, [0, 218.96875, 1001, 563.0625], [1001, 563]],
    // Small crops are rounded to whole 16:9 units, so the ratio stays within the server's slack.
    [starting_crop(1), 40, 40, [0, 8.75, 40, 22.5], [48, 27]],
    [starting_crop(1), 3, 3, [0, 0.65625, 3, 1.6875], [16, 9]],
  ])("%j of %d×%d", (rect, w, h, source, size) => {
    const p = crop_pixels(rect, w, h);
    [p.sx, p.sy, p.sw, p.sh].forEach((v, i) => expect(v).toBeCloseTo(source[i], 6));
    expect([p.width, p.height]).toEqual(size);
    expect(Math.abs(p.width / p.height - 16 / 9)).toBeLessThan(0.01);
  });
});

describe("chosen files", () => {
  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]);
  const jpeg = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46, 0, 1]);
  const webp = new TextEncoder().encode("RIFF\x10\0\0\0WEBP");
  const gif = new TextEncoder().encode("GIF89a\x01\0\x01\0\0\0");
  const text = new TextEncoder().encode("hello, world");
  it.each([
    [png, 1000, undefined],
    [jpeg, MAX_IMAGE_FILE_BYTES, undefined],
    [webp, 10, undefined],
    [jpeg, 12_500_000, undefined],
    [jpeg, MAX_IMAGE_FILE_BYTES + 1, "image-step-file-too-large"],
    [gif, 10, "image-step-file-type-refused"],
    [text, 12, "image-step-file-type-refused"],
    [new Uint8Array(), 0, "image-step-file-type-refused"],
    [new TextEncoder().encode("RIFF\x10\0\0\0WAVE"), 10, "image-step-file-type-refused"],
  ])("%j of %d bytes", (head, size, key) => {
    expect(image_file_refusal(size, head)?.key).toBe(key);
  });
});
