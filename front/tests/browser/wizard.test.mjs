// The htmx add-offer wizard walked in a real browser against the page listener over the real
// services (PostgreSQL, NATS, the object store, the hosted-service stand-in): an IP-located
// visitor from the entry to the completion fragment, then the job on the stream and the image in
// the object store; going back through the steps; 422 messages in place; an expired draft;
// signing in through the configured provider script; the walk in Spanish.
import assert from "node:assert/strict";
import { createHash, randomUUID } from "node:crypto";
import { after, before, describe, test } from "node:test";
import { launchChromium } from "./stack.mjs";
import {
  describeOffer,
  lastJob,
  patchColours,
  pickAddress,
  pickHobby,
  startWalk,
  uploadSignedIn as upload,
  walkVisitor,
} from "./wizard_walk.mjs";
import { setTimeout as sleep } from "node:timers/promises";
import fs from "node:fs";
import path from "node:path";

const env = process.env;
const SEEN_MS = JSON.parse(
  fs.readFileSync(path.join(env.MEETWISP_SOURCE_ROOT, "common/press-rule.json"), "utf8"),
).seen_ms;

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

const visitor = (options) => walkVisitor(browser, base, options);
const uploadSignedIn = (...args) => upload(stack, ...args);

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
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent("update-coordinates", { detail: { latitude: "40", longitude: "-30" } })),
    );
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
    const done = uploadSignedIn(context, page, "user_walk_tiny", {
      name: "tiny.png",
      mimeType: "image/png",
      buffer: Buffer.from(tiny),
    });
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
    await page.setInputFiles("#image-upload-input", {
      name: "small.png",
      mimeType: "image/png",
      buffer: Buffer.from(small),
    });
    await page.locator('[role="alert"]', { hasText: "esta imagen es demasiado pequeña" }).waitFor();
    await context.addCookies([{ name: "__session", value: stack.sessionToken("user_walk_small"), url: base }]);
    await page.evaluate(() => (window.__stubClerkName = "Ann"));
    await page.locator('#add-offer-step-content button[type="submit"]').click();
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').waitFor();
    // A file the browser cannot read is said so too, by its cause, and nothing is sent.
    await page.setInputFiles("#image-upload-input", {
      name: "broken.jpg",
      mimeType: "image/jpeg",
      buffer: Buffer.from("not a picture"),
    });
    await page
      .locator('[role="alert"]', { hasText: "No se puede leer este archivo: elige una imagen PNG, JPG o WebP" })
      .waitFor();
    await page.locator('#add-offer-step-content button[type="submit"]').click();
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').waitFor();
    assert.deepEqual(sent, []);
    assert.equal(await page.locator("#image-upload-input").count(), 1);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("an expired sign-in is said in the page language and offered again", async () => {
    const { context, page, problems } = await visitor({ standin: true });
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
    await content
      .locator('[role="alert"]', { hasText: "your sign-in has expired: sign in again to publish" })
      .waitFor();
    assert.deepEqual(statuses, [403]);
    await page.locator("#login button").waitFor();
    // Signing in again publishes, with the fresh token the provider's session gives.
    assert.equal(await publish.locator("span:visible").textContent(), "login and publish");
    await publish.click();
    await page.locator(".offer-processing-complete").waitFor();
    assert.deepEqual(statuses, [403, 200]);
    const ann = "user_dev_" + createHash("sha256").update("Ann").digest("hex").slice(0, 16);
    assert.equal((await lastJob(stack)).job.user_id, ann);
    assert.deepEqual(problems, []);
    await context.close();
  });

  const SEARCH = /\/search-hobby\.html$/;
  test("a hobby search is counted in characters as the server counts them: one emoji is too short and is not sent", async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${base}/en/add-offer.html`);
    const searches = [];
    page.on("response", (r) => SEARCH.test(r.url()) && searches.push(r.status()));
    const field = page.locator('input[name="search"]');
    // [typed, whether it is searched]: a code point each, as the limits table counts.
    for (const [term, searched] of [
      ["🎸", false],
      [" a ", false],
      ["🎸🎸", true],
      ["Ch", true],
    ]) {
      const before = searches.length;
      const answered = searched && page.waitForResponse(SEARCH);
      await field.fill(term);
      if (answered) await answered;
      else await sleep(300);
      assert.equal(searches.length > before, searched, `${JSON.stringify(term)}: ${searches}`);
    }
    assert.deepEqual(
      searches.filter((s) => s !== 200),
      [],
    );
    assert.equal(await page.locator("#errors-container [data-request-failed]").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("an own hobby name, a title and a description are counted in characters as the server counts them", async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${base}/uk/add-offer.html`);
    const next = page.locator('#add-offer-step-content button[type="submit"]');
    await page.locator('input[name="search"]').pressSequentially("Zz");
    await page.locator("a", { hasText: "додайте своє" }).click();
    // [field, typed, whether Next goes on]: one emoji is two UTF-16 units but one character.
    const own = 'input[name="own_hobby"]';
    for (const [typed, enabled] of [
      ["🎸", false],
      [" \u3000й\u3000 ", false],
      ["Йо", true],
    ]) {
      await page.fill(own, typed);
      assert.equal(await next.isEnabled(), enabled, JSON.stringify(typed));
    }
    await next.click();
    await page.locator("#title").waitFor();
    await page.fill("#offer", "Шахи в парку");
    for (const [field, typed, enabled] of [
      ["#title", "🎸🎸🎸🎸", false],
      ["#title", "e\u0301e\u0301", false],
      ["#title", "🎸🎸🎸🎸🎸", true],
      ["#offer", "🎸🎸🎸🎸🎸 abc", false],
      ["#offer", "Шахи в парку", true],
    ]) {
      await page.fill(field, typed);
      assert.equal(await next.isEnabled(), enabled, `${field} ${JSON.stringify(typed)}`);
    }
    await next.click();
    await page.locator("#geo_input").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("Back and then Forward on steps 2 to 4 bring the wizard back with the stored draft", async () => {
    const { context, page, problems } = await visitor({ cached: true });
    await page.goto(`${base}/en/index.html`);
    await page.goto(`${base}/en/add-offer.html`);
    const next = page.locator('#add-offer-step-content button[type="submit"]:not([disabled])');
    await pickHobby(page, "Ch", "Chess");
    // From each step the browser goes back to the page before the wizard and forward again: the
    // wizard shows the stored hobby, and its next steps what was stored in them.
    const rounds = [
      ["step 2", async () => {}],
      ["step 3", () => describeOffer(page, "Chess evenings", "Looking for a partner for long games")],
      ["step 4", () => pickAddress(page, "Berlin", "Berlin")],
    ];
    for (const [step, reach] of rounds) {
      await reach();
      await page.goBack();
      assert.match(page.url(), /\/en\/index\.html$/, step);
      await page.goForward();
      await page.locator("[data-result-container]", { hasText: "Chess" }).waitFor();
      await next.click();
      await page.locator("#title").waitFor();
      if (step === "step 2") continue;
      assert.equal(await page.inputValue("#title"), "Chess evenings", step);
      await next.click();
      await page.locator("#geo_input").waitFor();
      if (step === "step 3") continue;
      await page.waitForFunction(() => document.querySelector("#selected_location")?.value === "52.52,13.405");
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("on a phone, a tap begun before step 4 could be seen never publishes; a tap on publish does", async () => {
    const { context, page, problems } = await visitor({ phone: true });
    await context.addInitScript(() => {
      window.__downs = [];
      window.addEventListener("pointerdown", (e) => window.__downs.push(e.timeStamp), true);
    });
    await page.goto(`${base}/en/add-offer.html`);
    await pickHobby(page, "Ch", "Chess");
    await describeOffer(page, "Chess evenings", "Looking for a partner for long games");
    await page.waitForFunction(() => document.querySelector("#selected_location")?.value !== "");
    // Signed in as soon as a tap on publish counts, so that it would publish at once.
    await context.addCookies([{ name: "__session", value: stack.sessionToken("user_walk_taps"), url: base }]);
    await page.evaluate(() => (window.__stubClerkName = "Ann"));
    const published = [];
    page.on("request", (r) => r.method() === "POST" && r.url().endsWith("step=step4") && published.push(r.url()));
    const content = page.locator("#add-offer-step-content");
    const next = content.locator('button[type="submit"]:not([disabled])');
    const cdp = await context.newCDPSession(page);
    const finger = (type, x, y) =>
      cdp.send("Input.dispatchTouchEvent", { type, touchPoints: type === "touchEnd" ? [] : [{ x, y }] });
    // Until a finger's tap on the shown step counts: past its shown-at time (in the page's clock).
    const untilTapsCount = () =>
      page.waitForFunction((seen) => {
        const shown = Number(document.querySelector("[data-shown-at]")?.dataset.shownAt ?? 0);
        return performance.now() > shown + seen;
      }, SEEN_MS);
    // No publish goes through while the rows run.
    await page.route(/step=step4$/, (route) => route.abort());
    // Each a tap on step 3's Next and a second one at the same spot.
    const rows = [
      ["a double tap", 50],
      ["a second tap after 600 ms", 600],
      ["a finger already down when step 4 comes", "held"],
    ];
    for (const [what, gap] of rows) {
      await page.locator("#geo_input").waitFor();
      await untilTapsCount();
      await next.scrollIntoViewIfNeeded();
      const box = await next.boundingBox();
      const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
      if (gap === "held") {
        // The step's answer waits until the finger is down again.
        let release;
        const held = new Promise((arrived) =>
          page.route(
            /step=step3$/,
            (route) => {
              release = () => route.continue();
              arrived();
            },
            { times: 1 },
          ),
        );
        await page.touchscreen.tap(x, y);
        await held;
        await finger("touchStart", x, y);
        release();
        await page.locator("#image-upload-input").waitFor();
        await finger("touchEnd");
      } else if (gap === 600) {
        // The second tap lands on step 4 however long it took to come: 600 ms after the first, or
        // at once when step 4 came later. A machine so loaded that the tap came only once it
        // counts tested nothing: its publish is not let through, and the row is tried again.
        await page.touchscreen.tap(x, y);
        const first = await page.evaluate(() => window.__downs.at(-1));
        await page.locator("#image-upload-input").waitFor();
        await page.waitForFunction((at) => performance.now() >= at, first + gap);
        await page.touchscreen.tap(x, y);
        const second = await page.evaluate(() => window.__downs.at(-1));
        const shown = await page.evaluate(() => Number(document.querySelector("[data-shown-at]").dataset.shownAt));
        if (second >= shown + SEEN_MS) {
          assert.ok(rows.length < 6, `${what}: the second tap came late every time`);
          published.length = 0;
          rows.push([what, gap]);
          await untilTapsCount();
          await content.locator('button[hx-get$="step=step3"]').tap();
          continue;
        }
      } else {
        await page.touchscreen.tap(x, y);
        await sleep(gap);
        await page.touchscreen.tap(x, y);
      }
      await page.locator("#image-upload-input").waitFor();
      await sleep(500);
      assert.deepEqual(published, [], what);
      assert.equal(await page.locator(".offer-processing-complete").count(), 0, what);
      await untilTapsCount();
      await content.locator('button[hx-get$="step=step3"]').tap();
    }
    // A deliberate tap, once the step has been on the screen for a moment, publishes.
    await page.unroute(/step=step4$/);
    await page.locator("#geo_input").waitFor();
    await untilTapsCount();
    await next.tap();
    await page.locator("#image-upload-input").waitFor();
    await untilTapsCount();
    await content.locator('button[type="submit"]').tap();
    await page.locator(".offer-processing-complete").waitFor();
    assert.equal(published.length, 1);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('signed out, a double click on "login and publish" opens the sign-in once; a later click opens it again', async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${base}/en/add-offer.html`);
    await pickHobby(page, "Ch", "Chess");
    await describeOffer(page, "Chess evenings", "Looking for a partner for long games");
    await pickAddress(page, "Berlin", "Berlin");
    // The provider's stand-in asks for a name in a prompt; the visitor closes it.
    let prompts = 0;
    page.on("dialog", (dialog) => {
      prompts += 1;
      void dialog.dismiss();
    });
    const publish = page.locator('#add-offer-step-content button[type="submit"]');
    assert.equal(await publish.locator("span:visible").textContent(), "login and publish");
    // Each count once the prompt has come, and a moment more for one that should not.
    const promptsAfter = async (action, least) => {
      await action();
      for (let i = 0; prompts < least && i < 200; i++) await sleep(50);
      await sleep(500);
      return prompts;
    };
    assert.equal(await promptsAfter(() => publish.dblclick(), 1), 1);
    assert.equal(await promptsAfter(() => publish.click(), 2), 2);
    assert.equal(await page.locator(".offer-processing-complete").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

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
    assert.ok(
      errors.some((e) => /did not load/.test(e)),
      errors.join("\n"),
    );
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
    for (const viewport of [
      { width: 1280, height: 800 },
      { width: 360, height: 740 },
    ]) {
      await page.setViewportSize(viewport);
      for (const lang of ["en", "es", "pt", "ru", "uk"]) {
        await page.goto(`${base}/${lang}/add-offer.html`);
        const fit = await page.evaluate(() => {
          const input = document.querySelector('input[name="search"]');
          const style = getComputedStyle(input, "::placeholder");
          const g = document.createElement("canvas").getContext("2d");
          g.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const inner =
            input.clientWidth -
            parseFloat(getComputedStyle(input).paddingLeft) -
            parseFloat(getComputedStyle(input).paddingRight);
          const page = document.documentElement;
          return {
            text: input.placeholder,
            needed: g.measureText(input.placeholder).width,
            inner,
            overflow: page.scrollWidth > page.clientWidth,
          };
        });
        if (fit.needed > fit.inner || fit.overflow)
          cut.push(
            `${viewport.width} ${lang}: ${fit.text} needs ${Math.ceil(fit.needed)} of ${Math.floor(fit.inner)} px${fit.overflow ? ", the page scrolls sideways" : ""}`,
          );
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
