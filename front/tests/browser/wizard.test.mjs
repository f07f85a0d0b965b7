// The htmx add-offer wizard walked in a real browser against the page listener over the real
// services (PostgreSQL, NATS, the object store, the hosted-service stand-in): an IP-located
// visitor from the entry to the completion fragment, then the job on the stream and the image in
// the object store; going back through the steps; 422 messages in place; an expired draft;
// signing in through the configured provider script; the walk in Spanish.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { launchChromium } from "./stack.mjs";
import { lastJob, startWalk } from "./wizard_walk.mjs";
import { setTimeout as sleep } from "node:timers/promises";

const root = process.env.MEETWISP_SOURCE_ROOT;
const env = process.env;

let stack;
let base;
let browser;

before(async () => {
  ({ stack, base } = await startWalk("walk"));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

// A visitor placed in Munich by its address; nothing leaves the machine, and the provider's
// script is the stand-in that the configuration names. `standin`: its session service may be
// reached too.
async function visitor({ standin = false } = {}) {
  const context = await browser.newContext({ extraHTTPHeaders: { "X-Forwarded-For": "127.0.0.1" } });
  const allowed = [base, ...(standin ? [new URL(env.MEETWISP_STANDIN_URL).origin] : [])];
  await context.route((url) => !allowed.some((a) => url.href.startsWith(a)), (route) => route.abort());
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("response", (r) => {
    if (r.url().startsWith(`${base}/static/`) && r.status() >= 400) problems.push(`${r.status()} ${r.url()}`);
  });
  if (env.WALK_DEBUG) page.on("response", async (r) => console.log("RESPONSE", r.request().method(), r.url(), r.status(), r.request().postData()?.slice(0, 300)));
  return { context, page, problems };
}

async function pickHobby(page, prefix, name) {
  await page.locator('input[name="search"]').pressSequentially(prefix);
  await page.locator("[data-result-row]", { hasText: name }).click();
  await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
  await page.locator("#title").waitFor();
}

async function describeOffer(page, title, offer) {
  await page.fill("#title", title);
  await page.fill("#offer", offer);
  await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
  await page.locator("#geo_input").waitFor();
}

async function pickAddress(page, query, label) {
  await page.fill("#geo_input", query);
  await page.locator("#geo_input ~ div button", { hasText: "OK" }).click();
  await page.locator("#coordinatesList div[x-data]", { hasText: label }).first().click();
  await page.waitForFunction(() => document.querySelector("#selected_location").value === "52.52,13.405");
  await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
  await page.locator("#image-upload-input").waitFor();
}

// A 320×180 PNG drawn by the browser.
async function drawnPng(page) {
  const png = await page.evaluate(async () => {
    const canvas = Object.assign(document.createElement("canvas"), { width: 320, height: 180 });
    const g = canvas.getContext("2d");
    g.fillStyle = "#2a6";
    g.fillRect(0, 0, 320, 180);
    g.fillStyle = "#fc3";
    g.fillRect(40, 30, 120, 60);
    const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  });
  return { name: "offer.png", mimeType: "image/png", buffer: Buffer.from(png) };
}

// Chooses the file (a drawn PNG unless given), waits for the cropper, signs in and publishes.
async function uploadSignedIn(context, page, userId, file = undefined) {
  await page.setInputFiles("#image-upload-input", file ?? (await drawnPng(page)));
  await page.waitForFunction(() => Number(document.querySelector('input[name="crop_width"]').value) > 0);
  // Signing in: the provider's stand-in answers with a name, the token cookie is the provider's.
  await context.addCookies([{ name: "__session", value: stack.sessionToken(userId), url: base }]);
  await page.evaluate(() => (window.__stubClerkName = "Ann"));
  await page.locator('#add-offer-step-content button[type="submit"]').click();
  await page.locator(".offer-processing-complete").waitFor();
}

// The four quadrants of a phone photo as it is shown: red, green / blue, yellow.
const QUADRANTS = [
  ["#f00", "#0f0"],
  ["#00f", "#ff0"],
];

// A JPEG as a phone writes it: its pixels stored lying on their side (960×640) and EXIF
// orientation 6 (turn 90° clockwise to show), so that it shows as a 640×960 portrait.
async function phonePhoto(page) {
  const jpeg = await page.evaluate(async (quadrants) => {
    const canvas = Object.assign(document.createElement("canvas"), { width: 960, height: 640 });
    const g = canvas.getContext("2d");
    // Shown (x, y) is stored at (y, 640 - x).
    g.setTransform(0, -1, 1, 0, 0, 640);
    quadrants.forEach((row, i) => row.forEach((colour, j) => ((g.fillStyle = colour), g.fillRect(320 * j, 480 * i, 320, 480))));
    const blob = await new Promise((r) => canvas.toBlob(r, "image/jpeg", 0.95));
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }, QUADRANTS);
  const bytes = Buffer.from(jpeg);
  return { name: "phone.jpg", mimeType: "image/jpeg", buffer: Buffer.concat([bytes.subarray(0, 2), ORIENTATION_6, bytes.subarray(2)]) };
}

// APP1 right after the start of image: "Exif", a big-endian TIFF header and one IFD entry,
// Orientation (0x0112, SHORT) = 6.
const ORIENTATION_6 = Buffer.from("ffe10022457869660000" + "4d4d002a00000008" + "0001" + "011200030000000100060000" + "00000000", "hex");

// A camera-sized JPEG of width×height as shown: the four quadrants with grain, so that its file is
// as large as a camera's. `sideways`: stored turned with EXIF orientation 6, as a phone writes it.
async function cameraPhoto(page, width, height, { grain, quality, sideways = false }) {
  const jpeg = await page.evaluate(
    async ([width, height, grain, quality, sideways, quadrants]) => {
      const [w, h] = sideways ? [height, width] : [width, height];
      const canvas = Object.assign(document.createElement("canvas"), { width: w, height: h });
      const g = canvas.getContext("2d");
      if (sideways) g.setTransform(0, -1, 1, 0, 0, h);
      quadrants.forEach((row, i) =>
        row.forEach((colour, j) => ((g.fillStyle = colour), g.fillRect((width / 2) * j, (height / 2) * i, width / 2, height / 2))),
      );
      const pixels = g.getImageData(0, 0, w, h);
      const d = pixels.data;
      let seed = 7;
      for (let k = 0; k < d.length; k += 4) {
        seed = (seed * 1103515245 + 12345) & 0x7fffffff;
        const n = (seed % (2 * grain + 1)) - grain;
        d[k] += n;
        d[k + 1] += n;
        d[k + 2] -= n;
      }
      g.putImageData(pixels, 0, 0);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/jpeg", quality));
      return await new Promise((r) => Object.assign(new FileReader(), { onload: (e) => r(e.target.result) }).readAsDataURL(blob));
    },
    [width, height, grain, quality, sideways, QUADRANTS],
  );
  const bytes = Buffer.from(jpeg.slice(jpeg.indexOf(",") + 1), "base64");
  const buffer = sideways ? Buffer.concat([bytes.subarray(0, 2), ORIENTATION_6, bytes.subarray(2)]) : bytes;
  return { name: `camera-${width}x${height}.jpg`, mimeType: "image/jpeg", buffer };
}

// The mean colour of a 9×9 patch at each of the fractions of a WebP, decoded by the browser.
function patchColours(page, bytes, points) {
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

async function aosCookie(context) {
  return (await context.cookies(base)).find((c) => c.name === "aos")?.value;
}

describe("the add-offer wizard", () => {
  test("a located visitor walks it in English; the job and the image land", async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${base}/en/add-offer.html`);
    assert.match(new URL(page.url()).pathname, /^\/en\/germany\/bavaria\/munich\/add-offer\.html$/);
    assert.match(await page.title(), /in Germany, Munich, Bavaria$/);
    await pickHobby(page, "Ch", "Chess");
    const id = await aosCookie(context);
    assert.match(id, /^[0-9a-f-]{36}$/);
    await describeOffer(page, "Chess evenings", "Looking for a partner for long games");
    await pickAddress(page, "Berlin", "Berlin");
    // Back to step 3 and to step 2, then on again: the steps keep what was entered, and the map
    // keeps the chosen point instead of the visitor's own place (Munich).
    const content = page.locator("#add-offer-step-content");
    await content.locator('button[hx-get="/en/add-offer.html?step=step3"]').click();
    await page.locator("#geo_input").waitFor();
    await page.waitForFunction(() => document.querySelector("#selected_location")?.value === "52.52,13.405");
    await content.locator('button[hx-get="/en/add-offer.html?step=step2"]').click();
    await page.locator("#title").waitFor();
    assert.equal(await page.inputValue("#title"), "Chess evenings");
    await content.locator('button[type="submit"]:not([disabled])').click();
    await page.locator("#geo_input").waitFor();
    await page.waitForFunction(() => document.querySelector("#selected_location")?.value === "52.52,13.405");
    await content.locator('button[type="submit"]:not([disabled])').click();
    await page.locator("#image-upload-input").waitFor();
    await uploadSignedIn(context, page, "user_walk_en");
    assert.equal(await page.locator(".offer-processing-complete a").getAttribute("href"), "/en/index.html");

    const { job, msgId } = await lastJob(stack);
    assert.equal(msgId, id);
    assert.equal(job.user_id, "user_walk_en");
    assert.equal(job.image_content_type, "image/webp");
    assert.equal(job.step_session.step3_data.city, "Berlin");
    const stored = await fetch(`${env.MEETWISP_S3_ENDPOINT}/unverified-offer-images/${job.image_file_name}`);
    assert.equal(stored.status, 200);
    const bytes = Buffer.from(await stored.arrayBuffer());
    assert.equal(bytes.subarray(0, 4).toString(), "RIFF");
    assert.equal(bytes.subarray(8, 12).toString(), "WEBP");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a message from the server lands in place, and an expired draft is reported", async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${base}/en/add-offer.html`);
    // No hobby matches: the visitor adds an own one that the server finds too short once cleaned.
    await page.locator('input[name="search"]').pressSequentially("Zz");
    await page.locator("a", { hasText: "add your own" }).click();
    await page.fill('input[name="own_hobby"]', "<script>alert(1)</script>x");
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await page.locator("#errors-container", { hasText: "Hobby name: minimum" }).waitFor();
    assert.equal(await page.locator("#errors-container *").count(), 0);
    await page.fill('input[name="own_hobby"]', "Kite surfing");
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await page.locator("#title").waitFor();
    await describeOffer(page, "Kites at the lake", "Windy afternoons, all levels welcome");

    // A point the geocoder names no place for (at sea): the step's message, and the step stays.
    await page.waitForFunction(() => document.querySelector("#selected_location")?.value !== "");
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("update-coordinates", { detail: { latitude: "40", longitude: "-30" } })));
    await page.waitForFunction(() => document.querySelector("#selected_location").value === "40,-30");
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await page.locator("#errors-container", { hasText: "invalid location" }).waitFor();
    assert.equal(await page.locator("#image-upload-input").count(), 0);

    // The draft expires while the visitor is on the map.
    await context.addCookies([{ name: "aos", value: randomUUID(), url: base }]);
    await page.fill("#geo_input", "Berlin");
    await page.locator("#geo_input ~ div button", { hasText: "OK" }).click();
    await page.locator("#coordinatesList div[x-data]", { hasText: "Berlin" }).first().click();
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await page.locator("#errors-container", { hasText: "session expired or invalid" }).waitFor();
    assert.equal(await page.locator("#image-upload-input").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a pick on the map clears the address field and names its place once the address arrives", async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${base}/en/add-offer.html`);
    await pickHobby(page, "Ch", "Chess");
    await describeOffer(page, "Chess evenings", "Looking for a partner for long games");
    await page.fill("#geo_input", "Berlin");
    await page.locator("#geo_input ~ div button", { hasText: "OK" }).click();
    await page.locator("#coordinatesList div[x-data]", { hasText: "Berlin" }).first().click();
    await page.waitForFunction(() => document.querySelector("#selected_location").value === "52.52,13.405");
    // The map's answers wait until the test lets them go.
    const held = [];
    await page.route(/\/en\/reverse-geo\.html$/, (route) => held.push(route));
    const [x, y] = await page.evaluate(() => {
      const map = Alpine.$data(document.querySelector(".offer-geo")).map;
      map.setView([50, 10], 6, { animate: false });
      const p = map.latLngToContainerPoint([50.95, 6.96]);
      const box = map.getContainer().getBoundingClientRect();
      return [box.x + p.x, box.y + p.y];
    });
    await page.mouse.click(x, y);
    for (let i = 0; held.length < 1 && i < 100; i++) await sleep(50);
    // While the address is on its way, the field names no earlier place.
    assert.equal(await page.inputValue("#geo_input"), "");
    assert.notEqual(await page.inputValue("#selected_location"), "52.52,13.405");
    assert.equal(held.length, 1);
    await held[0].continue();
    await page.waitForFunction(() => document.querySelector("#geo_input").value !== "");
    assert.equal(await page.inputValue("#geo_input"), "Köln, Köln, Germany");
    // The step stores the place the field names.
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await page.locator("#image-upload-input").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a phone photo is cropped and stored as it is shown, upright", async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${base}/en/add-offer.html`);
    await pickHobby(page, "Ch", "Chess");
    await describeOffer(page, "Chess evenings", "Looking for a partner for long games");
    await pickAddress(page, "Berlin", "Berlin");
    const photo = await phonePhoto(page);
    await uploadSignedIn(context, page, "user_walk_photo", photo);

    // The cropper's box is 16:9 inside the shown 640×960 portrait, not inside the stored 960×640.
    const { job } = await lastJob(stack);
    assert.equal(job.user_id, "user_walk_photo");
    const stored = await fetch(`${env.MEETWISP_S3_ENDPOINT}/unverified-offer-images/${job.image_file_name}`);
    assert.equal(stored.status, 200);
    const image = await patchColours(page, Buffer.from(await stored.arrayBuffer()), [
      [0.1, 0.1],
      [0.9, 0.1],
      [0.1, 0.9],
      [0.9, 0.9],
    ]);
    assert.ok(image.width <= 640 && image.width >= 560, `${image.width}×${image.height}`);
    assert.ok(Math.abs(image.width / image.height - 16 / 9) < 0.01, `${image.width}×${image.height}`);
    // The crop is centred on the middle of the portrait, so each corner lies in its own quadrant.
    const rgb = (hex) => [...hex.slice(1)].map((d) => (d === "f" ? 255 : 0));
    const expected = QUADRANTS.flat().map(rgb);
    image.colours.forEach((c, i) => c.forEach((v, k) => assert.ok(Math.abs(v - expected[i][k]) < 60, `corner ${i}: ${c}`)));
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a running submit cannot be left, and a very small image is cropped within the ratio", async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${base}/en/add-offer.html`);
    await pickHobby(page, "Ch", "Chess");
    await describeOffer(page, "Chess evenings", "Looking for a partner for long games");
    await pickAddress(page, "Berlin", "Berlin");
    // The submit is held at the server's door while the page is looked at.
    let release;
    const held = new Promise((arrived) =>
      page.route(/add-offer\.html\?step=step4$/, (route) => {
        release = () => route.continue();
        arrived();
      }),
    );
    const tiny = await page.evaluate(async () => {
      const canvas = Object.assign(document.createElement("canvas"), { width: 24, height: 18 });
      const g = canvas.getContext("2d");
      g.fillStyle = "#36c";
      g.fillRect(0, 0, 24, 18);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    });
    const done = uploadSignedIn(context, page, "user_walk_tiny", { name: "tiny.png", mimeType: "image/png", buffer: Buffer.from(tiny) });
    await held;
    const content = page.locator("#add-offer-step-content");
    assert.equal(await content.locator('button[hx-get$="step=step3"]').isDisabled(), true);
    assert.equal(await content.locator('button[type="submit"]').isDisabled(), true);
    await content.locator('[role="status"]', { hasText: "your offer is being sent" }).waitFor();
    release();
    await done;
    const { job } = await lastJob(stack);
    assert.equal(job.user_id, "user_walk_tiny");
    const stored = await fetch(`${env.MEETWISP_S3_ENDPOINT}/unverified-offer-images/${job.image_file_name}`);
    const image = await patchColours(page, Buffer.from(await stored.arrayBuffer()), []);
    assert.ok(Math.abs(image.width / image.height - 16 / 9) <= 0.01, `${image.width}×${image.height}`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("an image too small for the ratio, or one the browser cannot read, is said so before anything is sent", async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${base}/es/add-offer.html`);
    await pickHobby(page, "Aj", "Ajedrez");
    await describeOffer(page, "Tardes de ajedrez", "Busco compañero para partidas largas");
    await page.waitForFunction(() => document.querySelector("#selected_location")?.value !== "");
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await page.locator("#image-upload-input").waitFor();
    const sent = [];
    page.on("request", (r) => r.method() === "POST" && r.url().includes("step=step4") && sent.push(r.url()));
    const small = await page.evaluate(async () => {
      const canvas = Object.assign(document.createElement("canvas"), { width: 12, height: 30 });
      canvas.getContext("2d").fillRect(0, 0, 12, 30);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    });
    await page.setInputFiles("#image-upload-input", { name: "small.png", mimeType: "image/png", buffer: Buffer.from(small) });
    await page.locator('[role="alert"]', { hasText: "esta imagen es demasiado pequeña" }).waitFor();
    await context.addCookies([{ name: "__session", value: stack.sessionToken("user_walk_small"), url: base }]);
    await page.evaluate(() => (window.__stubClerkName = "Ann"));
    await page.locator('#add-offer-step-content button[type="submit"]').click();
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').waitFor();
    // A file the browser cannot read is said so too, by its cause, and nothing is sent.
    await page.setInputFiles("#image-upload-input", { name: "broken.jpg", mimeType: "image/jpeg", buffer: Buffer.from("not a picture") });
    await page.locator('[role="alert"]', { hasText: "No se puede leer este archivo: elige una imagen PNG, JPG o WebP" }).waitFor();
    await page.locator('#add-offer-step-content button[type="submit"]').click();
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').waitFor();
    assert.deepEqual(sent, []);
    assert.equal(await page.locator("#image-upload-input").count(), 1);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("an expired sign-in is said in the page language and offered again", async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${base}/en/add-offer.html`);
    await pickHobby(page, "Ch", "Chess");
    await describeOffer(page, "Chess evenings", "Looking for a partner for long games");
    await pickAddress(page, "Berlin", "Berlin");
    // Signed in in the browser, but the token the server gets no longer verifies.
    await context.addCookies([{ name: "__session", value: stack.sessionToken("user_walk_again"), url: base }]);
    await page.evaluate(() => (window.__stubClerkName = "Ann"));
    await page.locator("#login button").click();
    await page.locator("#logout button").waitFor();
    await context.addCookies([{ name: "__session", value: "expired", url: base }]);
    const statuses = [];
    page.on("response", (r) => r.url().endsWith("step=step4") && statuses.push(r.status()));
    const content = page.locator("#add-offer-step-content");
    const publish = content.locator('button[type="submit"]');
    assert.equal(await publish.locator("span:visible").textContent(), "publish");
    await publish.click();
    await content.locator('[role="alert"]', { hasText: "your sign-in has expired: sign in again to publish" }).waitFor();
    assert.deepEqual(statuses, [403]);
    await page.locator("#login button").waitFor();
    // Signing in again publishes.
    await context.addCookies([{ name: "__session", value: stack.sessionToken("user_walk_again"), url: base }]);
    assert.equal(await publish.locator("span:visible").textContent(), "login and publish");
    await publish.click();
    await page.locator(".offer-processing-complete").waitFor();
    assert.deepEqual(statuses, [403, 200]);
    assert.equal((await lastJob(stack)).job.user_id, "user_walk_again");
    assert.deepEqual(problems, []);
    await context.close();
  });

  // Camera photos: the crop cut in the browser and scaled into the largest image sent, so that the
  // form fits the body rule; the stored object is the chosen part.
  const limits = JSON.parse(readFileSync(`${root}/common/request-limits.json`, "utf8"));
  const photos = [
    { lang: "en", width: 4000, height: 3000, grain: 28, quality: 0.85, bytes: [2.2e6, 3.2e6] },
    { lang: "en", width: 6000, height: 4000, grain: 33, quality: 0.9, bytes: [7e6, 10e6] },
    { lang: "es", width: 3000, height: 4000, grain: 28, quality: 0.85, bytes: [2.2e6, 3.2e6], sideways: true },
  ];
  for (const shot of photos) {
    const kind = `${shot.width}×${shot.height}${shot.sideways ? " with EXIF orientation 6" : ""}`;
    test(`a ${kind} camera photo becomes a listing with the chosen crop (${shot.lang})`, async () => {
      const { context, page, problems } = await visitor();
      await page.goto(`${base}/${shot.lang}/add-offer.html`);
      if (shot.lang === "en") {
        await pickHobby(page, "Ch", "Chess");
        await describeOffer(page, "Chess evenings", "Looking for a partner for long games");
        await pickAddress(page, "Berlin", "Berlin");
      } else {
        await pickHobby(page, "Aj", "Ajedrez");
        await describeOffer(page, "Tardes de ajedrez", "Busco compañero para partidas largas");
        await page.waitForFunction(() => document.querySelector("#selected_location")?.value !== "");
        await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
        await page.locator("#image-upload-input").waitFor();
      }
      const file = await cameraPhoto(page, shot.width, shot.height, shot);
      assert.ok(file.buffer.length >= shot.bytes[0] && file.buffer.length <= shot.bytes[1], `${file.buffer.length} bytes`);
      await page.setInputFiles("#image-upload-input", file);
      await page.waitForFunction(() => Number(document.querySelector('input[name="crop_width"]').value) > 0);
      // The visitor's crop: half the width from 30 % across, over the quadrants' corner, which lies
      // at 40 % of its width and 60 % of its height.
      const cropHeight = (0.5 * shot.width * 9) / 16;
      const chosen = { x: 0.3 * shot.width, y: shot.height / 2 - 0.6 * cropHeight, width: 0.5 * shot.width, height: cropHeight };
      await page.evaluate((box) => window.Alpine.$data(document.querySelector(".offer-image-upload")).cropper.setData(box), chosen);
      const sent = [];
      page.on("request", (r) => r.method() === "POST" && r.url().endsWith("step=step4") && sent.push(r.postDataBuffer()?.length ?? 0));
      await context.addCookies([{ name: "__session", value: stack.sessionToken(`user_camera_${shot.width}`), url: base }]);
      await page.evaluate(() => (window.__stubClerkName = "Ann"));
      const started = Date.now();
      await page.locator('#add-offer-step-content button[type="submit"]').click();
      await page.locator(".offer-processing-complete").waitFor();
      console.log(`SUBMIT_TIME ${kind} ${shot.lang}: ${Date.now() - started} ms, ${file.buffer.length} bytes chosen, ${sent[0]} bytes posted`);
      assert.equal(sent.length, 1);
      assert.ok(sent[0] <= limits.max_body_bytes, `${sent[0]} bytes posted`);

      const { job } = await lastJob(stack);
      assert.equal(job.user_id, `user_camera_${shot.width}`);
      const stored = await fetch(`${env.MEETWISP_S3_ENDPOINT}/unverified-offer-images/${job.image_file_name}`);
      assert.equal(stored.status, 200);
      // Inside the crop, away from the quadrants' edges.
      const points = [[0.2, 0.3], [0.6, 0.3], [0.2, 0.85], [0.6, 0.85]];
      const image = await patchColours(page, Buffer.from(await stored.arrayBuffer()), points);
      // The crop is cut first and then scaled into the largest image sent.
      const scale = Math.min(1, limits.image_max_edge / chosen.width);
      assert.ok(Math.abs(image.width - chosen.width * scale) <= 3, `${image.width}×${image.height} for ${chosen.width * scale}`);
      assert.ok(Math.abs(image.width / image.height - 16 / 9) <= 0.01, `${image.width}×${image.height}`);
      const rgb = (hex) => [...hex.slice(1)].map((d) => (d === "f" ? 255 : 0));
      points.forEach(([fx, fy], i) => {
        const column = chosen.x + fx * chosen.width < shot.width / 2 ? 0 : 1;
        const row = chosen.y + fy * chosen.height < shot.height / 2 ? 0 : 1;
        const expected = rgb(QUADRANTS[row][column]);
        image.colours[i].forEach((v, k) => assert.ok(Math.abs(v - expected[k]) < 60, `point ${i}: ${image.colours[i]} for ${expected}`));
      });
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  test("signing in and out from the page header with the configured provider script", async () => {
    const { context, page, problems } = await visitor({ standin: true });
    await page.goto(`${base}/en/index.html`);
    await page.evaluate(() => (window.__stubClerkName = "Ann"));
    await page.locator("#login button").click();
    await page.locator("#logout button").waitFor();
    // The token came from the stand-in's session service, and this server accepts it.
    const token = (await context.cookies(base)).find((c) => c.name === "__session");
    assert.ok(token, "no session token");
    const status = await fetch(`${base}/en/auth-status.html`, { headers: { cookie: `__session=${token.value}` } });
    assert.match(await status.text(), /id="logout"/);
    await page.locator("#logout button").click();
    await page.locator("#login button").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a provider script that cannot load ends in the signed-out state after 10 s", async () => {
    const { context, page } = await visitor();
    await context.route(/clerk\.browser\.js$/, (route) => route.abort());
    const errors = [];
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    // The page's clock stands still but for the test's own steps.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1_000);
    await page.goto(`${base}/en/index.html`);
    const spinner = page.locator("header img.loading-indicator");
    const login = page.locator("#login button");
    await page.clock.runFor(9_900);
    assert.equal(await spinner.isVisible(), true);
    assert.equal(await login.count(), 0);
    await page.clock.runFor(100);
    // htmx fetches and settles the status fragment on timers of its own.
    await page.clock.resume();
    await login.waitFor();
    assert.equal(await spinner.isVisible(), false);
    // What was reported: the failed load and the provider that never came.
    assert.ok(errors.some((e) => /did not load/.test(e)), errors.join("\n"));
    for (const e of errors) assert.match(e, /ERR_FAILED|did not load/);
    await context.close();
  });

  test("the page is styled by the utility classes it carries", async () => {
    const { context, page, problems } = await visitor();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${base}/en/add-offer.html`);
    const styles = await page.evaluate(() => {
      const pick = (el, ...names) => names.map((n) => getComputedStyle(el)[n]);
      const popular = document.querySelector("div.popular-hobbies");
      return {
        title: pick(document.querySelector("section h1"), "fontSize", "paddingTop", "fontWeight", "textTransform"),
        help: pick(document.querySelector("section h1 + div"), "paddingBottom", "textAlign"),
        side: pick(popular.parentElement, "display", "flexShrink"),
        popular: pick(popular, "borderTopWidth", "borderTopStyle", "paddingLeft"),
      };
    });
    assert.deepEqual(styles, {
      title: ["18px", "20px", "700", "capitalize"],
      help: ["100px", "center"],
      side: ["block", "0"],
      popular: ["1px", "solid", "16px"],
    });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the hobby search's hint fits its field in every language, on a desktop and on a phone", async () => {
    const { context, page, problems } = await visitor();
    const cut = [];
    for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 740 }]) {
      await page.setViewportSize(viewport);
      for (const lang of ["en", "es", "pt", "ru", "uk"]) {
        await page.goto(`${base}/${lang}/add-offer.html`);
        const fit = await page.evaluate(() => {
          const input = document.querySelector('input[name="search"]');
          const style = getComputedStyle(input, "::placeholder");
          const g = document.createElement("canvas").getContext("2d");
          g.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const inner = input.clientWidth - parseFloat(getComputedStyle(input).paddingLeft) - parseFloat(getComputedStyle(input).paddingRight);
          const page = document.documentElement;
          return { text: input.placeholder, needed: g.measureText(input.placeholder).width, inner, overflow: page.scrollWidth > page.clientWidth };
        });
        if (fit.needed > fit.inner || fit.overflow) cut.push(`${viewport.width} ${lang}: ${fit.text} needs ${Math.ceil(fit.needed)} of ${Math.floor(fit.inner)} px${fit.overflow ? ", the page scrolls sideways" : ""}`);
      }
    }
    assert.deepEqual(cut, []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the same walk in Spanish", async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${base}/es/add-offer.html`);
    assert.match(new URL(page.url()).pathname, /^\/es\/germany\/bavaria\/munich\/add-offer\.html$/);
    await pickHobby(page, "Aj", "Ajedrez");
    await describeOffer(page, "Tardes de ajedrez", "Busco compañero para partidas largas");
    // The map opens on the visitor's own place, which the geocoder names.
    await page.waitForFunction(() => document.querySelector("#selected_location")?.value === "48.1374,11.5755");
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await page.locator("#image-upload-input").waitFor();
    const id = await aosCookie(context);
    await uploadSignedIn(context, page, "user_walk_es");
    assert.equal(await page.locator(".offer-processing-complete a").getAttribute("href"), "/es/index.html");
    const { job, msgId } = await lastJob(stack);
    // The job is the publishing session's; the browser's next offer has a session of its own.
    assert.equal(msgId, id);
    assert.notEqual(await aosCookie(context), id);
    assert.equal(job.user_id, "user_walk_es");
    assert.equal(job.step_session.step3_data.city, "München");
    assert.deepEqual(problems, []);
    await context.close();
  });
});
