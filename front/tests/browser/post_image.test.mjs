// The post page's image step in a real browser against the server program over the real services
// (PostgreSQL, NATS, the object store, the hosted-service stand-in): a visitor signed in through
// the stand-in provider drops an image, moves and resizes the crop, applies it and submits; the
// job reaches the stream, the offer worker turns it into a listing row and the object store holds
// the cropped WebP. Also the submit without an image, the sign-in first, refused files, and a
// failing submit while the object store is down.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Stack, freePort, launchChromium, open, sleep, subscribeJobs, waitFor } from "./stack.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
const env = process.env;
const CHESS = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001";
const BUCKET = "unverified-offer-images";
// The largest image the wizards send, as the 16:9 crop of its longest edge.
const LIMITS = JSON.parse(fs.readFileSync(path.join(root, "common/request-limits.json"), "utf8"));
const EDGE = LIMITS.image_max_edge;
const CAPPED = [EDGE, (EDGE * 9) / 16];

let stack;
let s3;
let s3Port;
let base;
let browser;
let jobs;

const listening = (port) =>
  new Promise((r) =>
    net
      .connect(port, "127.0.0.1")
      .on("connect", function () {
        this.destroy();
        r(true);
      })
      .on("error", () => r(false)),
  );

const listingRow = (sql) => stack.query(sql).trim();

// The object store of this test alone, so that it can be stopped.
async function startObjectStore() {
  const args = [
    path.join(root, "tools/node_modules/s3rver/bin/s3rver.js"),
    "-d",
    path.join(stack.dir, "s3"),
    "-a",
    "127.0.0.1",
    "-p",
    String(s3Port),
    "--silent",
  ];
  for (const b of ["offer-images", BUCKET]) args.push("--configure-bucket", b);
  s3 = spawn(process.execPath, args, { stdio: "ignore" });
  await waitFor("the object store", () => listening(s3Port));
}

async function stopObjectStore() {
  const exited = once(s3, "exit");
  s3.kill();
  await exited;
  await waitFor("the object store to stop", async () => !(await listening(s3Port)));
}

before(async () => {
  // Signed in through the stand-in provider: the stand-in signs with the dev key pair, and the
  // provider's script finds it through the publishable key.
  stack = await Stack.start("post_image", root, { devSignIn: true });
  s3Port = await freePort();
  fs.mkdirSync(path.join(stack.dir, "s3"));
  await startObjectStore();

  const config = path.join(stack.dir, "config/app.yml");
  let yaml = fs.readFileSync(config, "utf8");
  for (const [from, to] of [
    [`endpoint: ${env.MEETWISP_S3_ENDPOINT}`, `endpoint: http://127.0.0.1:${s3Port}`],
    // The whole pipeline: every screening step asks the stand-in.
    ["enable_local_dev_mode: true", "enable_local_dev_mode: false"],
  ]) {
    assert.ok(yaml.includes(from), from);
    yaml = yaml.replace(from, to);
  }
  fs.writeFileSync(config, yaml);

  base = await stack.serveUi(env.MEETWISP_SERVER, {
    MEETWISP_WORKER_THREADS: "2",
    SPDLOG_LEVEL: env.SPDLOG_LEVEL ?? "warn",
  });
  jobs = subscribeJobs(stack.natsPort);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  jobs?.close();
  if (s3 && s3.exitCode === null) s3.kill();
  await stack?.stop();
});

// The stand-in's user id for a display name.
const userIdOf = (name) => "user_dev_" + createHash("sha256").update(name).digest("hex").slice(0, 16);

// A browser context that reaches only the UI listener and the stand-in (and the page listener with
// `pages`); signed in through the stand-in provider under `name`, or signed out (the provider then
// signs in as `name` when asked). `phone`: a 360 × 740 touch screen.
async function visitorContext(name, { signedIn = true, pages = false, phone = false } = {}) {
  const context = await browser.newContext(
    phone ? { viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 } : {},
  );
  await context.route(
    (url) =>
      !url.href.startsWith(base) &&
      !url.href.startsWith(env.MEETWISP_STANDIN_URL) &&
      !(pages && url.href.startsWith(stack.pages)),
    (route) => route.abort(),
  );
  await context.addInitScript(
    ([name, signedIn]) => {
      window.__stubClerkName = name;
      if (signedIn) localStorage.setItem("meetwisp-stub-session", name);
    },
    [name, signedIn],
  );
  return context;
}

// A visitor at step 4 with a stored draft (see visitorContext).
async function visitorAtStep4(name, { signedIn = true, pages = false, phone = false } = {}) {
  const context = await visitorContext(name, { signedIn, pages, phone });
  const { page, problems } = await open(context);
  await page.goto(`${base}/en/post.html?step=4`);
  await page.waitForFunction(() => window.__meetwispHydrated === true);
  const accepted = await page.evaluate(async (hobby) => {
    const out = [];
    for (const fields of [
      [["command[Hobby][HobbyId]", hobby]],
      [
        ["command[Describe][title]", "Chess evenings"],
        ["command[Describe][offer]", "Looking for a partner for long games"],
      ],
      [
        ["command[Location][latitude]", "52.52"],
        ["command[Location][longitude]", "13.405"],
      ],
    ]) {
      const r = await fetch("/api/accept5594170419499925623", {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams(fields).toString(),
      });
      out.push(`${r.status} ${await r.text()}`);
    }
    return out;
  }, CHESS);
  assert.deepEqual(accepted, ["200 null", "200 null", "200 null"]);
  // Loaded again, the page shows the draft it is to submit.
  await page.reload();
  await page.waitForFunction(() => window.__meetwispHydrated === true);
  const submitButton = page.locator("button", { hasText: signedIn ? /^Submit$/ : "Sign in and submit" });
  await submitButton.waitFor();
  return { context, page, problems, submitButton };
}

// A visitor signed in under `name` at the htmx wizard's image step, with the stored draft of
// visitorAtStep4.
async function htmxAtImageStep(name) {
  const { context, page: reactive } = await visitorAtStep4(name, { pages: true });
  await reactive.close();
  const { page, problems } = await open(context);
  await page.goto(`${stack.pages}/en/add-offer.html`);
  const next = page.locator('#add-offer-step-content button[type="submit"]:not([disabled])');
  await page.locator("[data-result-row]", { hasText: "Chess" }).waitFor();
  await next.click();
  await page.locator("#title").waitFor();
  await next.click();
  await page.locator("#geo_input").waitFor();
  await next.click();
  await page.locator("#image-upload-input").waitFor();
  await page.locator("#logout button").waitFor();
  return { context, page, problems };
}

// The next call for a fresh token of the stand-in's session service fails (no answer) or is
// refused (the session gives none); the calls after it are answered.
async function nextTokenCall(context, answer) {
  let left = 1;
  await context.route(`${env.MEETWISP_STANDIN_URL}/clerk/session`, (route) => {
    if (route.request().method() !== "POST" || left-- <= 0) return route.fallback();
    if (answer === "fails") return route.abort("connectionreset");
    const origin = route.request().headers().origin;
    return route.fulfill({ status: 401, headers: { "Access-Control-Allow-Origin": origin }, body: "{}" });
  });
}

// How often the provider's session was ended in the page.
const countSignOuts = (page) =>
  page.evaluate(() => {
    window.__signOuts = 0;
    const signOut = window.Clerk.signOut;
    window.Clerk.signOut = function () {
      window.__signOuts++;
      return signOut.apply(this, arguments);
    };
  });

