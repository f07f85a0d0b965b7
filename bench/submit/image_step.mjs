// The image step of the reactive wizard as a visitor waits for it, in Chromium and in WebKit in
// one run, against the built server program over the services (its offer worker in local-dev
// mode): two photographs of 4000×3000 and 6000×4000 (JPEG, from the wallpapers that
// bench/image/photos.sh installs), each with its default crop.
//   Apply crop → encoded   from the click on "Apply crop" until the last encode the step makes
//                          of the crop has finished (the image Submit sends is then ready);
//   Submit → confirmation  the crop applied just before Submit, from the click on Submit until
//                          the confirmation's title is on the page: the encode still running,
//                          the call and the server's work on the image;
// each beside a peer measured in the same rounds:
//   one full-size encode   the crop cut at the photo's own size and encoded once as the step
//                          did before it scaled the crop (WebP at 0.92; PNG where the canvas
//                          writes no WebP), the first of that step's tries;
//   submit without image   Submit → confirmation of a draft without an image.
// Times are taken in the page (performance.now), medians of ROUNDS rounds; the machine's load is
// printed before and after.
//
//   scripts/build release; scripts/services start; eval "$(scripts/services env)"
//   node bench/submit/image_step.mjs        ROUNDS (5), BUILD (build/release)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Stack, launchChromium } from "../../front/tests/browser/stack.mjs";
import { WebKitSession, startWebKitDriver } from "../../front/tests/browser/webkit.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const env = process.env;
const ROUNDS = Number(env.ROUNDS ?? 5);
const CHESS = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001";
const VISITOR = "Bea Bench";
const uptime = () => execFileSync("uptime").toString().trim();
const LIMITS = JSON.parse(fs.readFileSync(path.join(root, "common/request-limits.json"), "utf8"));

// The two photographs at the sizes measured, made once into a scratch folder.
function photos(dir) {
  const installed = execFileSync("bash", [path.join(root, "bench/image/photos.sh")])
    .toString()
    .trim()
    .split("\n");
  const pick = (name) => installed.find((p) => p.includes(name));
  const made = [];
  for (const [source, width, height, quality] of [
    [pick("Dragonfly"), 4000, 3000, 90],
    [pick("Kleiber"), 6000, 4000, 88],
  ]) {
    const scaled = path.join(dir, `${width}.v`);
    const file = path.join(dir, `${width}x${height}.jpg`);
    execFileSync("vips", [
      "thumbnail",
      source,
      scaled,
      String(width),
      "--height",
      String(height),
      "--crop",
      "centre",
      "--size",
      "both",
    ]);
    execFileSync("vips", ["copy", scaled, `${file}[Q=${quality}]`]);
    fs.rmSync(scaled);
    const bytes = fs.statSync(file).size;
    // The step opens files of at most image_max_file_bytes.
    assert.ok(bytes <= LIMITS.image_max_file_bytes, `${file}: ${bytes} bytes`);
    made.push({ label: `${width}×${height}`, name: path.basename(file), bytes });
  }
  return made;
}

