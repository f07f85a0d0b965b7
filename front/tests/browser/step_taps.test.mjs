// A phone's double taps on the steps' Next and previous of both wizards, over the real services:
// the second tap never acts on the step swapped in under it, so the step reached and the map's
// point are what one tap gives; and a click that comes without a press of its own (a screen
// reader's), right after a tap on step 3's Next, publishes.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Stack, open, waitFor } from "./stack.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
const SEEN_MS = JSON.parse(fs.readFileSync(path.join(root, "common/press-rule.json"), "utf8")).seen_ms;
const PHONE = { viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };

let stack;
let base;

before(async () => {
  stack = await Stack.start("step_taps", root, { devSignIn: true });
  base = await stack.serveProgram(process.env.MEETWISP_SERVER);
});

after(async () => {
  await stack?.stop();
});

const reactive = {
  next: (page) => page.locator("main button.px-8"),
  previous: (page) => page.locator("main button.px-6"),
  step: (page) => Number(new URL(page.url()).searchParams.get("step") ?? 1),
  reverse: /\/api\/reverse_geo/,
  // The hobby step starts without a choice when it is come back to, and the describe step after
  // a hobby chosen again without its texts.
  async ready(page, step, title) {
    if (step === 1) {
      await page.getByPlaceholder("Type to search hobbies...").pressSequentially("Che");
      await page.locator("main button", { hasText: "Chess" }).first().click();
    } else if (step === 2 && (await page.locator("#post-title").inputValue()) === "") {
      await page.locator("#post-title").fill(title);
      await page.locator("#post-description").fill("Long games, all levels welcome");
    }
  },
  async toImageStep(page, title) {
    await page.goto(`${base}/en/post.html`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    await page.getByPlaceholder("Type to search hobbies...").pressSequentially("Che");
    await page.locator("main button", { hasText: "Chess" }).first().click();
    await reactive.next(page).click();
    await page.locator("#post-title").fill(title);
    await page.locator("#post-description").fill("Long games, all levels welcome");
    await reactive.next(page).click();
    await page.getByPlaceholder("Enter address").pressSequentially("Berl");
    await page.locator("main div.z-30 button", { hasText: "Berlin" }).first().click();
    await reactive.next(page).locator(":scope:not([disabled])").click();
    await page.locator("main button", { hasText: /^Submit$/ }).waitFor();
  },
  publish: (page) => page.locator("main button", { hasText: /^Submit$/ }),
  published: (page) => page.locator("h1", { hasText: "Post submitted for review" }),
};

const htmx = {
  next: (page) => page.locator('#add-offer-step-content button[type="submit"]'),
  previous: (page) => page.locator("#add-offer-step-content button[hx-get]"),
  step: (page) =>
    page.evaluate(
      () =>
        ['input[name="search"]', "#title", "#geo_input", "#image-upload-input"].findIndex((s) =>
          document.querySelector(`#add-offer-step-content ${s}`),
        ) + 1,
    ),
  reverse: /\/reverse/,
  ready: async () => {},
  async toImageStep(page, title) {
    const next = () => htmx.next(page).locator(":scope:not([disabled])").click();
    await page.goto(`${stack.pages}/en/add-offer.html`);
    await page.locator('input[name="search"]').pressSequentially("Che");
    await page.locator("[data-result-row]", { hasText: "Chess" }).click();
    await next();
    await page.locator("#title").waitFor();
    await page.fill("#title", title);
    await page.fill("#offer", "Long games, all levels welcome");
    await next();
    await page.locator("#geo_input").waitFor();
    await page.fill("#geo_input", "Berlin");
    await page.locator("#geo_input ~ div button", { hasText: "OK" }).click();
    await page.locator("#coordinatesList div[x-data]", { hasText: "Berlin" }).first().click();
    await page.waitForFunction(() => document.querySelector("#selected_location")?.value !== "");
    await next();
    await page.locator("#image-upload-input").waitFor();
  },
  publish: (page) => htmx.next(page),
  published: (page) => page.locator(".offer-processing-complete"),
};

// A phone signed in on both roads whose clicks and presses the test can count, and which knows
// when none of its requests is under way.
async function phone(user) {
  const context = await stack.visitorContext(base, PHONE);
  await context.addCookies([{ name: "__session", value: stack.sessionToken(user), url: stack.pages }]);
  await context.addInitScript(() => {
    window.__clicks = 0;
    window.__downs = [];
    window.addEventListener("click", () => (window.__clicks += 1), true);
    window.addEventListener("pointerdown", (e) => window.__downs.push(e.timeStamp), true);
  });
  const { page, problems } = await open(context);
  const underWay = new Set();
  const calls = [];
  page.on("request", (r) => {
    if (!["fetch", "xhr"].includes(r.resourceType())) return;
    underWay.add(r);
    calls.push(r.url());
  });
  for (const end of ["requestfinished", "requestfailed"]) page.on(end, (r) => underWay.delete(r));
  const idle = () => waitFor("the page's requests", () => underWay.size === 0);
  return { context, page, problems, calls, idle };
}

// When the shown step was put on the page, in the page's clock (0 for the step the page came with).
const shownAt = (page) => page.evaluate(() => Number(document.querySelector("[data-shown-at]")?.dataset.shownAt ?? 0));

// Until a finger's tap on the shown step counts.
const untilTapsCount = (page) =>
  page.waitForFunction((seen) => {
    const shown = Number(document.querySelector("[data-shown-at]")?.dataset.shownAt ?? 0);
    return performance.now() > shown + seen;
  }, SEEN_MS);

// Two taps `gap` ms apart at the middle of `button`; whether the second was one of a double tap:
// begun before the step it brought was shown, or within SEEN_MS of it (a loaded machine can
// make the gap longer than that).
async function doubleTap(page, button, gap, row) {
  await button.scrollIntoViewIfNeeded();
  const box = await button.boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  const clicks = await page.evaluate(() => window.__clicks);
  await page.touchscreen.tap(x, y);
  await sleep(gap);
  await page.touchscreen.tap(x, y);
  // Both clicks, so that whatever they started is under way; a browser that took the two taps for
  // one gesture gives the second none.
  await waitFor(`the first click of ${row}`, () => page.evaluate((n) => window.__clicks >= n, clicks + 1));
  await waitFor(`the second click of ${row}`, () => page.evaluate((n) => window.__clicks >= n, clicks + 2), 3000).catch(
    () => {},
  );
  const second = await page.evaluate(() => window.__downs.at(-1));
  return async () => second < (await shownAt(page)) + SEEN_MS;
}

// Round the steps from step 4: previous to step 1, then Next to step 4.
const ROUND = [
  [4, "previous", 3],
  [3, "previous", 2],
  [2, "previous", 1],
  [1, "next", 2],
  [2, "next", 3],
  [3, "next", 4],
];

describe("a double tap on a step's button on a phone", () => {
  for (const [name, road] of Object.entries({ htmx, reactive })) {
    test(`${name}: acts as one tap, on Next and previous of every step, 50 to 600 ms apart`, async () => {
      const { context, page, problems, calls, idle } = await phone(`user_taps_${name}`);
      const title = `Taps ${name}`;
      await road.toImageStep(page, title);
      const seen = stack.jobs.seen.length;
      const picks = () => calls.filter((url) => road.reverse.test(url)).length;
      for (const gap of [50, 250, 600]) {
        for (const [from, button, to] of ROUND) {
          const row = `${button} on step ${from}, ${gap} ms`;
          for (let tries = 0; ; tries += 1) {
            const before = picks();
            await road.ready(page, from, title);
            await untilTapsCount(page);
            const wasDouble = await doubleTap(page, road[button](page), gap, row);
            await idle();
            assert.equal(await road.step(page), to, row);
            assert.equal(picks(), before, `${row}: no point picked on the map`);
            if (await wasDouble()) break;
            assert.ok(tries < 3, `${row}: the second tap came late every time`);
            // Not a double tap on this machine: from the step before again.
            await road[button === "next" ? "previous" : "next"](page).click();
            await waitFor(`step ${from}`, async () => (await road.step(page)) === from);
            await idle();
          }
          if (to === 4) assert.equal(stack.jobs.seen.length, seen, `${row}: nothing published`);
        }
      }
      // Right after the last tap on step 3's Next, a screen reader's click on Submit, which comes
      // without a press: it publishes, at the point chosen before the taps.
      await road.publish(page).waitFor();
      await road
        .publish(page)
        .evaluate((b) => b.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, detail: 1 })));
      await road.published(page).waitFor();
      await waitFor("the job", () => stack.jobs.seen.length > seen);
      const jobs = stack.jobs.seen.slice(seen).map(({ job }) => job);
      assert.deepEqual(
        jobs.map((job) => job.step_session.step2_data.title),
        [title],
      );
      assert.deepEqual(jobs[0].step_session.step3_data.coordinates, { latitude: 52.52, longitude: 13.405 });
      // The confirmation's placeholder picture is on a host the page may not reach here.
      assert.deepEqual(
        problems.filter((p) => !/ERR_FAILED \(https:\/\/placehold\.co\//.test(p)),
        [],
      );
      await context.close();
    });
  }
});
