#!/usr/bin/env node
"use strict";
// Writes the images that are small as files and huge once decoded, two of one colour and one of
// random vertical stripes, whose encoding takes more memory for each pixel:
//   node fault-images.cjs DIR   → DIR/wide.webp    (lossless, 15360 × 8640, a few dozen bytes)
//                                 DIR/wide.png     (16000 × 9000, 436 KB)
//                                 DIR/stripes.png  (15360 × 8640, about 450 KB)
//                                 DIR/share.png    (12480 × 7020, one-colour palette, about 11 KB)
//   node fault-images.cjs DIR NAME...  → only those files
// All have the ratio 16:9, so the image steps accept the whole picture as the crop.
const fs = require("node:fs");
const path = require("node:path");
const zlib = require("node:zlib");
const { chunk: pngChunk } = require("../../tools/standin/tiles.js");

// A lossless (VP8L) bitstream whose five prefix codes have one symbol each: every pixel costs
// no bits at all.
function solidWebp(width, height, [r, g, b]) {
  const bits = [];
  const put = (value, count) => {
    for (let i = 0; i < count; i++) bits.push((value >> i) & 1);
  };
  put(width - 1, 14);
  put(height - 1, 14);
  put(0, 1); // no alpha
  put(0, 3); // version
  put(0, 1); // no transform
  put(0, 1); // no colour cache
  put(0, 1); // no meta prefix codes
  const single = (symbol) => {
    put(1, 1); // simple code
    put(0, 1); // one symbol
    put(1, 1); // of 8 bits
    put(symbol, 8);
  };
  single(g);
  single(r);
  single(b);
  single(255); // alpha
  single(0); // distance
  const body = [0x2f];
  for (let i = 0; i < bits.length; i += 8) {
    let byte = 0;
    for (let k = 0; k < 8 && i + k < bits.length; k++) byte |= bits[i + k] << k;
    body.push(byte);
  }
  if (body.length % 2) body.push(0);
  const chunk = Buffer.concat([Buffer.from("VP8L"), u32le(body.length), Buffer.from(body)]);
  return Buffer.concat([Buffer.from("RIFF"), u32le(4 + chunk.length), Buffer.from("WEBP"), chunk]);
}

function u32le(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
}

function u32be(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
}

// An 8-bit RGB PNG of the filtered rows `raw`.
function rgbPng(width, height, raw) {
  const ihdr = Buffer.concat([u32be(width), u32be(height), Buffer.from([8, 2, 0, 0, 0])]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", ihdr),
    pngChunk("IDAT", zlib.deflateSync(raw, { level: 9 })),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

function solidPng(width, height, [r, g, b]) {
  const row = Buffer.alloc(1 + width * 3); // filter byte 0, then the pixels
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.alloc(row.length * height);
  raw.fill(row);
  return rgbPng(width, height, raw);
}

// One palette entry at one bit a pixel: the rows are all zeros, so the file stays small while its
// work (87.6 MP, just inside the images' memory budget) is the largest the server takes.
function palettePng(width, height, [r, g, b]) {
  const ihdr = Buffer.concat([u32be(width), u32be(height), Buffer.from([1, 3, 0, 0, 0])]);
  const raw = Buffer.alloc((1 + Math.ceil(width / 8)) * height); // filter byte 0 and index 0 throughout
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", ihdr),
    pngChunk("PLTE", Buffer.from([r, g, b])),
    pngChunk("IDAT", zlib.deflateSync(raw, { level: 9 })),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

// Stripes of 1 to 16 pixels, each of a colour of its own, the same from top to bottom: every row
// after the first is filtered as the one above it (all zeros).
function stripesPng(width, height) {
  let seed = 20261217;
  const random = () => (seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 2 ** 32;
  const first = Buffer.alloc(1 + width * 3); // filter byte 0 (none)
  for (let x = 0; x < width;) {
    const colour = [random() * 256, random() * 256, random() * 256].map(Math.floor);
    for (let end = Math.min(width, x + 1 + Math.floor(random() * 16)); x < end; x++) first.set(colour, 1 + x * 3);
  }
  const up = Buffer.alloc(first.length);
  up[0] = 2; // filter byte 2 (up): the row above
  const raw = Buffer.alloc(first.length * height);
  raw.fill(up);
  first.copy(raw);
  return rgbPng(width, height, raw);
}

const dir = process.argv[2];
if (!dir) {
  console.error("usage: fault-images.cjs DIR [NAME...]");
  process.exit(2);
}
const images = {
  "wide.webp": () => solidWebp(15360, 8640, [40, 120, 200]),
  "wide.png": () => solidPng(16000, 9000, [200, 120, 40]),
  "stripes.png": () => stripesPng(15360, 8640),
  "share.png": () => palettePng(12480, 7020, [90, 160, 60]),
};
const names = process.argv.length > 3 ? process.argv.slice(3) : Object.keys(images);
for (const name of names) {
  if (!images[name]) {
    console.error(`fault-images.cjs: no image ${name}`);
    process.exit(2);
  }
  fs.writeFileSync(path.join(dir, name), images[name]());
}
