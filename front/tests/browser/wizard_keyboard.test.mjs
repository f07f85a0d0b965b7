// The htmx add-offer wizard by keyboard and by its texts, in Chromium against the page listener
// over the real services: a keyboard-only visitor from the entry page to a published offer at a
// searched place, unscoped and IP-located; Enter and a single letter in the address field; the
// hobby search on input; Cancel after Previous; placeholders that fit their fields in every
// language on a desktop and on a phone.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { cutPlaceholders, launchChromium } from "./stack.mjs";
import { drawnPng, lastJob, startWalk } from "./wizard_walk.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
const env = process.env;
const LANGUAGES = ["en", "es", "pt", "ru", "uk"];

let stack;
let base;
let browser;

before(async () => {
  ({ stack, base } = await startWalk("keys"));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

// A visitor on the unscoped road, or placed in Munich by its address (`located`); nothing leaves
// the machine.
async function visitor({ located }) {
  const context = await browser.newContext(located ? { extraHTTPHeaders: { "X-Forwarded-For": "127.0.0.1" } } : {});
  await context.route(
    (url) => !url.href.startsWith(base),
    (route) => route.abort(),
  );
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  return { context, page, problems };
}

// A message's text in a language's htmx-page resource (a one-line message).
function message(lang, key) {
  const text = readFileSync(`${root}/locales/${lang}/pages.ftl`, "utf8");
  const found = new RegExp(`^${key} *= *(.*)$`, "m").exec(text);
  assert.ok(found, `${key} in ${lang}`);
  return found[1].trim();
}

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el
      ? `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""} ${(el.getAttribute("name") ?? el.textContent ?? "").trim()}`
      : "none";
  });

