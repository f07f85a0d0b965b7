// What a browser tab takes to open a phone photo, in Chromium and in WebKit in one run: the
// photo read as a file, decoded into an <img> (as both image steps do before the crop editor
// opens) and drawn once into a 1920×1080 canvas (as they do to send it). For each photo: the
// time of the decode and the draw, taken in the page, and the peak resident memory of the tab's
// processes (VmHWM of the renderer or web process, read from /proc), each beside the peer in the
// same run: a 12 MP photo of 3.5 MB, as an older phone writes it. The photos are made by vips
// from noise with a photo's grain, to the sizes a phone writes; the machine's load is printed.
//
//   node bench/image/browser_decode.mjs        ROUNDS (3)
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { launchChromium } from "../../front/tests/browser/stack.mjs";
import { WebKitSession, startWebKitDriver } from "../../front/tests/browser/webkit.mjs";

const ROUNDS = Number(process.env.ROUNDS ?? 3);
const uptime = () => execFileSync("uptime").toString().trim();

// width, height, JPEG quality: a 12 MP photo (the peer), a 50 MP one of about 12 MB and one of
// about 20 MB.
const SHOTS = [
  ["12 MP", 4000, 3000, 45],
  ["50 MP", 8160, 6120, 32],
  ["50 MP", 8160, 6120, 70],
];

function makePhotos(dir) {
  return SHOTS.map(([label, width, height, quality]) => {
    const file = path.join(dir, `${width}x${height}q${quality}.jpg`);
    const noise = path.join(dir, `${width}.v`);
    if (!fs.existsSync(noise)) {
      // A smooth gradient under grain: as hard for JPEG as a photo of foliage.
      execFileSync("vips", ["gaussnoise", noise, String(width), String(height), "--sigma", "38", "--mean", "128"]);
    }
    execFileSync("vips", ["colourspace", noise, `${file}[Q=${quality},strip]`, "srgb"]);
    return { label, width, height, file, bytes: fs.statSync(file).size };
  });
}

// The peak resident memory of every process below `pid` whose command line matches `kind`, in MB.
function peakMb(pid, kind) {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const status = fs.readFileSync(`/proc/${entry}/status`, "utf8");
      const parent = Number(/PPid:\s+(\d+)/.exec(status)[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push({ pid: Number(entry), status });
    } catch {
      // gone meanwhile
    }
  }
  let peak = 0;
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      let line = "";
      try {
        line = fs.readFileSync(`/proc/${c.pid}/cmdline`, "utf8");
      } catch {
        continue;
      }
      if (kind.test(line)) peak = Math.max(peak, Number(/VmHWM:\s+(\d+)/.exec(c.status)?.[1] ?? 0) / 1024);
      walk(c.pid);
    }
  };
  walk(pid);
  return Math.round(peak);
}

// In the page: fetches the photo as a file, decodes it into an <img>, draws it into 1920×1080.
const OPEN = `
  const started = performance.now();
  const blob = await (await fetch(photoUrl)).blob();
  const url = URL.createObjectURL(new File([blob], "photo.jpg", { type: "image/jpeg" }));
  const img = new Image();
  img.src = url;
  try { await img.decode(); } catch (e) { return { error: String(e) }; }
  const decoded = performance.now();
  const canvas = Object.assign(document.createElement("canvas"), { width: 1920, height: 1080 });
  const g = canvas.getContext("2d");
  g.drawImage(img, 0, 0, img.naturalWidth, img.naturalWidth * 9 / 16, 0, 0, 1920, 1080);
  const pixel = g.getImageData(960, 540, 1, 1).data[3];
  const drawn = performance.now();
  URL.revokeObjectURL(url);
  return { width: img.naturalWidth, decodeMs: Math.round(decoded - started), drawMs: Math.round(drawn - decoded), pixel };
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "browser-decode-"));
  const photos = makePhotos(dir);
  const server = http.createServer((req, res) => {
    const photo = photos.find((p) => req.url === `/${path.basename(p.file)}`);
    if (!photo) return res.end("<!doctype html><title>decode</title>");
    res.setHeader("Content-Type", "image/jpeg");
    fs.createReadStream(photo.file).pipe(res);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  console.log(`load before: ${uptime()}`);

  const results = [];
  const browser = await launchChromium();
  for (const photo of photos) {
    const times = [];
    let peak = 0;
    for (let round = 0; round < ROUNDS; round++) {
      // A fresh tab each round, so that its peak is this photo's.
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(`${base}/`);
      const body = `const photoUrl = arguments[0]; ${OPEN}`;
      const r = await page.evaluate(new Function(`return (async function () { ${body} }).apply(null, arguments);`), `/${path.basename(photo.file)}`);
      if (r.error) throw new Error(`Chromium: ${photo.label}: ${r.error}`);
      times.push(r.decodeMs + r.drawMs);
      peak = Math.max(peak, peakMb(process.pid, /--type=renderer/));
      await context.close();
    }
    results.push({ engine: "Chromium", photo, ms: median(times), peak });
  }
  await browser.close();

  const driver = await startWebKitDriver();
  try {
    for (const photo of photos) {
      const times = [];
      let peak = 0;
      for (let round = 0; round < ROUNDS; round++) {
        const session = await WebKitSession.start(driver);
        try {
          await session.go(`${base}/`);
          const r = await session.runAsync(`const photoUrl = ${JSON.stringify(`/${path.basename(photo.file)}`)}; ${OPEN}`);
          if (r.error) throw new Error(`WebKit: ${photo.label}: ${r.error}`);
          times.push(r.decodeMs + r.drawMs);
          peak = Math.max(peak, peakMb(process.pid, /WebKitWebProcess/));
        } finally {
          await session.end();
        }
      }
      results.push({ engine: "WebKit", photo, ms: median(times), peak });
    }
  } finally {
    driver.stop();
  }
  server.close();
  fs.rmSync(dir, { recursive: true, force: true });

  console.log("engine    photo                         file      open+draw  ×peer   tab peak   ×peer");
  for (const r of results) {
    const peer = results.find((p) => p.engine === r.engine && p.photo === photos[0]);
    const file = `${(r.photo.bytes / 1e6).toFixed(1)} MB`;
    console.log(
      `${r.engine.padEnd(9)} ${`${r.photo.label} ${r.photo.width}×${r.photo.height}`.padEnd(29)} ${file.padStart(8)} ${`${r.ms} ms`.padStart(10)} ${(r.ms / peer.ms).toFixed(2).padStart(6)} ${`${r.peak} MB`.padStart(10)} ${(r.peak / peer.peak).toFixed(2).padStart(7)}`,
    );
  }
  console.log(`load after: ${uptime()}`);
}

await main();
