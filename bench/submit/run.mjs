// Offers per second on the whole road, three ways side by side in one run, each with the same
// number of offers and the same concurrency against the built server program (its offer worker
// in local-dev mode, over its own database and NATS server, the services' object store):
//   without image  `submit_without_image` for stored drafts;
//   with image     `submit` with a 1920×1080 WebP as the browser's image step sends it (cut and
//                  encoded by Chromium's canvas), which the server decodes to check it, strips of
//                  metadata and uploads; at most as many at a time as the server admits images
//                  (two worked on, four waiting), so that none is refused for a full queue;
//   straight       the same job messages published straight onto the job stream, pipelined on
//                  one connection and each acknowledged (the floor of the submit's publish and of
//                  the worker).
// For each: the calls per second (accepted calls over their wall time; calls refused for a full
// queue are counted apart) and the listings per second (from the first call until the worker has
// stored every listing). Then where the time of one call goes, the image's share of the plain
// submit's rate, and the sizes of the image sent and stored. The machine's load average is printed
// with the figures.
//
//   scripts/build release; scripts/services start; eval "$(scripts/services env)"
//   node bench/submit/run.mjs            OFFERS (200), CONCURRENCY (6), THREADS (2: the server's)
import assert from "node:assert/strict";
import { once } from "node:events";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Stack, launchChromium } from "../../front/tests/browser/stack.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const env = process.env;
const OFFERS = Number(env.OFFERS ?? 200);
const CONCURRENCY = Number(env.CONCURRENCY ?? 6);
// Images worked on plus images waiting that the server admits at once.
const IMAGE_CONCURRENCY = Math.min(CONCURRENCY, 6);
const THREADS = env.THREADS ?? "2";
const CHESS = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001";
const API = {
  accept: "/api/accept5594170419499925623",
  submit: "/api/submit5594170419499925623",
  submit_without_image: "/api/submit_without_image5594170419499925623",
};

const now = () => performance.now();