// Presses Tab until the focused element matches `selector`; the number of presses.
async function tabTo(page, selector, limit = 40) {
  for (let presses = 0; presses <= limit; presses++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return presses;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${selector}; focus on ${await focused(page)}`);
}

// The focus lands on the new step's heading (or a field) by itself.
async function focusLandsOn(page, selector) {
  try {
    await page.waitForFunction((s) => document.activeElement?.matches(s), selector, { timeout: 10000 });
  } catch {
    assert.fail(`focus on ${await focused(page)}, not on ${selector}`);
  }
}

const cropFields = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      ["x", "y", "width", "height"].map((k) => [k, Number(document.querySelector(`input[name="crop_${k}"]`).value)]),
    ),
  );

async function storedSize(page, key) {
  const stored = await fetch(`${env.MEETWISP_S3_ENDPOINT}/unverified-offer-images/${key}`);
  assert.equal(stored.status, 200);
  const bytes = Array.from(new Uint8Array(await stored.arrayBuffer()));
  return page.evaluate(async (bytes) => {
    const bitmap = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: "image/webp" }));
    return { width: bitmap.width, height: bitmap.height };
  }, bytes);
}

describe("the htmx wizard by keyboard alone", () => {
  const walks = [
    {
      road: "unscoped",
      located: false,
      lang: "en",
      hobby: "Chess",
      title: "Chess evenings",
      offer: "Looking for a partner for long games",
    },
    {
      road: "IP-located",
      located: true,
      lang: "es",
      hobby: "Ajedrez",
      title: "Tardes de ajedrez",
      offer: "Busco compañero para partidas largas",
    },
  ];
  for (const walk of walks) {
    test(`the ${walk.road} road (${walk.lang}): from the entry page to an offer at a searched place, with a changed crop`, async () => {
      const { context, page, problems } = await visitor(walk);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.goto(`${base}/${walk.lang}/add-offer.html`);
      if (walk.located) assert.match(new URL(page.url()).pathname, /\/munich\/add-offer\.html$/);
      const sent = [];
      page.on("request", (r) => r.method() === "POST" && sent.push(new URL(r.url()).search));
      // The file chooser is watched from the start: its interception is in place before any key.
      const chooser = new Promise((opened) => page.once("filechooser", opened));

      // Step 1: the search field, a result row reached by the arrow key and chosen by Enter.
      await tabTo(page, 'input[name="search"]');
      // Each letter sends a search; the rows of the whole name are the last to land, and a row
      // focused before them would be swapped away.
      const settled = page.evaluate(
        (term) =>
          new Promise((done) =>
            document.addEventListener("htmx:afterSettle", function landed(e) {
              if (e.detail.requestConfig?.formData?.get("search") !== term) return;
              document.removeEventListener("htmx:afterSettle", landed);
              done();
            }),
          ),
        walk.hobby,
      );
      await page.keyboard.type(walk.hobby);
      await settled;
      await page.locator("[data-result-row]", { hasText: walk.hobby }).waitFor();
      await page.keyboard.press("ArrowDown");
      assert.equal((await page.evaluate(() => document.activeElement.textContent)).trim(), walk.hobby);
      await page.keyboard.press("Enter");
      await tabTo(page, '#add-offer-step-content button[type="submit"]:not([disabled])');
      await page.keyboard.press("Enter");

      // Step 2: its heading has the focus, so that a screen reader names the step; the title is next.
      await focusLandsOn(page, ".offer-details h4");
      await tabTo(page, "#title");
      await page.keyboard.type(walk.title);
      await page.keyboard.press("Tab");
      await page.keyboard.type(walk.offer);
      await tabTo(page, '#add-offer-step-content button[type="submit"]:not([disabled])');
      await page.keyboard.press("Enter");

      // Step 3: its heading has the focus; in the address field Enter searches, Space chooses a result.
      await focusLandsOn(page, ".offer-geo h4");
      await tabTo(page, "#geo_input");
      await page.keyboard.type("Berlin");
      await page.keyboard.press("Enter");
      await page.locator("#coordinatesList [x-data]", { hasText: "Berlin" }).first().waitFor();
      await page.keyboard.press("ArrowDown");
      assert.match(await page.evaluate(() => document.activeElement.textContent), /Berlin/);
      await page.keyboard.press("Space");
      await page.waitForFunction(() => document.querySelector("#selected_location").value === "52.52,13.405");
      await tabTo(page, '#add-offer-step-content button[type="submit"]:not([disabled])');
      await page.keyboard.press("Enter");

      // Step 4: its heading has the focus; the file field's chooser opens from the keyboard.
      await focusLandsOn(page, ".offer-image-upload h4");
      await tabTo(page, "#image-upload-input");
      await page.keyboard.press("Space");
      const opened = await Promise.race([
        chooser,
        page.waitForTimeout(30000).then(() => assert.fail("Space opened no file chooser")),
      ]);
      // Under the largest edge sent, so the crop is stored as chosen.
      await opened.setFiles(await drawnPng(page, 1600, 900));
      await page.waitForFunction(() => Number(document.querySelector('input[name="crop_width"]').value) > 0);
      const start = await cropFields(page);
      assert.ok(Math.abs(start.width - 1440) <= 2, JSON.stringify(start));

      // The crop box: named in the page language, moved by the arrows, resized with Shift.
      await tabTo(page, ".cropper-crop-box");
      assert.equal(
        await page.locator(".cropper-crop-box").getAttribute("aria-label"),
        message(walk.lang, "crop-box-name"),
      );
      for (let i = 0; i < 3; i++) await page.keyboard.press("Shift+ArrowLeft");
      for (let i = 0; i < 2; i++) await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowUp");
      const chosen = await cropFields(page);
      // Three shrinks by 2 % of the width about the centre, then 4 % to the right and 2 % up.
      const expected = { x: 80 + 48 + 64, y: 45 + 27 - 18, width: 1344, height: 756 };
      for (const k of Object.keys(expected))
        assert.ok(Math.abs(chosen[k] - expected[k]) <= 2, `${k}: ${JSON.stringify(chosen)}`);
      assert.ok(Math.abs(chosen.width / chosen.height - 16 / 9) <= 0.01, JSON.stringify(chosen));
      // Pressed against the edge, it stays inside the image.
      for (let i = 0; i < 30; i++) await page.keyboard.press("ArrowRight");
      const edge = await cropFields(page);
      assert.ok(
        edge.x + edge.width <= 1600 && edge.x + edge.width >= 1598 && edge.width === chosen.width,
        JSON.stringify(edge),
      );
      for (let i = 0; i < 30; i++) await page.keyboard.press("Shift+ArrowRight");
      const widest = await cropFields(page);
      assert.ok(widest.width >= 1598 && widest.width <= 1600 && widest.height <= 900, JSON.stringify(widest));
      for (let i = 0; i < 10; i++) await page.keyboard.press("Shift+ArrowLeft");
      const final = await cropFields(page);

      // Publishing: the provider's stand-in signs the visitor in.
      await context.addCookies([{ name: "__session", value: stack.sessionToken(`user_keys_${walk.lang}`), url: base }]);
      await page.evaluate(() => (window.__stubClerkName = "Ann"));
      await tabTo(page, '#add-offer-step-content button[type="submit"]');
      await page.keyboard.press("Enter");
      // The closing step's heading takes the focus.
      await focusLandsOn(page, ".offer-processing-complete h4");

      const { job } = await lastJob(stack);
      assert.equal(job.user_id, `user_keys_${walk.lang}`);
      assert.equal(job.step_session.step3_data.city, "Berlin");
      assert.equal(job.step_session.step2_data.title, walk.title);
      const size = await storedSize(page, job.image_file_name);
      assert.ok(
        Math.abs(size.width - final.width) <= 2 && Math.abs(size.width - 1280) <= 2,
        `${JSON.stringify(size)} for ${JSON.stringify(final)}`,
      );
      assert.equal(sent.filter((s) => s.includes("step=step3")).length, 1, sent.join(" "));
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  // Enter in the address field searches as OK does and never sends the step: on the unscoped page
  // it did nothing, on the located one it sent the step with the visitor's own place. A single
  // letter is not sent; the page asks for two.
  for (const road of [
    { name: "unscoped", located: false },
    { name: "IP-located", located: true },
  ]) {
    test(`Enter in the address field searches, and one letter asks for two, on the ${road.name} page`, async () => {
      const { context, page, problems } = await visitor(road);
      await page.goto(`${base}/pt/add-offer.html`);
      await toLocationStep(page);
      const sent = [];
      page.on(
        "request",
        (r) => r.method() === "POST" && sent.push(new URL(r.url()).pathname + new URL(r.url()).search),
      );
      const field = page.locator("#geo_input");
      await field.pressSequentially("Berlin");
      await field.press("Enter");
      await page.locator("#coordinatesList [x-data]", { hasText: "Berlin" }).first().waitFor();
      assert.deepEqual(sent, ["/pt/search-geo.html"]);
      // One letter, by Enter and by OK: said in the page language, and nothing is sent.
      const hint = page.locator('[role="alert"]', { hasText: message("pt", "min-symbols-to-start-search") });
      for (const send of [
        () => field.press("Enter"),
        () => page.locator("#geo_input ~ div button", { hasText: "OK" }).click(),
      ]) {
        await field.fill("B");
        await send();
        await hint.waitFor();
      }
      await field.pressSequentially("e");
      // Typing takes the hint away; Alpine hides it on its next tick.
      await hint.waitFor({ state: "hidden" });
      assert.deepEqual(sent, ["/pt/search-geo.html"]);
      assert.equal(await page.locator("#geo_input").count(), 1);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  test("a field gone into before the new step settles keeps the focus; a step left alone gives it to its heading", async () => {
    const { context, page, problems } = await visitor({ located: false });
    await page.goto(`${base}/en/add-offer.html`);
    // The moment between a step shown and its swap settled, stretched so the visitor is surely in it.
    await page.evaluate(() => (window.htmx.config.defaultSettleDelay = 1500));
    await page.locator('input[name="search"]').pressSequentially("Chess");
    await page.locator("[data-result-row]", { hasText: "Chess" }).click();
    const step2 = page.evaluate(
      () =>
        new Promise((done) =>
          document.addEventListener("htmx:afterSettle", function stepIn(e) {
            if (e.target.id !== "add-offer-step-content") return;
            document.removeEventListener("htmx:afterSettle", stepIn);
            done();
          }),
        ),
    );
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await page.locator("#title").click();
    await page.keyboard.type("Chess");
    await step2;
    await page.keyboard.type(" on Sundays");
    assert.equal(await page.locator("#title").inputValue(), "Chess on Sundays");
    await page.fill("#offer", "Looking for a partner for long games");
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await focusLandsOn(page, ".offer-geo h4");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the hobby search starts on input, as from a paste or a voice input, without keys", async () => {
    const { context, page, problems } = await visitor({ located: false });
    await page.goto(`${base}/en/add-offer.html`);
    await page.fill('input[name="search"]', "Chess");
    await page.locator("[data-result-row]", { hasText: "Chess" }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("Cancel of an own hobby after Previous looks as on the full page", async () => {
    const { context, page, problems } = await visitor({ located: false });
    await page.goto(`${base}/en/add-offer.html`);
    const cancelLook = async () => {
      await page.locator('input[name="search"]').pressSequentially("Zz");
      await page.locator("[data-result-container] a").click();
      const cancel = page.locator('#add-offer-step-content button[type="button"]', { hasText: "cancel" });
      await cancel.waitFor();
      const look = await cancel.evaluate((el) =>
        ["color", "backgroundColor", "cursor"].map((k) => getComputedStyle(el)[k]),
      );
      await cancel.click();
      return look;
    };
    const onPage = await cancelLook();
    await page.locator('input[name="search"]').pressSequentially("Chess");
    await page.locator("[data-result-row]", { hasText: "Chess" }).click();
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await page.locator("#title").waitFor();
    await page.locator('#add-offer-step-content button[hx-get$="step=step1"]').click();
    await page.locator('input[name="search"]').waitFor();
    assert.deepEqual(await cancelLook(), onPage);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

// On the way to step 3 with the mouse.
async function toLocationStep(page) {
  await page.locator('input[name="search"]').pressSequentially("Zz");
  await page.locator("[data-result-container] a").click();
  await page.fill('input[name="own_hobby"]', "Kites");
  await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
  await page.locator("#title").waitFor();
  await page.fill("#title", "Kites at the lake");
  await page.fill("#offer", "Windy afternoons, all levels welcome");
  await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
  await page.locator("#geo_input").waitFor();
}

describe("the htmx wizard's placeholders", () => {
  test("every field's placeholder fits it in every language, on a desktop and on a phone", async () => {
    const { context, page, problems } = await visitor({ located: true });
    const cut = [];
    const measure = async (selector) => cut.push(...(await cutPlaceholders(page, selector)));
    for (const lang of LANGUAGES) {
      // A new visitor each time: a draft would open step 1 at its own hobby.
      await context.clearCookies();
      await page.goto(`${base}/${lang}/add-offer.html`);
      await measure('input[name="search"]');
      await page.locator('input[name="search"]').pressSequentially("Zz");
      await page.locator("[data-result-container] a").click();
      await measure('input[name="own_hobby"]');
      await page.fill('input[name="own_hobby"]', "Kites");
      await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
      await page.locator("#title").waitFor();
      await measure("#title");
      await page.fill("#title", "Kites at the lake");
      await page.fill("#offer", "Windy afternoons, all levels welcome");
      await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
      await page.locator("#geo_input").waitFor();
      await measure("#geo_input");
    }
    assert.deepEqual(cut, []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
