// The htmx wizard's photo step in Chromium against the page listener over the real services: a
// tight crop of a 50 MP photo keeps its pixels, a logo on a clear ground keeps its transparency,
// a 12 MB phone photo becomes a listing, the crop editor fits long pictures in the window, and
// the files it cannot send are refused before sending with a sentence in the page language.
// The large files are made in the page: handing them over takes longer than making them.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { launchChromium } from "./stack.mjs";
import { lastJob, startWalk } from "./wizard_walk.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
const env = process.env;
const LIMITS = JSON.parse(readFileSync(`${root}/common/request-limits.json`, "utf8"));

let stack;
let base;
let browser;

before(async () => {
  ({ stack, base } = await startWalk("photo"));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

const WALKS = {
  en: { prefix: "Ch", hobby: "Chess", title: "Chess evenings", offer: "Looking for a partner for long games" },
  es: { prefix: "Aj", hobby: "Ajedrez", title: "Tardes de ajedrez", offer: "Busco compañero para partidas largas" },
  pt: { prefix: "Xa", hobby: "Xadrez", title: "Noites de xadrez", offer: "Procuro parceiro para partidas longas" },
};

// A visitor placed in Munich by its address at the photo step, in `lang`; nothing leaves the
// machine. `touch`: a phone's touch screen.
async function atPhotoStep(lang = "en", viewport = { width: 1280, height: 800 }, { touch = false } = {}) {
  const context = await browser.newContext({
    extraHTTPHeaders: { "X-Forwarded-For": "127.0.0.1" },
    viewport,
    ...(touch ? { hasTouch: true, isMobile: true, deviceScaleFactor: 2 } : {}),
  });
  await context.route(
    (url) => !url.href.startsWith(base),
    (route) => route.abort(),
  );
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  const walk = WALKS[lang];
  const next = page.locator('#add-offer-step-content button[type="submit"]:not([disabled])');
  await page.goto(`${base}/${lang}/add-offer.html`);
  await page.locator('input[name="search"]').pressSequentially(walk.prefix);
  await page.locator("[data-result-row]", { hasText: walk.hobby }).click();
  await next.click();
  await page.fill("#title", walk.title);
  await page.fill("#offer", walk.offer);
  await next.click();
  await page.waitForFunction(() => document.querySelector("#selected_location")?.value !== "");
  await next.click();
  await page.locator("#image-upload-input").waitFor();
  const posted = [];
  page.on(
    "request",
    (r) => r.method() === "POST" && r.url().endsWith("step=step4") && posted.push(r.postDataBuffer()?.length ?? 0),
  );
  return { context, page, problems, posted };
}

// Chooses a file the page makes, as a visitor's choice: `kind` "photo" (quadrants with a camera's
// grain, as JPEG), "logo" (black lettering and a block on a clear ground, as PNG), "long" (a PNG
// screenshot) or "bytes" (`text` under `name` and `type`). Gives the file's size.
function choose(page, spec) {
  return page.evaluate(async (spec) => {
    let file;
    if (spec.kind === "bytes") file = new File([spec.text], spec.name, { type: spec.type });
    else {
      const { width, height } = spec;
      const canvas = Object.assign(document.createElement("canvas"), { width, height });
      const g = canvas.getContext("2d");
      if (spec.kind === "logo") {
        g.fillStyle = "#000";
        g.font = `bold ${Math.round(height / 5)}px sans-serif`;
        g.fillText("Chess club", width * 0.2, height * 0.3);
        g.fillRect(width * 0.4, height * 0.4, width * 0.2, height * 0.2);
      } else {
        ["#f00", "#0f0", "#00f", "#ff0"].forEach((colour, i) => {
          g.fillStyle = colour;
          g.fillRect((i % 2) * (width / 2), Math.floor(i / 2) * (height / 2), width / 2, height / 2);
        });
      }
      if (spec.grain) {
        // A tile of noise over the picture, as a camera's grain makes the file large.
        const tile = Object.assign(document.createElement("canvas"), { width: 509, height: 509 });
        const t = tile.getContext("2d");
        const noise = t.createImageData(509, 509);
        let seed = 7;
        for (let i = 0; i < noise.data.length; i += 4) {
          seed = (seed * 1103515245 + 12345) % 2147483648;
          noise.data[i] = noise.data[i + 1] = noise.data[i + 2] = seed % 256;
          noise.data[i + 3] = spec.grain;
        }
        t.putImageData(noise, 0, 0);
        g.fillStyle = g.createPattern(tile, "repeat");
        g.fillRect(0, 0, width, height);
      }
      const type = spec.kind === "photo" ? "image/jpeg" : "image/png";
      const blob = await new Promise((r) => canvas.toBlob(r, type, spec.quality));
      canvas.width = canvas.height = 0;
      file = new File([blob], type === "image/png" ? `${spec.kind}.png` : "photo.jpg", { type });
    }
    // The crop of a photo chosen before is forgotten, so that a ready crop is this file's.
    const cropWidth = document.querySelector('input[name="crop_width"]');
    if (cropWidth) cropWidth.value = "";
    const files = new DataTransfer();
    files.items.add(file);
    const input = document.querySelector("#image-upload-input");
    input.files = files.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
    return file.size;
  }, spec);
}

const cropperReady = (page) =>
  page.waitForFunction(() => Number(document.querySelector('input[name="crop_width"]').value) > 0);

// Signs in as `userId` and publishes; the job on the stream once the completion shows.
async function publish(context, page, userId) {
  await context.addCookies([{ name: "__session", value: stack.sessionToken(userId), url: base }]);
  await page.evaluate(() => (window.__stubClerkName = "Ann"));
  await page.locator('#add-offer-step-content button[type="submit"]').click();
  await page.locator(".offer-processing-complete").waitFor({ timeout: 120000 });
  const { job } = await lastJob(stack);
  assert.equal(job.user_id, userId);
  return job;
}

// The stored picture of the job, decoded by the page: its size, the alpha near its corner and
// the colour in its middle.
async function stored(page, job) {
  const answer = await fetch(`${env.MEETWISP_S3_ENDPOINT}/unverified-offer-images/${job.image_file_name}`);
  assert.equal(answer.status, 200);
  const base64 = Buffer.from(await answer.arrayBuffer()).toString("base64");
  return page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes]));
    const canvas = Object.assign(document.createElement("canvas"), { width: bitmap.width, height: bitmap.height });
    const g = canvas.getContext("2d");
    g.drawImage(bitmap, 0, 0);
    return {
      width: bitmap.width,
      height: bitmap.height,
      corner: g.getImageData(4, 4, 1, 1).data[3],
      middle: [...g.getImageData(Math.floor(bitmap.width / 2), Math.floor(bitmap.height / 2), 1, 1).data],
    };
  }, base64);
}