// A 1920×1080 picture with the detail of a photo, cut and encoded as the image step does.
async function browserWebp() {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    const bytes = await page.evaluate(async () => {
      const canvas = Object.assign(document.createElement("canvas"), { width: 1920, height: 1080 });
      const g = canvas.getContext("2d");
      const sky = g.createLinearGradient(0, 0, 0, 1080);
      sky.addColorStop(0, "#6fa8dc");
      sky.addColorStop(1, "#f6d7a7");
      g.fillStyle = sky;
      g.fillRect(0, 0, 1920, 1080);
      let seed = 7;
      const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
      for (let i = 0; i < 4000; i++) {
        g.fillStyle = `hsla(${Math.floor(rnd() * 360)},${30 + rnd() * 50}%,${25 + rnd() * 50}%,${0.2 + rnd() * 0.6})`;
        g.beginPath();
        g.arc(rnd() * 1920, rnd() * 1080, 2 + rnd() * 40, 0, Math.PI * 2);
        g.fill();
      }
      const image = g.getImageData(0, 0, 1920, 1080);
      for (let i = 0; i < image.data.length; i += 4) {
        const n = (rnd() - 0.5) * 24;
        image.data[i] += n;
        image.data[i + 1] += n;
        image.data[i + 2] += n;
      }
      g.putImageData(image, 0, 0);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/webp", 0.92));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    });
    return Buffer.from(bytes);
  } finally {
    await browser.close();
  }
}

async function post(base, pathName, { cookie, body, type }) {
  const headers = { Accept: "application/json" };
  if (cookie) headers.Cookie = cookie;
  if (type) headers["Content-Type"] = type;
  const r = await fetch(base + pathName, { method: "POST", headers, body });
  const text = await r.text();
  return { status: r.status, text, setCookie: r.headers.getSetCookie() };
}

// A stored draft of three accepted steps under a session of its own: its cookie header.
async function draft(base, token) {
  let aos;
  for (const fields of [
    [["command[Hobby][HobbyId]", CHESS]],
    [["command[Describe][title]", "Chess evenings"], ["command[Describe][offer]", "Looking for a partner for long games"]],
    [["command[Location][latitude]", "52.52"], ["command[Location][longitude]", "13.405"]],
  ]) {
    const r = await post(base, API.accept, {
      cookie: aos ? `aos=${aos}` : undefined,
      body: new URLSearchParams(fields).toString(),
      type: "application/x-www-form-urlencoded",
    });
    assert.equal(r.status, 200, r.text);
    for (const c of r.setCookie) {
      const m = /^aos=([^;]+)/.exec(c);
      if (m) aos = m[1];
    }
  }
  assert.ok(aos, "no draft session");
  return `aos=${aos}; __session=${token}`;
}

// Runs `one(i)` for i < n, `concurrency` at a time; gives the wall time in ms.
async function pool(n, concurrency, one) {
  let next = 0;
  const start = now();
  await Promise.all(
    Array.from({ length: concurrency }, async () => {
      for (let i = next++; i < n; i = next++) await one(i);
    }),
  );
  return now() - start;
}

// JetStream publishes on one connection, each acknowledged before its slot takes the next.
class Publisher {
  constructor(port) {
    this.port = port;
    this.waiting = new Map();
    this.buf = Buffer.alloc(0);
  }
  async open() {
    this.sock = net.connect(this.port, "127.0.0.1");
    await once(this.sock, "connect");
    // Each publish goes out at once rather than after the acknowledgement of the one before.
    this.sock.setNoDelay(true);
    this.sock.write(`CONNECT {"verbose":false,"pedantic":false,"headers":true}\r\nSUB _INBOX.bench.* 1\r\n`);
    this.sock.on("data", (d) => this.read(d));
  }
  read(d) {
    this.buf = Buffer.concat([this.buf, d]);
    for (;;) {
      const eol = this.buf.indexOf("\r\n");
      if (eol < 0) return;
      const line = this.buf.subarray(0, eol).toString();
      if (line.startsWith("MSG ") || line.startsWith("HMSG ")) {
        const parts = line.split(" ");
        const size = Number(parts.at(-1));
        if (this.buf.length < eol + 2 + size + 2) return;
        const reply = this.buf.subarray(eol + 2, eol + 2 + size).toString();
        this.buf = this.buf.subarray(eol + 2 + size + 2);
        const done = this.waiting.get(parts[1]);
        this.waiting.delete(parts[1]);
        done?.(reply);
        continue;
      }
      this.buf = this.buf.subarray(eol + 2);
      if (line === "PING") this.sock.write("PONG\r\n");
    }
  }
  publish(subject, id, payload) {
    const inbox = `_INBOX.bench.${id}`;
    const headers = `NATS/1.0\r\nNats-Msg-Id: ${id}\r\n\r\n`;
    const body = Buffer.from(payload);
    const acked = new Promise((resolve) => this.waiting.set(inbox, resolve));
    const head = `HPUB ${subject} ${inbox} ${headers.length} ${headers.length + body.length}\r\n${headers}`;
    this.sock.write(Buffer.concat([Buffer.from(head), body, Buffer.from("\r\n")]));
    return acked.then((reply) => assert.match(reply, /"seq":/, reply));
  }
  close() {
    this.sock.destroy();
  }
}

// The sizes of the objects in a bucket of the services' object store.
async function objectSizes(bucket) {
  const r = await fetch(`${env.MEETWISP_S3_ENDPOINT}/${bucket}?list-type=2`);
  const text = await r.text();
  assert.equal(r.status, 200, text);
  return [...text.matchAll(/<Size>(\d+)<\/Size>/g)].map((m) => Number(m[1]));
}

async function untilListings(stack, count) {
  for (;;) {
    if (Number(stack.query("SELECT count(*) FROM noncommercial_listing")) >= count) return now();
    await new Promise((r) => setTimeout(r, 20));
  }
}

const program = path.join(root, env.BUILD ?? "build/release", "server/meetwisp");
const stack = await Stack.start("bench_submit", root);
try {
  const base = await stack.serveUi(program, { MEETWISP_UI_ENV: "prod", MEETWISP_WORKER_THREADS: THREADS, SPDLOG_LEVEL: "warn" });
  stack.server.stdout.resume();

  const webp = await browserWebp();
  const userToken = stack.sessionToken("user_bench");
  const results = [];
  let stored = 0;

  // Each case: drafts prepared first (not timed), then the calls, then the wait for the worker.
  // A call gives true when accepted, false when refused for a full queue.
  async function measure(label, concurrency, prepare, call) {
    const inputs = [];
    for (let i = 0; i < OFFERS; i++) inputs.push(await prepare(i));
    let accepted = 0;
    const start = now();
    const callMs = await pool(OFFERS, concurrency, async (i) => {
      if (await call(inputs[i])) accepted++;
    });
    stored += accepted;
    const end = await untilListings(stack, stored);
    results.push({
      label,
      concurrency,
      refused: OFFERS - accepted,
      calls: (accepted * 1000) / callMs,
      listings: (accepted * 1000) / (end - start),
      perCall: (callMs * concurrency) / OFFERS,
    });
  }

  const form = () => {
    const f = new FormData();
    f.append("image", new Blob([webp], { type: "image/webp" }), "image.webp");
    return f;
  };
  const answer = (r) => {
    if (r.status === 500 && r.text === "ServerError|Unexpected") return false;
    assert.equal(r.status, 200, r.text);
    return true;
  };
  await measure("without image", CONCURRENCY, () => draft(base, userToken), async (cookie) =>
    answer(await post(base, API.submit_without_image, { cookie })),
  );
  await measure("with image", IMAGE_CONCURRENCY, () => draft(base, userToken), async (cookie) =>
    answer(await post(base, API.submit, { cookie, body: form() })),
  );
  const storedSizes = await objectSizes("unverified-offer-images");

  const publisher = new Publisher(stack.natsPort);
  await publisher.open();
  const job = (id) =>
    JSON.stringify({
      job_id: id,
      image_file_name: null,
      image_content_type: null,
      step_session: {
        step1_data: { HobbyId: CHESS },
        step2_data: { title: "Chess evenings", offer: "Looking for a partner for long games" },
        step3_data: { coordinates: { latitude: 52.52, longitude: 13.405 }, country_code: "de", region: "Berlin", city: "Berlin" },
      },
      user_id: "user_bench",
    });
  await measure("straight onto the stream", CONCURRENCY, () => crypto.randomUUID(), async (id) => {
    await publisher.publish("jobs.add.offer", id, job(id));
    return true;
  });
  publisher.close();

  const load = os.loadavg().map((l) => l.toFixed(2)).join(" ");
  console.log(`${OFFERS} offers per case, server on ${THREADS} threads; image ${webp.length} bytes (1920×1080 WebP); load average ${load}`);
  console.log("case                       at once  refused  calls/s   listings/s   ms per call");
  for (const r of results)
    console.log(
      `${r.label.padEnd(26)} ${String(r.concurrency).padStart(7)} ${String(r.refused).padStart(8)} ${r.calls.toFixed(1).padStart(8)} ` +
        `${r.listings.toFixed(1).padStart(12)} ${r.perCall.toFixed(2).padStart(13)}`,
    );
  const [plain, image, floor] = results;
  console.log(
    `per call over the floor: without image +${(plain.perCall - floor.perCall).toFixed(2)} ms ` +
      `(session read and delete, sign-in check, job publish over HTTP); ` +
      `the image adds +${(image.perCall - plain.perCall).toFixed(2)} ms (multipart read, full decode, metadata strip, upload)`,
  );
  console.log(
    `submit without image: ${((100 * plain.calls) / floor.calls).toFixed(1)} % of the floor's calls/s; ` +
      `with image: ${((100 * image.calls) / plain.calls).toFixed(1)} % of without image's`,
  );
  const largest = Math.max(...storedSizes);
  console.log(`stored images: ${storedSizes.length}, the largest ${largest} bytes (sent ${webp.length})`);
} finally {
  await stack.stop();
}
