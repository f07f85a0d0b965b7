// What the htmx wizard's browser walks share: the walk server over a private stack, the job
// stream of that stack, read over the NATS client protocol, and a visitor's walk through the steps.
import assert from "node:assert/strict";
import { once } from "node:events";
import net from "node:net";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { Stack, launchChromium, started } from "./stack.mjs";

// A private stack named `name` with the walk server (WIZARD_WALK_SERVER) in it: the stack and the
// server's base address.
export async function startWalk(name) {
  const stack = await Stack.start(name, process.env.MEETWISP_SOURCE_ROOT, { devSignIn: true });
  const server = stack.spawn(process.env.WIZARD_WALK_SERVER);
  const [line] = await started(server, "the walk server", once(createInterface({ input: server.stdout }), "line"));
  return { stack, base: `http://127.0.0.1:${line.trim()}` };
}

// A suite's walk: the stack and server of startWalk and Chromium, started before its tests and
// stopped after them; the fields are there once the suite's tests run.
export function walkSuite(name) {
  const walk = {};
  before(async () => {
    Object.assign(walk, await startWalk(name));
    walk.browser = await launchChromium();
  });
  after(async () => {
    await walk.browser?.close();
    await walk.stack?.stop();
  });
  return walk;
}

// One request and its reply on the NATS client protocol.
export function natsRequest(port, subject, payload) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, "127.0.0.1");
    let buf = Buffer.alloc(0);
    let sent = false;
    sock.on("error", reject);
    sock.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        const eol = buf.indexOf("\r\n");
        if (eol < 0) return;
        const line = buf.subarray(0, eol).toString();
        if (line.startsWith("MSG ")) {
          const size = Number(line.split(" ").at(-1));
          if (buf.length < eol + 2 + size + 2) return;
          sock.destroy();
          resolve(JSON.parse(buf.subarray(eol + 2, eol + 2 + size).toString()));
          return;
        }
        buf = buf.subarray(eol + 2);
        if (line.startsWith("INFO") && !sent) {
          sent = true;
          sock.write(`CONNECT {"verbose":false,"pedantic":false,"headers":true}\r\nSUB _INBOX.walk 1\r\n`);
          sock.write(`PUB ${subject} _INBOX.walk ${Buffer.byteLength(payload)}\r\n${payload}\r\n`);
        }
      }
    });
  });
}

// The last message on "jobs.add.offer" of the stack's nats-server: its payload and its message id.
export async function lastJob(stack) {
  const reply = await natsRequest(
    stack.natsPort,
    "$JS.API.STREAM.MSG.GET.jobs",
    JSON.stringify({ last_by_subj: "jobs.add.offer" }),
  );
  assert.ok(reply.message, JSON.stringify(reply));
  const headers = Buffer.from(reply.message.hdrs ?? "", "base64").toString();
  return {
    job: JSON.parse(Buffer.from(reply.message.data, "base64").toString()),
    msgId: /Nats-Msg-Id:\s*(\S+)/i.exec(headers)?.[1],
  };
}

// A visitor of the walk server at `base` in `browser`, placed in Munich by its address; nothing leaves the machine, and the provider's
// script is the stand-in that the configuration names. `standin`: its session service may be
// reached too. `phone`: a 360 × 740 touch screen. `cached`: the browser's HTTP cache at work, which
// watching the requests for outside addresses turns off (the page's own addresses are all on this
// machine anyway).
export async function walkVisitor(browser, base, { standin = false, phone = false, cached = false } = {}) {
  const context = await browser.newContext({
    extraHTTPHeaders: { "X-Forwarded-For": "127.0.0.1" },
    ...(phone ? { viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 } : {}),
  });
  const allowed = [base, ...(standin ? [new URL(process.env.MEETWISP_STANDIN_URL).origin] : [])];
  if (!cached)
    await context.route(
      (url) => !allowed.some((a) => url.href.startsWith(a)),
      (route) => route.abort(),
    );
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("response", (r) => {
    if (r.url().startsWith(`${base}/static/`) && r.status() >= 400) problems.push(`${r.status()} ${r.url()}`);
  });
  if (process.env.WALK_DEBUG)
    page.on("response", async (r) =>
      console.log("RESPONSE", r.request().method(), r.url(), r.status(), r.request().postData()?.slice(0, 300)),
    );
  return { context, page, problems };
}

export async function pickHobby(page, prefix, name) {
  await page.locator('input[name="search"]').pressSequentially(prefix);
  await page.locator("[data-result-row]", { hasText: name }).click();
  await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
  await page.locator("#title").waitFor();
}

export async function describeOffer(page, title, offer) {
  await page.fill("#title", title);
  await page.fill("#offer", offer);
  await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
  await page.locator("#geo_input").waitFor();
}

export async function pickAddress(page, query, label) {
  await page.fill("#geo_input", query);
  await page.locator("#geo_input ~ div button", { hasText: "OK" }).click();
  await page.locator("#coordinatesList div[x-data]", { hasText: label }).first().click();
  await page.waitForFunction(() => document.querySelector("#selected_location").value === "52.52,13.405");
  await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
  await page.locator("#image-upload-input").waitFor();
}

// A PNG drawn by the browser, a block on a plain ground.
export async function drawnPng(page, width = 320, height = 180) {
  const png = await page.evaluate(
    async ([width, height]) => {
      const canvas = Object.assign(document.createElement("canvas"), { width, height });
      const g = canvas.getContext("2d");
      g.fillStyle = "#2a6";
      g.fillRect(0, 0, width, height);
      g.fillStyle = "#fc3";
      g.fillRect(width / 8, height / 6, (3 * width) / 8, height / 3);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    },
    [width, height],
  );
  return { name: "offer.png", mimeType: "image/png", buffer: Buffer.from(png) };
}

// Chooses the file (a drawn PNG unless given), waits for the cropper, signs in as `userId` of the
// walk's `stack` and publishes.
export async function uploadSignedIn(stack, context, page, userId, file = undefined) {
  await page.setInputFiles("#image-upload-input", file ?? (await drawnPng(page)));
  await page.waitForFunction(() => Number(document.querySelector('input[name="crop_width"]').value) > 0);
  // Signing in: the provider's stand-in answers with a name, the token cookie is the provider's.
  await context.addCookies([{ name: "__session", value: stack.sessionToken(userId), url: new URL(page.url()).origin }]);
  await page.evaluate(() => (window.__stubClerkName = "Ann"));
  await page.locator('#add-offer-step-content button[type="submit"]').click();
  await page.locator(".offer-processing-complete").waitFor();
}

// The mean colour of a 9×9 patch at each of the fractions of a WebP, decoded by the browser.
export function patchColours(page, bytes, points) {
  return page.evaluate(
    async ([bytes, points]) => {
      const bitmap = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: "image/webp" }));
      const canvas = Object.assign(document.createElement("canvas"), { width: bitmap.width, height: bitmap.height });
      const g = canvas.getContext("2d");
      g.drawImage(bitmap, 0, 0);
      const mean = ([fx, fy]) => {
        const d = g.getImageData(Math.floor(fx * bitmap.width) - 4, Math.floor(fy * bitmap.height) - 4, 9, 9).data;
        const sum = [0, 0, 0];
        for (let k = 0; k < d.length; k += 4) for (let c = 0; c < 3; c += 1) sum[c] += d[k + c];
        return sum.map((v) => v / 81);
      };
      return { width: bitmap.width, height: bitmap.height, colours: points.map(mean) };
    },
    [Array.from(bytes), points],
  );
}