const setCrop = (page, box) =>
  page.evaluate((box) => window.Alpine.$data(document.querySelector(".offer-image-upload")).cropper.setData(box), box);

describe("the htmx wizard's photo step", () => {
  test("a tight crop of a 50 MP photo keeps its pixels, cut before it is scaled", async () => {
    const { context, page, problems, posted } = await atPhotoStep();
    await choose(page, { kind: "photo", width: 8160, height: 6120, quality: 0.9 });
    await cropperReady(page);
    // Over the quadrants' corner: red above, blue below on the left of the middle.
    await setCrop(page, { x: 3500, y: 2700, width: 1287, height: 724 });
    const job = await publish(context, page, "user_photo_tight");
    assert.equal(posted.length, 1);
    assert.ok(posted[0] <= LIMITS.max_body_bytes, `${posted[0]} bytes posted`);
    const image = await stored(page, job);
    assert.ok(image.width >= 1287, `${image.width}×${image.height}`);
    assert.ok(Math.abs(image.width / image.height - 16 / 9) <= 0.01, `${image.width}×${image.height}`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a logo on a clear ground is stored keeping its transparency", async () => {
    const { context, page, problems } = await atPhotoStep();
    // Wider than the largest edge sent, so that the page encodes the crop itself.
    await choose(page, { kind: "logo", width: 3200, height: 1800 });
    await cropperReady(page);
    await setCrop(page, { x: 0, y: 0, width: 3200, height: 1800 });
    const image = await stored(page, await publish(context, page, "user_photo_logo"));
    assert.deepEqual({ corner: image.corner, middle: image.middle }, { corner: 0, middle: [0, 0, 0, 255] });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a 12 MB phone photo becomes a listing", async () => {
    const { context, page, problems, posted } = await atPhotoStep();
    const bytes = await choose(page, { kind: "photo", width: 8000, height: 6000, grain: 60, quality: 0.93 });
    assert.ok(bytes >= 12e6 && bytes <= LIMITS.image_max_file_bytes, `${bytes} bytes`);
    await cropperReady(page);
    const job = await publish(context, page, "user_photo_phone");
    assert.ok(posted[0] <= LIMITS.max_body_bytes, `${posted[0]} bytes posted`);
    const image = await stored(page, job);
    assert.ok(image.width >= 1900 && image.width <= LIMITS.image_max_edge, `${image.width}×${image.height}`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // A touch drag of the crop box on a phone, 20 px right and 20 px up to the top edge, during which
  // the page is laid out again with no room for the cropper for a moment (as when the browser's
  // bars come and go): the crop should stay the size the visitor chose, and the photo should never
  // be called too small. A narrower window after it still makes the box smaller on the screen only.
  test("a phone's touch drag through a re-layout keeps the crop the visitor chose", async () => {
    const { context, page, problems } = await atPhotoStep("pt", { width: 360, height: 740 }, { touch: true });
    await choose(page, { kind: "photo", width: 6000, height: 4000, quality: 0.9 });
    await cropperReady(page);
    const crop = () =>
      page.evaluate(() =>
        ["crop_x", "crop_y", "crop_width", "crop_height"].map(
          (n) => document.querySelector(`input[name="${n}"]`).value,
        ),
      );
    const chosen = await crop();
    const face = await page.locator(".cropper-face").boundingBox();
    const cdp = await context.newCDPSession(page);
    const at = (dx, dy) => [{ x: face.x + face.width / 2 + dx, y: face.y + face.height / 2 + dy }];
    await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: at(0, 0) });
    for (let step = 1; step <= 8; step++) {
      await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: at(2.5 * step, -2.5 * step) });
      if (step === 4)
        await page.evaluate(() => {
          const box = document.querySelector(".cropper-container").parentElement;
          box.style.display = "none";
          window.dispatchEvent(new Event("resize"));
          box.style.display = "";
          window.dispatchEvent(new Event("resize"));
        });
    }
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    const moved = await crop();
    assert.deepEqual(moved.slice(2), chosen.slice(2));
    assert.ok(Number(moved[0]) > Number(chosen[0]) && Number(moved[1]) < Number(chosen[1]), `${moved} from ${chosen}`);
    const box = await page.locator(".cropper-face").boundingBox();
    assert.ok(Math.abs(box.width - face.width) < 2 && Math.abs(box.height - face.height) < 2, JSON.stringify(box));
    await page.setViewportSize({ width: 300, height: 740 });
    await page.waitForFunction((width) => document.querySelector(".cropper-face").offsetWidth < width - 10, box.width);
    assert.deepEqual((await crop()).slice(2), chosen.slice(2));
    assert.equal(await page.getByText("Esta imagem é pequena demais", { exact: false }).isVisible(), false);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the crop editor fits a long screenshot and a strip in the window, on a desktop and a phone either way up", async () => {
    const unfit = [];
    // A desktop, a phone, and the phone turned sideways.
    for (const viewport of [
      { width: 1280, height: 800 },
      { width: 360, height: 740 },
      { width: 740, height: 360 },
    ]) {
      const { context, page, problems } = await atPhotoStep("en", viewport);
      for (const [width, height] of [
        [1080, 5000],
        [60, 3000],
      ]) {
        await choose(page, { kind: "long", width, height });
        await cropperReady(page);
        // The visitor scrolls until "publish", below the form, shows at the window's foot; the whole
        // picture and its frame are then in view too.
        const publish = page.locator('#add-offer-step-content button[type="submit"]');
        await publish.evaluate((e) => e.scrollIntoView({ block: "end" }));
        for (const [what, control] of [
          ["picture", page.locator(".cropper-container")],
          ["frame", page.locator(".cropper-crop-box")],
          ["publish", publish],
        ]) {
          const reached = await control.evaluate((e) => {
            const box = e.getBoundingClientRect();
            const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
            return box.top >= 0 && box.bottom <= innerHeight && (e.contains(hit) || e.parentElement.contains(hit));
          });
          if (!reached) unfit.push(`${viewport.width}: ${width}×${height}: ${what}`);
        }
      }
      assert.deepEqual(problems, []);
      await context.close();
    }
    assert.deepEqual(unfit, []);
  });

  // A 1080 × 7000 screenshot on a phone shows 62 px wide: its crop box is a few dozen pixels, and
  // its corner handle once covered its centre.
  test("the crop box is named for the keys on a desktop and for a finger on a phone, where a drag from anywhere inside a small box moves it", async () => {
    for (const [lang, viewport, touch, name] of [
      [
        "en",
        { width: 1280, height: 800 },
        false,
        "crop area: the arrow keys move it, Shift with the arrow keys resizes it",
      ],
      [
        "pt",
        { width: 360, height: 740 },
        true,
        "área de recorte: arraste-a para movê-la, arraste o canto para mudar o tamanho",
      ],
    ]) {
      const { context, page, problems } = await atPhotoStep(lang, viewport, { touch });
      await choose(page, { kind: "long", width: 1080, height: 7000 });
      await cropperReady(page);
      const box = page.locator(".cropper-crop-box");
      assert.equal(await box.getAttribute("aria-label"), name);
      if (touch) {
        await box.evaluate((e) => e.scrollIntoView({ block: "center" }));
        const grabs = await box.evaluate((e) => {
          const b = e.getBoundingClientRect();
          const found = [];
          for (const fx of [0.1, 0.3, 0.5, 0.7, 0.9])
            for (const fy of [0.2, 0.5, 0.8]) {
              const hit = document.elementFromPoint(b.x + b.width * fx, b.y + b.height * fy);
              const action = hit?.closest("[data-cropper-action]")?.getAttribute("data-cropper-action");
              if (action !== "all") found.push(`${fx},${fy}: ${action}`);
            }
          return found;
        });
        assert.deepEqual(grabs, []);
        // A finger's drag from the centre, 12 px down: the box moves and keeps its size.
        const before = await page.evaluate(() =>
          [
            document.querySelector('input[name="crop_y"]').value,
            document.querySelector('input[name="crop_width"]').value,
          ].map(Number),
        );
        const face = await box.boundingBox();
        const cdp = await context.newCDPSession(page);
        const at = (dy) => [{ x: face.x + face.width / 2, y: face.y + face.height / 2 + dy }];
        await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: at(0) });
        for (let step = 1; step <= 4; step++)
          await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: at(3 * step) });
        await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
        const moved = await page.evaluate(() =>
          [
            document.querySelector('input[name="crop_y"]').value,
            document.querySelector('input[name="crop_width"]').value,
          ].map(Number),
        );
        assert.ok(moved[0] > before[0] && moved[1] === before[1], `${moved} from ${before}`);
      }
      assert.deepEqual(problems, []);
      await context.close();
    }
  });

  test("what the page cannot send is refused before sending, in the page language", async () => {
    const { context, page, problems, posted } = await atPhotoStep("es");
    // The chooser offers only what the page sends.
    assert.equal(await page.getAttribute("#image-upload-input", "accept"), "image/png, image/jpeg, image/webp");
    const publish = page.locator('#add-offer-step-content button[type="submit"]');
    const alert = page.locator('#add-offer-step-content [role="alert"]:visible');
    await context.addCookies([{ name: "__session", value: stack.sessionToken("user_photo_refused"), url: base }]);
    await page.evaluate(() => (window.__stubClerkName = "Ann"));
    const tiff = Buffer.from("49492a0008000000", "hex").toString("latin1");
    const cases = [
      [
        { name: "notes.txt", type: "text/plain", text: "not an image\n" },
        /^Solo se pueden usar imágenes PNG, JPG o WebP$/,
      ],
      [
        { name: "scan.tiff", type: "image/tiff", text: tiff },
        /^No se puede leer este archivo: elige una imagen PNG, JPG o WebP$/,
      ],
      [
        { name: "notes.jpg", type: "image/jpeg", text: "not a picture" },
        /^No se puede leer este archivo: elige una imagen PNG, JPG o WebP$/,
      ],
      [
        { name: "huge.jpg", type: "image/jpeg", size: LIMITS.image_max_file_bytes + 1 },
        /^Esta foto es demasiado grande.*\(más de \u2068?25\u2069? MB\).*captura/,
      ],
    ];
    for (const [file, sentence] of cases) {
      if (file.size) {
        await page.evaluate(({ name, type, size }) => {
          const bytes = new Uint8Array(size);
          bytes.set([0xff, 0xd8, 0xff, 0xe0]);
          const files = new DataTransfer();
          files.items.add(new File([bytes], name, { type }));
          const input = document.querySelector("#image-upload-input");
          input.files = files.files;
          input.dispatchEvent(new Event("change", { bubbles: true }));
        }, file);
      } else await choose(page, { kind: "bytes", ...file });
      // The previous file's sentence may still show for a moment.
      await alert
        .filter({ hasText: sentence })
        .first()
        .waitFor({ timeout: 10000 })
        .catch(() => {});
      assert.match(await alert.innerText(), sentence, file.name);
      // Publishing says it again and sends nothing.
      await publish.click();
      await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').waitFor();
      assert.match(await alert.innerText(), sentence, file.name);
    }
    assert.deepEqual(posted, []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("an exception while the photo is readied shows the request-failed line", async () => {
    const { context, page, problems, posted } = await atPhotoStep();
    await choose(page, { kind: "photo", width: 3200, height: 1800, quality: 0.9 });
    await cropperReady(page);
    // An older engine without a constructible DataTransfer.
    await page.evaluate(() => {
      window.DataTransfer = function () {
        throw new TypeError("Illegal constructor");
      };
    });
    await context.addCookies([{ name: "__session", value: stack.sessionToken("user_photo_throw"), url: base }]);
    await page.evaluate(() => (window.__stubClerkName = "Ann"));
    await page.locator('#add-offer-step-content button[type="submit"]').click();
    await page
      .locator('#add-offer-step-content [role="alert"]', { hasText: "request failed, please try again" })
      .waitFor();
    assert.deepEqual(posted, []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