// The photos for the pages, from another origin.
function servePhotos(dir) {
  const server = http.createServer((req, res) => {
    const file = path.join(dir, path.basename(decodeURIComponent(new URL(req.url, "http://x").pathname)));
    res.setHeader("Access-Control-Allow-Origin", "*");
    if (!fs.existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": "image/jpeg" }).end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Bodies of async functions run in the page, `args` their arguments.
const UNTIL = `const until = async (what, probe, ms = 60000) => {
    const end = performance.now() + ms;
    for (;;) {
      const v = probe();
      if (v) return v;
      if (performance.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  const button = (text) => [...document.querySelectorAll("main button")].find((b) => b.textContent.includes(text));`;

// Every encode of a canvas larger than the 1×1 that asks which types it writes.
const WATCH = `if (window.__watch) return;
  const watch = (window.__watch = { running: 0, done: 0, last: 0, made: [] });
  const encode = HTMLCanvasElement.prototype.toBlob;
  HTMLCanvasElement.prototype.toBlob = function (done, type, quality) {
    if (this.width * this.height <= 1) return encode.call(this, done, type, quality);
    const size = this.width + "×" + this.height;
    watch.running++;
    encode.call(this, (blob) => {
      watch.running--;
      watch.done++;
      watch.last = performance.now();
      watch.made.push(size + " " + (blob && blob.type) + " " + (blob && blob.size));
      done(blob);
    }, type, quality);
  };`;

// A new draft of three accepted steps under a new session, stored from a page of the site.
const DRAFT = `${UNTIL}
  await until("the page", () => window.__meetwispHydrated === true);
  for (const fields of [
    [["command[Hobby][HobbyId]", args[0]]],
    [["command[Describe][title]", "Chess evenings"], ["command[Describe][offer]", "Looking for a partner for long games"]],
    [["command[Location][latitude]", "52.52"], ["command[Location][longitude]", "13.405"]],
  ]) {
    const r = await fetch("/api/accept5594170419499925623", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams(fields).toString(),
    });
    if (!r.ok) throw new Error("accept: " + r.status + " " + (await r.text()));
  }`;

// The page at step 4, loaded after the draft was stored so that it shows (and submits) that draft.
const SHOWN = `${UNTIL}
  await until("the page", () => window.__meetwispHydrated === true);
  await until("Submit", () => document.querySelector("main button.px-8")?.textContent.trim() === "Submit");`;

// The photo at `args[0]` chosen in the file input, until the editor offers Apply crop.
const CHOOSE = `${UNTIL}
  const blob = await (await fetch(args[0])).blob();
  const input = document.querySelector("input[type=file]");
  const dt = new DataTransfer();
  dt.items.add(new File([blob], "photo.jpg", { type: "image/jpeg" }));
  input.files = dt.files;
  input.dispatchEvent(new Event("change", { bubbles: true }));
  await until("Apply crop", () => button("Apply crop"));`;

const APPLY = `${UNTIL}
  const watch = window.__watch;
  const before = watch.done;
  const start = performance.now();
  button("Apply crop").click();
  // Done once no encode runs and none followed the last one for a while.
  await until("the encoding", () => watch.done > before && watch.running === 0 && performance.now() - watch.last > 300);
  return { ms: watch.last - start, made: watch.made.slice(before) };`;

// Submit until the confirmation; with args[0] the crop is applied just before.
const SUBMIT = `${UNTIL}
  const watch = window.__watch;
  const before = watch.done;
  if (args[0]) button("Apply crop").click();
  await Promise.resolve();
  const submit = document.querySelector("main button.px-8");
  if (submit.disabled) throw new Error("Submit is disabled");
  const start = performance.now();
  submit.click();
  await until("the confirmation", () => {
    const refused = document.querySelector("main div.border-rose-200");
    if (refused) throw new Error(refused.textContent);
    return document.querySelector("main h1")?.textContent === "Post submitted for review";
  });
  return { ms: performance.now() - start, made: watch.made.slice(before) };`;

// The former step's first try: the whole default crop at the photo's size, encoded once.
const FULL_SIZE = `const image = new Image();
  image.src = URL.createObjectURL(await (await fetch(args[0])).blob());
  await image.decode();
  const probe = Object.assign(document.createElement("canvas"), { width: 1, height: 1 });
  const webp = await new Promise((r) => probe.toBlob((b) => r(b?.type === "image/webp"), "image/webp"));
  const width = image.naturalWidth;
  const height = Math.round((width * 9) / 16);
  const start = performance.now();
  const canvas = Object.assign(document.createElement("canvas"), { width, height });
  const g = canvas.getContext("2d");
  g.imageSmoothingQuality = "high";
  g.drawImage(image, 0, (image.naturalHeight - height) / 2, width, height, 0, 0, width, height);
  const blob = await new Promise((r) => canvas.toBlob(r, webp ? "image/webp" : "image/png", webp ? 0.92 : undefined));
  const ms = performance.now() - start;
  canvas.width = canvas.height = 0;
  URL.revokeObjectURL(image.src);
  return { ms, made: [width + "×" + height + " " + blob.type + " " + blob.size] };`;

// One engine's page: `run(body, ...args)`, and `fresh()` for a page at step 4 with a new draft.
async function chromiumPage(browser, base) {
  const context = await browser.newContext();
  await context.addInitScript((name) => localStorage.setItem("meetwisp-stub-session", name), VISITOR);
  await context.addInitScript(`(() => { ${WATCH} })()`);
  const page = await context.newPage();
  const run = (body, ...args) => page.evaluate(`(async (...args) => { ${body} })(...${JSON.stringify(args)})`);
  return {
    run,
    async fresh() {
      await context.clearCookies({ name: "aos" });
      await page.goto(`${base}/en/post.html?step=4`);
      await run(DRAFT, CHESS);
      await page.reload();
      await run(SHOWN);
    },
    close: () => context.close(),
  };
}

async function webkitPage(driver, base) {
  const session = await WebKitSession.start(driver);
  await session.call("POST", "/timeouts", { script: 120000 });
  await session.go(`${base}/en/post.html`);
  await session.run("localStorage.setItem('meetwisp-stub-session', arguments[0]);", VISITOR);
  const run = (body, ...args) => session.runAsync(body, ...args);
  return {
    run,
    async fresh() {
      await session.call("DELETE", "/cookie/aos");
      await session.go(`${base}/en/post.html?step=4`);
      await run(DRAFT, CHESS);
      await session.go(`${base}/en/post.html?step=4`);
      await run(WATCH);
      await run(SHOWN);
    },
    close: () => session.end(),
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const program = path.join(root, env.BUILD ?? "build/release", "server/meetwisp");
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "meetwisp-bench-image-step-"));
const stack = await Stack.start("bench_image_step", root, { devSignIn: true });
let photoServer;
let browser;
let driver;
try {
  const pictures = photos(scratch);
  photoServer = await servePhotos(scratch);
  const photoUrl = (p) => `http://127.0.0.1:${photoServer.address().port}/${p.name}`;
  const base = await stack.serveUi(program, { MEETWISP_UI_ENV: "prod", SPDLOG_LEVEL: "warn" });
  stack.server.stdout.resume();
  browser = await launchChromium();
  driver = await startWebKitDriver();
  const engines = [
    ["Chromium", await chromiumPage(browser, base)],
    ["WebKit", await webkitPage(driver, base)],
  ];
  console.log(`load before: ${uptime()}`);

  // times[engine][case][photo] = [ms, ...]; made[engine][photo] = the encodes of the last submit
  const times = {};
  const made = {};
  const add = (engine, kase, photo, ms) => (((times[engine] ??= {})[kase] ??= {})[photo] ??= []).push(ms);
  // The cases take turns in every round, so that a change of the machine's load meets them alike.
  for (let round = 0; round < ROUNDS; round++)
    for (const [engine, page] of engines) {
      for (const photo of pictures) {
        await page.fresh();
        await page.run(CHOOSE, photoUrl(photo));
        add(engine, "apply", photo.label, (await page.run(APPLY)).ms);

        await page.fresh();
        await page.run(CHOOSE, photoUrl(photo));
        const submitted = await page.run(SUBMIT, true);
        add(engine, "submit", photo.label, submitted.ms);
        (made[engine] ??= {})[photo.label] = submitted.made;

        add(engine, "full", photo.label, (await page.run(FULL_SIZE, photoUrl(photo))).ms);
      }
      await page.fresh();
      add(engine, "plain", "-", (await page.run(SUBMIT, false)).ms);
    }
  for (const [, page] of engines) await page.close();

  console.log(`load after:  ${uptime()}`);
  console.log(`${ROUNDS} rounds, medians; photos: ${pictures.map((p) => `${p.label} ${p.bytes} bytes`).join(", ")}`);
  const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
  console.log(
    "engine    photo        Apply→encoded  one full-size encode  ratio   Submit→confirmation  without image  ratio",
  );
  for (const [engine] of engines) {
    const t = times[engine];
    const plain = median(t.plain["-"]);
    for (const photo of pictures) {
      const apply = median(t.apply[photo.label]);
      const full = median(t.full[photo.label]);
      const submit = median(t.submit[photo.label]);
      console.log(
        `${engine.padEnd(9)} ${photo.label.padEnd(12)} ${s(apply).padStart(13)} ${s(full).padStart(21)} ${(apply / full).toFixed(2).padStart(6)}` +
          `   ${s(submit).padStart(19)} ${s(plain).padStart(14)} ${(submit / plain).toFixed(2).padStart(6)}`,
      );
    }
  }
  for (const [engine] of engines)
    for (const photo of pictures)
      console.log(`encodes of one submit, ${engine} ${photo.label}: ${made[engine][photo.label].join("; ")}`);
} finally {
  await browser?.close();
  driver?.stop();
  photoServer?.close();
  await stack.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