// An image drawn by the browser: a gradient with a marked centre (or with `pixelArt` a board of
// 8-pixel squares in two colours), as PNG or JPEG bytes.
async function drawnImage(page, width, height, type, { pixelArt = false } = {}) {
  const bytes = await page.evaluate(
    async ([width, height, type, pixelArt]) => {
      const canvas = Object.assign(document.createElement("canvas"), { width, height });
      const g = canvas.getContext("2d");
      const grad = g.createLinearGradient(0, 0, width, height);
      grad.addColorStop(0, "#2a6");
      grad.addColorStop(1, pixelArt ? "#2a6" : "#36c");
      g.fillStyle = grad;
      g.fillRect(0, 0, width, height);
      g.fillStyle = "#fc3";
      if (pixelArt)
        for (let y = 0; y < height; y += 8)
          for (let x = (y / 8) % 2 ? 8 : 0; x < width; x += 16) g.fillRect(x, y, 8, 8);
      else g.fillRect(width / 3, height / 3, width / 3, height / 3);
      const blob = await new Promise((r) => canvas.toBlob(r, type, 0.9));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    },
    [width, height, type, pixelArt],
  );
  return Buffer.from(bytes);
}

// A photo of width × height drawn by the page, with a photo's grain (of `grain` opacity in
// 0–255), kept in the page as the JPEG file `window.__photo`; gives its size in bytes.
function drawPhoto(page, width, height, { grain: grainAlpha = 18, quality = 0.85 } = {}) {
  return page.evaluate(
    async ([width, height, grainAlpha, quality]) => {
      const canvas = Object.assign(document.createElement("canvas"), { width, height });
      const g = canvas.getContext("2d");
      const sky = g.createLinearGradient(0, 0, 0, height);
      sky.addColorStop(0, "#6fa8dc");
      sky.addColorStop(1, "#d9b38c");
      g.fillStyle = sky;
      g.fillRect(0, 0, width, height);
      let seed = 7;
      const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
      for (let i = 0; i < 3000; i++) {
        g.fillStyle = `hsla(${Math.floor(rnd() * 360)},${30 + rnd() * 50}%,${25 + rnd() * 50}%,${0.2 + rnd() * 0.6})`;
        g.beginPath();
        g.arc(rnd() * width, rnd() * height, 4 + (rnd() * width) / 40, 0, Math.PI * 2);
        g.fill();
      }
      const tile = Object.assign(document.createElement("canvas"), { width: 509, height: 509 });
      const t = tile.getContext("2d");
      const grain = t.createImageData(509, 509);
      for (let i = 0; i < grain.data.length; i += 4) {
        grain.data[i] = grain.data[i + 1] = grain.data[i + 2] = Math.floor(rnd() * 256);
        grain.data[i + 3] = grainAlpha;
      }
      t.putImageData(grain, 0, 0);
      g.fillStyle = g.createPattern(tile, "repeat");
      g.fillRect(0, 0, width, height);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/jpeg", quality));
      canvas.width = canvas.height = 0;
      window.__photo = new File([blob], "photo.jpg", { type: "image/jpeg" });
      return blob.size;
    },
    [width, height, grainAlpha, quality],
  );
}

// The file input given `window.__photo`, as a visitor's choice.
const choosePhoto = (page) =>
  page.evaluate(() => {
    const input = document.querySelector("input[type=file]");
    const dt = new DataTransfer();
    dt.items.add(window.__photo);
    input.files = dt.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
  });

// From here on the page's image encodes, as { width, height, type, done }, in
// `window.__encodes`; a 1×1 canvas only asks which types the canvas writes. With `ios` the
// canvas is like WebKit's on iOS: no WebP (PNG instead), and past its area of 16,777,216 pixels
// no image and no context.
function watchEncodes(page, { ios = false } = {}) {
  return page.evaluate((ios) => {
    window.__encodes = [];
    const encode = HTMLCanvasElement.prototype.toBlob;
    const context = HTMLCanvasElement.prototype.getContext;
    const tooLarge = (c) => ios && c.width * c.height > 16777216;
    HTMLCanvasElement.prototype.getContext = function (...args) {
      return tooLarge(this) ? null : context.apply(this, args);
    };
    HTMLCanvasElement.prototype.toBlob = function (done, type, quality) {
      const written = ios && type === "image/webp" ? "image/png" : type;
      if (this.width * this.height <= 1) return encode.call(this, done, written, quality);
      const seen = { width: this.width, height: this.height, type: written, done: false };
      window.__encodes.push(seen);
      if (tooLarge(this)) return setTimeout(() => ((seen.done = true), done(null)));
      encode.call(
        this,
        (blob) => {
          seen.done = true;
          done(blob);
        },
        written,
        quality,
      );
    };
  }, ios);
}

const encodes = (page) => page.evaluate(() => window.__encodes);

// The parts the page sent to `submit`: their type and the first bytes.
function watchSubmits(page) {
  const sent = [];
  page.on("request", (r) => {
    if (!r.url().includes("/api/submit5594")) return;
    const body = r.postDataBuffer().toString("latin1");
    sent.push(/Content-Type: (image\/\w+)\r\n\r\n/.exec(body)?.[1]);
  });
  return sent;
}

const percents = (style) =>
  Object.fromEntries([...style.matchAll(/(left|top|width|height): (-?[\d.]+)%/g)].map((m) => [m[1], Number(m[2])]));

async function frameRect(page) {
  return percents(await page.locator("div.border-cyan-400").getAttribute("style"));
}

// Drags from the centre of `locator`, moved by `inset` pixels towards the image's inside, by
// (dx, dy) pixels with the mouse (pointer events). A corner handle is centred on the frame's
// corner, so its centre may lie on the image's edge.
async function drag(page, locator, dx, dy, inset = [0, 0]) {
  const box = await locator.boundingBox();
  const x = box.x + box.width / 2 + inset[0];
  const y = box.y + box.height / 2 + inset[1];
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 3 });
  await page.mouse.move(x + dx, y + dy, { steps: 3 });
  await page.mouse.up();
}

// Width and height of a WebP file (lossy, lossless or extended).
function webpSize(b) {
  assert.equal(b.subarray(0, 4).toString(), "RIFF");
  assert.equal(b.subarray(8, 12).toString(), "WEBP");
  const chunk = b.subarray(12, 16).toString();
  if (chunk === "VP8L") {
    const bits = b.readUInt32LE(21);
    return [(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1];
  }
  if (chunk === "VP8X") return [b.readUIntLE(24, 3) + 1, b.readUIntLE(27, 3) + 1];
  return [b.readUInt16LE(26) & 0x3fff, b.readUInt16LE(28) & 0x3fff];
}

// The browser writes the style's numbers back with six digits.
const near = (a, b) => Math.abs(a - b) < 1e-3 * Math.max(1, Math.abs(b));
const lockedToSixteenNine = (r, ratio) => near(r.height, (r.width * ratio * 9) / 16);

describe("the image step", () => {
  test("a dropped JPEG is cropped, submitted and ends as a listing with its WebP", async () => {
    const name = "Ann Crop";
    const { context, page, problems, submitButton } = await visitorAtStep4(name);
    const jpeg = await drawnImage(page, 1200, 900, "image/jpeg");
    const zone = page.locator("div.border-dashed");

    // Dragged over, the zone changes its look; dropped, the editor opens on the widest 16:9 area.
    const transfer = await page.evaluateHandle(
      (bytes) => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(bytes)], "offer.jpg", { type: "image/jpeg" }));
        return dt;
      },
      [...jpeg],
    );
    await zone.dispatchEvent("dragover", { dataTransfer: transfer });
    await page.locator("p", { hasText: "Drop image here" }).waitFor();
    assert.match(await zone.getAttribute("class"), / border-cyan-500 bg-cyan-50 dark:bg-cyan-950\/30$/);
    await zone.dispatchEvent("drop", { dataTransfer: transfer });
    await page.locator("div.border-cyan-400").waitFor();
    assert.equal(await submitButton.isDisabled(), true);
    assert.deepEqual(await frameRect(page), { left: 0, top: 12.5, width: 100, height: 75 });
    assert.equal(await page.locator("div.cursor-grab div.opacity-50").count(), 1);

    const handles = page.locator("div.-translate-x-1\\/2");
    assert.equal(await handles.count(), 4);
    // Each handle can be grabbed all over, also where it stands over the image's edge: near the
    // middle of each of its sides (its corners are rounded).
    for (let i = 0; i < 4; i++) {
      const b = await handles.nth(i).boundingBox();
      const [x, y] = [b.x + b.width / 2, b.y + b.height / 2];
      const sides = [x - b.width / 2 + 2, y, x + b.width / 2 - 2, y, x, y - b.height / 2 + 2, x, y + b.height / 2 - 2];
      const hit = await page.evaluate(
        (p) =>
          [0, 2, 4, 6].map(
            (i) => document.elementFromPoint(p[i], p[i + 1])?.classList.contains("-translate-x-1/2") ?? false,
          ),
        sides,
      );
      assert.deepEqual(hit, [true, true, true, true], `handle ${i}`);
    }

    // Resizing from the south-east corner keeps the north-west one and the 16:9 lock.
    await drag(page, handles.nth(3), -200, -40, [-3, -3]);
    const resized = await frameRect(page);
    assert.ok(resized.width < 100 && resized.width > 40, JSON.stringify(resized));
    assert.equal(resized.left, 0);
    assert.equal(resized.top, 12.5);
    assert.ok(lockedToSixteenNine(resized, 4 / 3), JSON.stringify(resized));
    // Moving: far to the right and up ends at the image's edges.
    await drag(page, page.locator("div.border-cyan-400"), 2000, -2000);
    const moved = await frameRect(page);
    assert.ok(near(moved.left + moved.width, 100) && moved.top === 0, JSON.stringify(moved));
    assert.equal(moved.width, resized.width);
    await drag(page, page.locator("div.border-cyan-400"), -60, 30);
    const rect = await frameRect(page);
    assert.ok(rect.left > 0 && rect.top > 0 && rect.left + rect.width < 100, JSON.stringify(rect));

    // Applied, the preview shows the crop; adjusted, the editor comes back with the same frame.
    await page.locator("button", { hasText: "Apply crop" }).click();
    await page.locator("span", { hasText: "Crop applied" }).waitFor();
    const preview = percents(await page.locator("img.max-w-none").getAttribute("style"));
    assert.ok(near(preview.width, 10000 / rect.width), JSON.stringify(preview));
    assert.ok(near(preview.left, (-rect.left * 100) / rect.width), JSON.stringify(preview));
    assert.equal(await submitButton.isDisabled(), false);
    await page.locator("button", { hasText: "Adjust crop area" }).click();
    await page.locator("div.border-cyan-400").waitFor();
    assert.deepEqual(await frameRect(page), rect);
    assert.equal(await submitButton.isDisabled(), true);
    await page.locator("button", { hasText: "Apply crop" }).click();

    const before = jobs.seen.length;
    await submitButton.click();
    await page.locator("h1, h2", { hasText: "Post submitted for review" }).waitFor();
    assert.equal(new URL(page.url()).search, "");
    // The confirmation shows what was sent.
    const shown = await page.locator("img[src^='blob:']").evaluate((img) => [img.naturalWidth, img.naturalHeight]);

    const { job, msgId } = await waitFor("the job", () => jobs.seen[before]);
    assert.match(msgId, /^[0-9a-f-]{36}$/);
    assert.equal(job.user_id, userIdOf(name));
    assert.equal(job.image_content_type, "image/webp");
    const row = await waitFor("the listing", () =>
      listingRow(`SELECT offer_image, title, user_id FROM noncommercial_listing WHERE user_id = '${userIdOf(name)}'`),
    );
    assert.equal(row, `${job.image_file_name}|Chess evenings|${userIdOf(name)}`);

    const stored = await fetch(`http://127.0.0.1:${s3Port}/${BUCKET}/${job.image_file_name}`);
    assert.equal(stored.status, 200);
    const [w, h] = webpSize(Buffer.from(await stored.arrayBuffer()));
    assert.ok(Math.abs(w / h - 16 / 9) < 0.01, `${w}×${h}`);
    assert.ok(Math.abs(w - (rect.width / 100) * 1200) <= 1, `${w} for ${rect.width}% of 1200`);
    assert.deepEqual(shown, [w, h]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // The photo is encoded once the crop is applied, not on Submit, at the size a listing needs.
  test("a 12 MP photo goes as a WebP of the largest size sent, made on Apply crop, at most two encodes", async () => {
    const name = "Ola Twelve";
    const { context, page, problems, submitButton } = await visitorAtStep4(name);
    const bytes = await drawPhoto(page, 4000, 3000);
    assert.ok(bytes > 2 * 1024 * 1024 && bytes < 5 * 1024 * 1024, `${bytes}`);
    await watchEncodes(page);
    const sent = watchSubmits(page);
    await choosePhoto(page);
    await page.locator("div.border-cyan-400").waitFor();
    assert.deepEqual(await encodes(page), []);
    await page.locator("button", { hasText: "Apply crop" }).click();
    await waitFor("the encoding to start on Apply crop", async () => (await encodes(page)).length > 0);
    await waitFor("the encoding", async () => (await encodes(page)).every((e) => e.done));
    const made = (await encodes(page)).length;
    // Adjusted and applied again unchanged: the encoding is kept.
    await page.locator("button", { hasText: "Adjust crop area" }).click();
    await page.locator("button", { hasText: "Apply crop" }).click();
    const before = jobs.seen.length;
    await submitButton.click();
    await page.locator("h1", { hasText: "Post submitted for review" }).waitFor();
    const seen = await encodes(page);
    assert.equal(seen.length, made);
    assert.ok(seen.length <= 2, JSON.stringify(seen));
    assert.deepEqual(seen.at(-1), { width: CAPPED[0], height: CAPPED[1], type: "image/webp", done: true });
    assert.deepEqual(sent, ["image/webp"]);
    const { job } = await waitFor("the job", () => jobs.seen[before]);
    const stored = await fetch(`http://127.0.0.1:${s3Port}/${BUCKET}/${job.image_file_name}`);
    assert.deepEqual(webpSize(Buffer.from(await stored.arrayBuffer())), CAPPED);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a 24 MP phone photo of some 12 MB in a canvas like iOS WebKit's goes as a JPEG and ends as a listing", async () => {
    const name = "Ivo Mobile";
    const { context, page, problems, submitButton } = await visitorAtStep4(name);
    // As large a file as a phone writes at this size.
    const bytes = await drawPhoto(page, 6000, 4000, { grain: 45, quality: 0.93 });
    assert.ok(bytes > 10e6 && bytes < 15e6, `${bytes}`);
    await watchEncodes(page, { ios: true });
    const sent = watchSubmits(page);
    await choosePhoto(page);
    await page.locator("div.border-cyan-400").waitFor();
    // The default crop, its full width, is 18.3 million pixels.
    assert.deepEqual(await frameRect(page), { left: 0, top: 7.8125, width: 100, height: 84.375 });
    await page.locator("button", { hasText: "Apply crop" }).click();
    const before = jobs.seen.length;
    await submitButton.click();
    await page.locator("h1", { hasText: "Post submitted for review" }).waitFor();
    const seen = await encodes(page);
    assert.ok(seen.length <= 2, JSON.stringify(seen));
    assert.deepEqual(seen.at(-1), { width: CAPPED[0], height: CAPPED[1], type: "image/jpeg", done: true });
    assert.deepEqual(sent, ["image/jpeg"]);
    const { job } = await waitFor("the job", () => jobs.seen[before]);
    await waitFor("the listing", () =>
      listingRow(`SELECT 1 FROM noncommercial_listing WHERE user_id = '${userIdOf(name)}'`),
    );
    const stored = await fetch(`http://127.0.0.1:${s3Port}/${BUCKET}/${job.image_file_name}`);
    assert.deepEqual(webpSize(Buffer.from(await stored.arrayBuffer())), CAPPED);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a drawing in a canvas without WebP goes as PNG, which ends as a listing whose stored object is WebP", async () => {
    const name = "Ida Png";
    const { context, page, problems, submitButton } = await visitorAtStep4(name);
    // As WebKit's canvas does: PNG for a WebP request.
    await page.evaluate(() => {
      const encode = HTMLCanvasElement.prototype.toBlob;
      HTMLCanvasElement.prototype.toBlob = function (done, type, quality) {
        encode.call(this, done, type === "image/webp" ? "image/png" : type, quality);
      };
    });
    const sent = [];
    page.on("request", (r) => r.url().includes("/api/submit5594") && sent.push(r.postDataBuffer()));
    await page.setInputFiles("input[type=file]", {
      name: "drawing.png",
      mimeType: "image/png",
      buffer: await drawnImage(page, 1200, 675, "image/png", { pixelArt: true }),
    });
    await page.locator("button", { hasText: "Apply crop" }).click();
    const before = jobs.seen.length;
    await submitButton.click();
    await page.locator("h1", { hasText: "Post submitted for review" }).waitFor();
    assert.equal(sent.length, 1);
    assert.match(
      sent[0].toString("latin1"),
      /Content-Disposition: form-data; name="image"; filename="image\.png"\r\nContent-Type: image\/png\r\n\r\n\x89PNG/,
    );
    const { job } = await waitFor("the job", () => jobs.seen[before]);
    await waitFor("the listing", () =>
      listingRow(`SELECT 1 FROM noncommercial_listing WHERE user_id = '${userIdOf(name)}'`),
    );
    const stored = await fetch(`http://127.0.0.1:${s3Port}/${BUCKET}/${job.image_file_name}`);
    assert.equal(stored.status, 200);
    const [w, h] = webpSize(Buffer.from(await stored.arrayBuffer()));
    assert.deepEqual([w, h], [1200, 675]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a PNG submit fails while the object store is down and goes through once it is back", async () => {
    const { context, page, problems, submitButton } = await visitorAtStep4("Ben Retry");
    const png = await drawnImage(page, 640, 640, "image/png");
    await page.setInputFiles("input[type=file]", { name: "square.png", mimeType: "image/png", buffer: png });
    await page.locator("div.border-cyan-400").waitFor();
    assert.deepEqual(await frameRect(page), { left: 0, top: 21.875, width: 100, height: 56.25 });
    await page.locator("button", { hasText: "Apply crop" }).click();

    await stopObjectStore();
    try {
      await submitButton.click();
      const box = page.locator("div.border-rose-200");
      await box.waitFor();
      assert.equal(await box.innerText(), "Something went wrong. Please try again in a moment.");
      assert.equal(await submitButton.isDisabled(), false);
    } finally {
      await startObjectStore();
    }
    const before = jobs.seen.length;
    await submitButton.click();
    await page.locator("h1, h2", { hasText: "Post submitted for review" }).waitFor();
    const { job } = await waitFor("the job", () => jobs.seen[before]);
    const stored = await fetch(`http://127.0.0.1:${s3Port}/${BUCKET}/${job.image_file_name}`);
    assert.deepEqual(webpSize(Buffer.from(await stored.arrayBuffer())), [640, 360]);
    // The failed call's own line is the browser's report of the 500 answer.
    assert.deepEqual(
      problems.filter((p) => !p.includes("status of 500")),
      [],
    );
    assert.equal(problems.length, 1);
    await context.close();
  });

  test("without an image the draft is submitted at once", async () => {
    const name = "Cy Plain";
    const { context, page, problems, submitButton } = await visitorAtStep4(name);
    const before = jobs.seen.length;
    // While the submit runs, Previous is disabled too.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/api/submit_without_image*", async (route) => {
      await held;
      await route.continue();
    });
    await submitButton.click();
    await page.locator("main button.px-8[disabled]", { hasText: "Submitting" }).waitFor();
    assert.equal(await page.locator("main button.px-6", { hasText: "Previous" }).isDisabled(), true);
    release();
    await page.locator("h1, h2", { hasText: "Post submitted for review" }).waitFor();
    const { job } = await waitFor("the job", () => jobs.seen[before]);
    assert.equal(job.user_id, userIdOf(name));
    assert.equal(job.image_file_name, null);
    assert.equal(await page.locator("img[src^='blob:']").count(), 0);
    await waitFor("the listing", () =>
      listingRow(`SELECT 1 FROM noncommercial_listing WHERE user_id = '${userIdOf(name)}'`),
    );
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the confirmation's buttons lead to the search, a new wizard and the profile; so does the navigation's Post", async () => {
    for (const [button, target, name] of [
      ["Go to search", "/en/", "Ed One"],
      ["Create another post", "/en/post.html", "Ed Two"],
      ["My profile", "/en/profile.html", "Ed Three"],
      ["Post", "/en/post.html", "Ed Four"],
    ]) {
      const { context, page, problems, submitButton } = await visitorAtStep4(name);
      await submitButton.click();
      await page.locator("h1", { hasText: "Post submitted for review" }).waitFor();
      if (button === "Post") await page.locator("nav.space-x-8 a[href='/en/post.html']").first().click();
      else await page.locator("main button", { hasText: button }).click();
      await page.waitForFunction((t) => location.pathname + location.search === t, target);
      if (target === "/en/post.html") {
        await page.locator("main h1", { hasText: "Add post to meetwisp in your area" }).waitFor();
        assert.equal(await page.locator("main div.mt-5.flex > div.bg-cyan-500").count(), 1);
        assert.equal(await page.locator("main div.md\\:sticky").innerHTML(), "");
        assert.equal(await page.locator("h1", { hasText: "Post submitted for review" }).count(), 0);
      }
      assert.deepEqual(problems, [], button);
      await context.close();
    }
  });

  test("on a desktop the confirmation's three buttons keep one line and one height, in every language", async () => {
    for (const lang of ["en", "es", "pt", "ru", "uk"]) {
      const { context, page, problems } = await visitorAtStep4(`Lia ${lang}`);
      assert.equal(page.viewportSize().width, 1280);
      await page.goto(`${base}/${lang}/post.html?step=4`);
      await page.waitForFunction(() => window.__meetwispHydrated === true);
      await page.locator("main button.px-8:not([disabled])").click();
      await page.locator("main button.bg-cyan-500").waitFor();
      const buttons = await page.$$eval("main div.sm\\:flex-row > button", (all) =>
        all.map((b) => {
          const label = [...b.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
          const range = document.createRange();
          range.selectNodeContents(label);
          const box = b.getBoundingClientRect();
          return { text: label.textContent, lines: range.getClientRects().length, top: box.top, height: box.height };
        }),
      );
      assert.equal(buttons.length, 3, lang);
      for (const b of buttons) assert.equal(b.lines, 1, `${lang}: ${b.text}`);
      assert.equal(new Set(buttons.map((b) => b.top)).size, 1, `${lang}: one row`);
      assert.equal(new Set(buttons.map((b) => b.height)).size, 1, `${lang}: ${JSON.stringify(buttons)}`);
      assert.deepEqual(problems, []);
      await context.close();
    }
  });

  // The button says what it does: a sign-in it started goes on to the submit, once. A sign-in
  // from the header does not submit.
  for (const via of ["the step's button", "the header's login"])
    test(`signed out with a photo applied, signing in from ${via} ${via === "the header's login" ? "submits nothing" : "submits once"}`, async () => {
      const name = `Di ${via === "the header's login" ? "Header" : "Later"}`;
      const { context, page, problems, submitButton } = await visitorAtStep4(name, { signedIn: false });
      const jpeg = await drawnImage(page, 1200, 900, "image/jpeg");
      await page.setInputFiles("input[type=file]", { name: "offer.jpg", mimeType: "image/jpeg", buffer: jpeg });
      await page.locator("button", { hasText: "Apply crop" }).click();
      await page.locator("span", { hasText: "Crop applied" }).waitFor();
      const submits = watchSubmits(page);
      const published = () => jobs.seen.filter((j) => j.job.user_id === userIdOf(name)).length;
      if (via === "the header's login") {
        await page
          .locator("button", { hasText: /^login$/i })
          .first()
          .click();
        await page.locator("button", { hasText: /^Submit$/ }).waitFor();
        await sleep(300);
        assert.deepEqual(submits, []);
        assert.equal(await page.locator("h1, h2", { hasText: "Post submitted for review" }).count(), 0);
      } else {
        await submitButton.click();
        await page.locator("h1, h2", { hasText: "Post submitted for review" }).waitFor();
        await waitFor("the job", () => published() > 0);
        assert.deepEqual(submits, ["image/webp"]);
        assert.equal(published(), 1);
      }
      assert.deepEqual(problems, []);
      await context.close();
    });

  // The token cookie the server gets no longer does at Submit (gone, as when the sign-in timed out
  // or ended in another tab, expired, or broken) while the provider keeps its session: the step
  // shows the visitor signed out, and signing in again, from the step or the header, submits once.
  for (const { cookie, via } of [
    { cookie: "removed", via: "the step's button" },
    { cookie: "expired", via: "the header's login" },
    { cookie: "garbage", via: "the step's button" },
  ])
    test(`with the token ${cookie} at Submit, signing in from ${via} submits once with the photo and crop`, async () => {
      const name = `Eve ${cookie}`;
      const { context, page, problems, submitButton } = await visitorAtStep4(name);
      const jpeg = await drawnImage(page, 1200, 900, "image/jpeg");
      await page.setInputFiles("input[type=file]", { name: "offer.jpg", mimeType: "image/jpeg", buffer: jpeg });
      await page.locator("div.border-cyan-400").waitFor();
      await drag(page, page.locator("div.border-cyan-400"), -2000, -2000);
      await page.locator("button", { hasText: "Apply crop" }).click();
      await page.locator("span", { hasText: "Crop applied" }).waitFor();
      const crop = () => page.locator("img.max-w-none").getAttribute("style");
      const applied = await crop();
      const token = { expired: stack.sessionToken(userIdOf(name), -600), garbage: "garbage" }[cookie];
      if (token) await context.addCookies([{ name: "__session", value: token, url: base }]);
      else await context.clearCookies({ name: "__session" });
      const submits = watchSubmits(page);

      await submitButton.click();
      await page.getByText("Sign in to submit your post.").waitFor();
      const again = page.locator("button", { hasText: "Sign in and submit" });
      await again.waitFor();
      const login = page.locator("button", { hasText: /^login$/i }).first();
      await login.waitFor();
      assert.equal(await crop(), applied);
      await (via === "the header's login" ? login : again).click();
      await page.locator("h1, h2", { hasText: "Post submitted for review" }).waitFor();

      assert.deepEqual(submits, ["image/webp", "image/webp"]);
      const job = await waitFor("the job", () => jobs.seen.find((j) => j.job.user_id === userIdOf(name))?.job);
      const rows = await waitFor("the listing", () =>
        listingRow(`SELECT offer_image FROM noncommercial_listing WHERE user_id = '${userIdOf(name)}'`),
      );
      assert.equal(rows, job.image_file_name);
      assert.equal(jobs.seen.filter((j) => j.job.user_id === userIdOf(name)).length, 1);
      const stored = await fetch(`http://127.0.0.1:${s3Port}/${BUCKET}/${job.image_file_name}`);
      assert.equal(stored.status, 200);
      const [w, h] = webpSize(Buffer.from(await stored.arrayBuffer()));
      assert.ok(Math.abs(w / h - 16 / 9) < 0.01, `${w}×${h}`);
      assert.deepEqual(
        problems.filter((p) => !/status of (401|403|500)/.test(p)),
        [],
      );
      await context.close();
    });

  // The same on the htmx wizard: publish answers 403 for a token cookie that is gone or garbage
  // (as a broken one reads); signing in again from the form's button or the header's posts the
  // form once, with the chosen photo and its crop.
  for (const { cookie, via } of [
    { cookie: "removed", via: "login and publish" },
    { cookie: "garbage", via: "the header's login" },
  ])
    test(`htmx: with the token ${cookie}, signing in from ${via} publishes once, photo and crop kept`, async () => {
      const name = `Hal ${cookie}`;
      const { context, page, problems } = await htmxAtImageStep(name);
      const jpeg = await drawnImage(page, 1200, 900, "image/jpeg");
      await page.setInputFiles("#image-upload-input", { name: "offer.jpg", mimeType: "image/jpeg", buffer: jpeg });
      await page.waitForFunction(() => Number(document.querySelector('input[name="crop_width"]').value) > 0);
      const form = () =>
        page.evaluate(() => [
          ...["crop_x", "crop_y", "crop_width", "crop_height"].map(
            (n) => document.querySelector(`input[name="${n}"]`).value,
          ),
          document.querySelector("#image-upload-input").files[0]?.name,
        ]);
      const chosen = await form();
      if (cookie === "removed") await context.clearCookies({ name: "__session" });
      else await context.addCookies([{ name: "__session", value: "garbage", url: stack.pages }]);
      const statuses = [];
      page.on("response", (r) => r.url().endsWith("step=step4") && statuses.push(r.status()));

      const content = page.locator("#add-offer-step-content");
      const publish = content.locator('button[type="submit"]');
      await publish.click();
      await content
        .locator('[role="alert"]', { hasText: "your sign-in has expired: sign in again to publish" })
        .waitFor();
      await page.locator("#login button").waitFor();
      assert.equal(await publish.locator("span:visible").textContent(), "login and publish");
      assert.deepEqual(await form(), chosen);
      await (via === "login and publish" ? publish : page.locator("#login button")).click();
      await page.locator(".offer-processing-complete").waitFor();

      assert.deepEqual(statuses, [403, 200]);
      const job = await waitFor("the job", () => jobs.seen.find((j) => j.job.user_id === userIdOf(name))?.job);
      const rows = await waitFor("the listing", () =>
        listingRow(`SELECT offer_image FROM noncommercial_listing WHERE user_id = '${userIdOf(name)}'`),
      );
      assert.equal(rows, job.image_file_name);
      assert.equal(jobs.seen.filter((j) => j.job.user_id === userIdOf(name)).length, 1);
      // The refusal itself, and the step's placeholder picture, which this context keeps off the net.
      assert.deepEqual(
        problems.filter((p) => !/(status of|Status Error Code) 403|placehold\.co/.test(p)),
        [],
      );
      await context.close();
    });

  // Signing in again asks the provider for a fresh token. A call that fails (a network blip)
  // keeps the provider's session, says to try again and sends nothing; the next try submits once.
  // A session that gives no token is ended and the sign-in opened, which submits once.
  for (const answer of ["fails", "is refused"])
    test(`when the fresh token's call ${answer} at signing in again, one submit follows`, async () => {
      const name = `Ida ${answer}`;
      const { context, page, problems, submitButton } = await visitorAtStep4(name);
      await context.clearCookies({ name: "__session" });
      const published = () => jobs.seen.filter((j) => j.job.user_id === userIdOf(name)).length;
      await submitButton.click();
      const again = page.locator("button", { hasText: "Sign in and submit" });
      await again.waitFor();
      await countSignOuts(page);
      await nextTokenCall(context, answer);
      await again.click();
      if (answer === "fails") {
        await page.getByText("Your sign-in could not be checked just now. Please try again.").waitFor();
        assert.equal(await page.evaluate(() => localStorage.getItem("meetwisp-stub-session")), name);
        assert.equal(published(), 0);
        // While the new try runs, neither the old sentence nor the one before it stays.
        let release;
        const held = new Promise((r) => (release = r));
        let asked;
        const arrived = new Promise((r) => (asked = r));
        await context.route(`${env.MEETWISP_STANDIN_URL}/clerk/session`, async (route) => {
          if (route.request().method() !== "POST") return route.fallback();
          asked();
          await held;
          return route.fallback();
        });
        await again.click();
        await arrived;
        const shown = await page.locator("main").innerText();
        release();
        for (const sentence of ["Sign in to submit your post.", "Your sign-in could not be checked just now."])
          assert.ok(!shown.includes(sentence), `${sentence} in ${shown}`);
      }
      await page.locator("h1, h2", { hasText: "Post submitted for review" }).waitFor();
      assert.equal(await page.evaluate(() => window.__signOuts), answer === "fails" ? 0 : 1);
      await waitFor("the job", () => published() > 0);
      assert.equal(published(), 1);
      assert.deepEqual(
        problems.filter(
          (p) => !/status of (401|403|500)|ERR_CONNECTION_RESET|warning: TypeError: Failed to fetch/.test(p),
        ),
        [],
      );
      await context.close();
    });

  // The same on the htmx wizard, signing in again from "login and publish".
  for (const answer of ["fails", "is refused"])
    test(`htmx: when the fresh token's call ${answer} at signing in again, one publish follows`, async () => {
      const name = `Jo ${answer}`;
      const { context, page, problems } = await htmxAtImageStep(name);
      await context.clearCookies({ name: "__session" });
      const statuses = [];
      page.on("response", (r) => r.url().endsWith("step=step4") && statuses.push(r.status()));
      const content = page.locator("#add-offer-step-content");
      const publish = content.locator('button[type="submit"]');
      await publish.click();
      await page.locator("#login button").waitFor();
      await countSignOuts(page);
      await nextTokenCall(context, answer);
      await publish.click();
      if (answer === "fails") {
        await content
          .locator('[role="alert"]', { hasText: "Your sign-in could not be checked just now. Please try again." })
          .waitFor();
        assert.equal(await page.evaluate(() => localStorage.getItem("meetwisp-stub-session")), name);
        assert.deepEqual(statuses, [403]);
        await publish.click();
      }
      await page.locator(".offer-processing-complete").waitFor();
      assert.equal(await page.evaluate(() => window.__signOuts), answer === "fails" ? 0 : 1);
      assert.deepEqual(statuses, [403, 200]);
      await waitFor("the job", () => jobs.seen.find((j) => j.job.user_id === userIdOf(name)));
      assert.equal(jobs.seen.filter((j) => j.job.user_id === userIdOf(name)).length, 1);
      assert.deepEqual(
        problems.filter(
          (p) =>
            !/(status of|Status Error Code) (401|403)|placehold\.co|ERR_CONNECTION_RESET|warning: TypeError: Failed to fetch/.test(
              p,
            ),
        ),
        [],
      );
      await context.close();
    });

  // Stored texts are HTML-cleaned ("&" as "&amp;"); every view shows them as typed, and no text
  // stored with markup (an admin's insert, say) turns into markup.
  test("texts with &, quotes and < show as typed in both wizards and end as a listing", async () => {
    const [ROCK, ROCKABILLY, ROCKETRY] = [
      "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f3401",
      "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f3402",
      "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f3403",
    ];
    stack.query(`INSERT INTO hobby (id) VALUES ('${ROCK}'), ('${ROCKABILLY}'), ('${ROCKETRY}');
      INSERT INTO hobby_translation (hobby_id, language_code, name, usage_count) VALUES
        ('${ROCK}', 'en', 'Rock &amp; roll', 0), ('${ROCKABILLY}', 'en', 'Rockabilly & swing', 0),
        ('${ROCKETRY}', 'en', 'Rocketry <img src=x onerror="window.__hit=1">', 0)`);
    const title = `Tom & Jerry's "club"`;
    const offer = "<3 Rock & roll on weekends & evenings <img src=x onerror=window.__hit=1>";
    const name = "Fay Amp";
    const context = await visitorContext(name, { pages: true });
    const { page, problems } = await open(context);
    page.on("dialog", (d) => {
      problems.push(`dialog: ${d.message()}`);
      void d.dismiss();
    });
    const summary = () =>
      page.$$eval("main div.md\\:sticky div.flex.items-start", (rows) =>
        rows.map((r) => [...r.querySelectorAll("p")].map((p) => p.textContent)),
      );

    // The reactive hobby search shows each name once as typed, also one that was never cleaned.
    await page.goto(`${base}/en/post.html`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    await page.getByPlaceholder("Type to search hobbies...").pressSequentially("Rock");
    const results = page.locator("main div.flex-wrap button");
    await results.nth(2).waitFor();
    assert.deepEqual((await results.allTextContents()).sort(), [
      "Rock & roll",
      "Rockabilly & swing",
      'Rocketry <img src=x onerror="window.__hit=1">',
    ]);
    await results.filter({ hasText: "Rock & roll" }).click();
    await page.locator("main button.px-8:not([disabled])").click();
    await page.locator("#post-title").waitFor();
    await page.fill("#post-title", title);
    await page.fill("#post-description", offer);
    await page.locator("main button.px-8:not([disabled])").click();
    await page.waitForFunction(() => new URL(location.href).searchParams.get("step") === "3");
    // From Next on, the page shows the texts as stored, as the listing and the confirmation will:
    // the cleaner dropped the handler.
    const shownOffer = '<3 Rock & roll on weekends & evenings <img src="x">';
    await page.waitForFunction(
      (shown) =>
        document.querySelector("main div.md\\:sticky div.flex.items-start:nth-child(3) p.text-sm")?.textContent ===
        shown,
      shownOffer,
    );
    const stored = await page.evaluate(async () => {
      const call = (path, body) =>
        fetch(path, { method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" }, body }).then(
          (r) => r.json(),
        );
      await call(
        "/api/accept5594170419499925623",
        "command[Location][latitude]=52.52&command[Location][longitude]=13.405",
      );
      return call("/api/get_add_offer_session5594170419499925623", "");
    });
    // The draft keeps the cleaned form.
    assert.equal(stored.describe.title, 'Tom &amp; Jerry\'s "club"');
    assert.ok(stored.describe.offer.startsWith("&lt;3 Rock &amp; roll"), stored.describe.offer);

    // After a reload the summary shows the texts as typed (the cleaner dropped the handler).
    await page.goto(`${base}/en/post.html?step=4`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    await page.waitForFunction(
      () =>
        document.querySelector("main div.md\\:sticky div.flex.items-start:nth-child(4) p.text-sm")?.textContent ===
        "Berlin, Germany",
    );
    assert.deepEqual(await summary(), [
      ["Hobby", "Rock & roll"],
      ["Title", title],
      ["Description", shownOffer],
      ["Location", "Berlin, Germany"],
    ]);

    // The htmx wizard: the hobby search fragment escapes each name once, and step 2 starts from
    // the stored texts as typed.
    const fragment = await (
      await fetch(`${stack.pages}/en/search-hobby.html`, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: "search=Rock",
      })
    ).text();
    for (const shown of [
      ">Rock &amp; roll</span>",
      ">Rockabilly &amp; swing</span>",
      ">Rocketry &lt;img src=x onerror=&quot;window.__hit=1&quot;&gt;</span>",
    ])
      assert.ok(fragment.includes(shown), `${shown} in ${fragment}`);
    assert.ok(!fragment.includes("&amp;amp;"), fragment);
    const htmx = await context.newPage();
    await htmx.goto(`${stack.pages}/en/add-offer.html`);
    await htmx.locator("[data-result-row]", { hasText: "Rock & roll" }).waitFor();
    await htmx.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await htmx.locator("#title").waitFor();
    assert.equal(await htmx.inputValue("#title"), title);
    assert.equal(await htmx.inputValue("#offer"), shownOffer);
    await htmx.close();

    // The confirmation shows them as typed; the listing keeps the cleaned form.
    await page.locator("button", { hasText: /^Submit$/ }).click();
    await page.locator("h1", { hasText: "Post submitted for review" }).waitFor();
    assert.equal(await page.locator("main span.font-medium.text-teal-600").textContent(), "Rock & roll");
    assert.equal(await page.locator("main h2").textContent(), title);
    assert.equal(await page.locator("main h2 + p").textContent(), shownOffer);
    const row = await waitFor("the listing", () =>
      listingRow(`SELECT title FROM noncommercial_listing WHERE user_id = '${userIdOf(name)}'`),
    );
    assert.equal(row, 'Tom &amp; Jerry\'s "club"');
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.equal(await page.locator("main img").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // The server's refusals reach the visitor as sentences of the page's language, with the way on.
  test("refusals read as sentences in English and Ukrainian, with their way on", async () => {
    const line = (lang, key, args = {}) => {
      const text = fs.readFileSync(path.join(root, "locales", lang, "interface.ftl"), "utf8");
      const found = text.split("\n").find((l) => l.startsWith(`${key} =`));
      assert.ok(found, `${lang}: ${key}`);
      return found
        .slice(key.length + 2)
        .trim()
        .replace(/\{ \$(\w+) \}/g, (_, name) => `\u2068${args[name]}\u2069`);
    };
    for (const lang of ["en", "uk"]) {
      const { context, page, problems } = await visitorAtStep4(`Gil ${lang}`);
      const box = page.locator("main div.border-rose-200");
      const submitButton = page.locator("main button.px-8");
      const refusedWith = async (key, args) => {
        await box.waitFor();
        assert.equal(
          await box.evaluate((b) =>
            [...b.childNodes]
              .filter((n) => n.nodeType === Node.TEXT_NODE)
              .map((n) => n.textContent)
              .join(""),
          ),
          line(lang, key, args),
        );
      };
      await page.goto(`${base}/${lang}/post.html?step=4`);
      await page.waitForFunction(() => window.__meetwispHydrated === true);

      // An image the server refuses (here not 16:9): choose another one, which clears it.
      const png = await drawnImage(page, 320, 180, "image/png");
      await page.evaluate(() => {
        const encode = HTMLCanvasElement.prototype.toBlob;
        HTMLCanvasElement.prototype.toBlob = function (done, type, quality) {
          const square = Object.assign(document.createElement("canvas"), { width: 32, height: 32 });
          square.getContext("2d").drawImage(this, 0, 0, 32, 32);
          encode.call(square, done, type, quality);
        };
      });
      await page.setInputFiles("input[type=file]", { name: "a.png", mimeType: "image/png", buffer: png });
      await page.getByRole("button", { name: line(lang, "image-step-remove-image") }).waitFor();
      await page.locator("main button.bg-teal-500").click();
      await submitButton.click();
      await refusedWith("error-image-unsupported");
      await box.locator("button", { hasText: line(lang, "error-choose-another-image") }).click();
      await page.locator("div.border-dashed").waitFor();
      assert.equal(await box.count(), 0);

      // A new draft with its hobby only: the way on is step 2.
      await context.addCookies([{ name: "aos", value: randomUUID(), url: base }]);
      await page.evaluate(async () => {
        const r = await fetch("/api/accept5594170419499925623", {
          method: "POST",
          headers: { "Content-Type": "application/x-www-form-urlencoded" },
          body: "command[Hobby][HobbyId]=0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001",
        });
        if (!r.ok) throw new Error(await r.text());
      });
      await page.reload();
      await page.waitForFunction(() => window.__meetwispHydrated === true);
      await submitButton.click();
      await refusedWith("error-draft-incomplete");
      await box.locator("button", { hasText: line(lang, "error-go-to-step", { step: 2 }) }).click();
      await page.waitForFunction(() => new URL(location.href).searchParams.get("step") === "2");

      // An expired draft: back to step 1, from step 2 and from the submit.
      await context.addCookies([{ name: "aos", value: randomUUID(), url: base }]);
      await page.fill("#post-title", "Chess evenings");
      await page.fill("#post-description", "Looking for a partner for long games");
      await page.locator("main button.px-8:not([disabled])").click();
      await refusedWith("error-draft-missing");
      await page.goto(`${base}/${lang}/post.html?step=4`);
      await page.waitForFunction(() => window.__meetwispHydrated === true);
      await submitButton.click();
      await refusedWith("error-draft-missing");
      await box.locator("button", { hasText: line(lang, "error-go-to-step", { step: 1 }) }).click();
      await page.waitForFunction(() => new URL(location.href).searchParams.get("step") === "1");

      // A hobby search that cannot run says so, and offers no own hobby.
      await page.route("**/api/search_hobbies*", (route) => route.abort());
      await page.getByPlaceholder(line(lang, "hobby-step-search-placeholder")).pressSequentially("Ch");
      await page.locator("main p.text-rose-500", { hasText: line(lang, "error-hobby-search-failed") }).waitFor();
      assert.equal(await page.locator("main button", { hasText: line(lang, "hobby-step-add-your-own") }).count(), 0);
      assert.deepEqual(
        problems.filter((p) => !/status of 500|accept_describe failed|net::ERR_FAILED|Failed to fetch/.test(p)),
        [],
      );
      await context.close();
    }
  });

  test("without the provider's script, signing in says it is unavailable", async () => {
    const context = await browser.newContext();
    await context.route(/clerk\.browser\.js$/, (route) => route.abort());
    const { page } = await open(context);
    await page.goto(`${base}/en/post.html?step=4`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    const box = page.locator("main div.border-rose-200", {
      hasText: "Sign-in is unavailable right now. Please try again later.",
    });
    await box.waitFor({ timeout: 30000 });
    await page.goto(`${base}/en/auth-clerk.html`);
    await page
      .locator("#place p", { hasText: "Sign-in is unavailable right now. Please try again later." })
      .waitFor({ timeout: 30000 });
    await context.close();
  });

  test("a visitor without a mouse walks the four steps to a listing", async () => {
    const name = "Hal Keys";
    const context = await visitorContext(name);
    const { page, problems } = await open(context);
    // Caught from the start: a listener added just before a key press can miss the chooser it opens.
    let chooser;
    page.once("filechooser", (c) => (chooser = c));
    const keys = page.keyboard;
    // Tab until the element is focused.
    const tabTo = async (locator) => {
      await locator.waitFor();
      for (let i = 0; i < 60; i++) {
        if (await locator.evaluate((el) => el === document.activeElement).catch(() => false)) return;
        await keys.press("Tab");
      }
      throw new Error(`Tab never reached ${locator}`);
    };
    const next = page.locator("main button.px-8:not([disabled])");
    const headingFocused = (title) =>
      page
        .waitForFunction(
          (title) => document.activeElement?.matches("main h1") && document.activeElement.textContent.trim() === title,
          title,
          { timeout: 10000 },
        )
        .catch(async () =>
          assert.fail(
            `focus on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}, not on "${title}"`,
          ),
        );
    await page.goto(`${base}/en/post.html`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    await page.locator("main button.px-8", { hasText: "Next" }).waitFor();

    await tabTo(page.getByPlaceholder("Type to search hobbies..."));
    await keys.type("Ch");
    const chess = page.locator("main div.flex-wrap button", { hasText: "Chess" });
    await chess.waitFor();
    // ArrowDown goes from the field into the results and along them.
    const focused = () =>
      page.evaluate(
        () => document.activeElement.closest("div.flex-wrap") !== null && document.activeElement.textContent,
      );
    await keys.press("ArrowDown");
    assert.ok(await focused(), "a result has the focus");
    for (let i = 0; (await focused()) !== "Chess" && i < 10; i++) await keys.press("ArrowDown");
    assert.equal(await focused(), "Chess");
    await keys.press("Enter");
    await tabTo(next);
    await keys.press("Enter");
    await page.locator("#post-title").waitFor();
    // Each new step's heading takes the focus, so that a screen reader says where the visitor is.
    await headingFocused("Describe your post");

    await tabTo(page.locator("#post-title"));
    await keys.type("Chess evenings");
    await keys.press("Tab");
    await keys.type("Looking for a partner for long games");
    await tabTo(next);
    await keys.press("Enter");
    await headingFocused("Set the location");

    // The address search: Tab onto a result keeps the list open; arrow keys move along it.
    const input = page.getByPlaceholder("Enter address");
    await tabTo(input);
    await keys.type("Portugal");
    const results = page.locator("main div.z-30 button");
    await results.nth(2).waitFor();
    // Escape closes the list and gives the focus back to the field; typing opens it again.
    await keys.press("ArrowDown");
    await keys.press("Escape");
    assert.equal(await page.locator("main div.z-30").count(), 0);
    assert.equal(await input.evaluate((el) => el === document.activeElement), true);
    await keys.press("Backspace");
    await keys.type("l");
    await results.nth(2).waitFor();
    await keys.press("Tab");
    await sleep(400);
    assert.equal(await results.count(), 3);
    await keys.press("ArrowDown");
    const chosen = await page.evaluate(() => document.activeElement.textContent);
    await keys.press("Space");
    assert.equal(await input.inputValue(), chosen);
    assert.equal(await page.locator("main div.z-30").count(), 0);
    await tabTo(next);
    await keys.press("Enter");
    await page.waitForFunction(() => new URL(location.href).searchParams.get("step") === "4");
    await headingFocused("Add an image");

    // The drop zone opens the file chooser on Enter; the crop is applied with Space.
    const zone = page.locator("main div.border-dashed");
    await tabTo(zone);
    await keys.press("Enter");
    await (
      await waitFor("the file chooser", () => chooser)
    ).setFiles({ name: "keys.jpg", mimeType: "image/jpeg", buffer: await drawnImage(page, 800, 600, "image/jpeg") });
    // The frame: Shift with the arrows resizes it about its centre, the arrows move it, inside
    // the image; from {0, 12.5, 100, 75} ten steps smaller, two right, one down and one left
    // (at the edge, none).
    const frame = page.locator("main div.border-cyan-400");
    await tabTo(frame);
    for (let i = 0; i < 10; i++) await keys.press("Shift+ArrowLeft");
    for (const key of ["ArrowRight", "ArrowRight", "ArrowDown"]) await keys.press(key);
    const moved = await frameRect(page);
    for (const [k, v] of Object.entries({ left: 14, top: 22, width: 80, height: 60 }))
      assert.ok(near(moved[k], v), JSON.stringify(moved));
    for (let i = 0; i < 10; i++) await keys.press("ArrowLeft");
    assert.equal((await frameRect(page)).left, 0);
    assert.equal(await page.getByRole("button", { name: "Remove image" }).count(), 1);
    const apply = page.locator("main button", { hasText: "Apply crop" });
    await tabTo(apply);
    await keys.press("Space");
    await page.locator("span", { hasText: "Crop applied" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Remove image" }).count(), 1);
    const before = jobs.seen.length;
    await tabTo(page.locator("main button.px-8", { hasText: /^Submit$/ }));
    await keys.press("Enter");
    await page.locator("h1", { hasText: "Post submitted for review" }).waitFor();
    const row = await waitFor("the listing", () =>
      listingRow(`SELECT title FROM noncommercial_listing WHERE user_id = '${userIdOf(name)}'`),
    );
    assert.equal(row, "Chess evenings");
    const { job } = await waitFor("the job", () => jobs.seen[before]);
    const stored = await fetch(`http://127.0.0.1:${s3Port}/${BUCKET}/${job.image_file_name}`);
    assert.deepEqual(webpSize(Buffer.from(await stored.arrayBuffer())), [640, 360]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the crop hint names the arrow keys where there is a fine pointer, and only the drag on a touch phone", async () => {
    for (const [device, phone, keys] of [
      ["desktop", false, true],
      ["touch phone", true, false],
    ]) {
      const { context, page, problems } = await visitorAtStep4(`Tia ${device}`, { phone });
      await page.setInputFiles("input[type=file]", {
        name: "hint.png",
        mimeType: "image/png",
        buffer: await drawnImage(page, 800, 450, "image/png"),
      });
      const frame = page.locator("main div.border-cyan-400");
      await frame.waitFor();
      const hint = page.locator("main p", { hasText: "Drag to move, corners to resize" });
      assert.equal((await hint.innerText()).includes("Arrow keys move the area"), keys, device);
      assert.equal((await frame.getAttribute("aria-describedby")) !== null, keys, device);
      assert.deepEqual(problems, []);
      await context.close();
    }
  });

  test("the crop editor fits a long screenshot and a strip in the window, on a desktop and a phone", async () => {
    const { context, page, problems } = await visitorAtStep4("Lea Long");
    const unfit = [];
    for (const viewport of [
      { width: 1280, height: 800 },
      { width: 360, height: 740 },
    ]) {
      await page.setViewportSize(viewport);
      for (const [width, height] of [
        [1080, 5000],
        [60, 3000],
      ]) {
        await page.setInputFiles("input[type=file]", {
          name: `long-${width}.png`,
          mimeType: "image/png",
          buffer: await drawnImage(page, width, height, "image/png"),
        });
        await page.locator("div.border-cyan-400").waitFor();
        // In view means where the visitor can reach it: inside the window and not under a bar.
        for (const control of [
          page.locator("div.border-cyan-400"),
          page.locator("button", { hasText: "Apply crop" }),
        ]) {
          const reached = await control.evaluate((e) => {
            const box = e.getBoundingClientRect();
            const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
            return e.contains(hit) || e.parentElement.contains(hit);
          });
          if (!reached)
            unfit.push(
              `${viewport.width}: ${width}×${height}: ${await control.evaluate((e) => e.outerHTML.slice(0, 60))}`,
            );
        }
        await page.locator('button[aria-label="Remove image"]').click();
        await page.locator("div.border-dashed").waitFor();
      }
    }
    assert.deepEqual(unfit, []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the confirmation shows the whole of the chosen crop, on a phone and on a desktop", async () => {
    const { context, page, problems, submitButton } = await visitorAtStep4("Cai Whole");
    await page.setViewportSize({ width: 360, height: 740 });
    await page.setInputFiles("input[type=file]", {
      name: "photo.png",
      mimeType: "image/png",
      buffer: await drawnImage(page, 1600, 900, "image/png"),
    });
    await page.locator("button", { hasText: "Apply crop" }).click();
    await submitButton.click();
    await page.locator("h1", { hasText: "Post submitted for review" }).waitFor();
    await page.waitForFunction(() => document.querySelector("main img")?.complete);
    // The share of the picture's width and height that its box shows.
    const shown = () =>
      page.locator("main img").evaluate((img) => {
        const box = img.getBoundingClientRect();
        const fit = getComputedStyle(img).objectFit;
        const scale = (fit === "cover" ? Math.max : Math.min)(
          box.width / img.naturalWidth,
          box.height / img.naturalHeight,
        );
        const [w, h] = [img.naturalWidth * scale, img.naturalHeight * scale];
        return [Math.min(1, box.width / w), Math.min(1, box.height / h)].map((v) => Math.round(v * 1000) / 1000);
      });
    assert.deepEqual(await shown(), [1, 1]);
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.deepEqual(await shown(), [1, 1]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a file larger than a browser opens and a text file are refused with their lines", async () => {
    const { context, page, problems } = await visitorAtStep4("Eve Files");
    const input = page.locator("input[type=file]");
    const box = page.locator("div.border-rose-200");
    // Made in the page: so large a file is slow to hand over to it.
    await page.evaluate((size) => {
      const bytes = new Uint8Array(size);
      bytes.set([0xff, 0xd8, 0xff, 0xe0]);
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], "huge.jpg", { type: "image/jpeg" }));
      const input = document.querySelector("input[type=file]");
      input.files = dt.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    }, LIMITS.image_max_file_bytes + 1);
    await box.waitFor();
    assert.match(
      await box.innerText(),
      /^This photo is too large to open here \(over \u2068?25\u2069? MB\): choose a smaller photo or a screenshot of it$/,
    );
    await input.setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("not an image\n") });
    await page.locator("div.border-rose-200", { hasText: "Only PNG, JPG or WebP images can be used" }).waitFor();
    assert.equal(await page.locator("div.border-dashed").count(), 1);
    assert.equal(await page.locator("div.border-cyan-400").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
