// One visitor in one browser window on both wizards of the server program over the real services
// and the offer worker: offers published one after another, on one road and on the two in turn,
// each stored once; a double click on Next and an answer lost on the way, after which the window
// alone still publishes what it shows; a publish whose answer was lost, sent again, confirmed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Stack, open, waitFor } from "./stack.mjs";
import { natsRequest } from "./wizard_walk.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
const env = process.env;

let stack;
let base;
let jobs;

// The stand-in geocoder's case of this suite: its tests program its answers.
const geocoderCase = `one_browser_${process.pid}`;
const control = (what, init) => fetch(`${env.MEETWISP_STANDIN_URL}/__control/cases/${geocoderCase}${what}`, init);

before(async () => {
  stack = await Stack.start("one_browser", root, { devSignIn: true });
  base = await stack.serveProgram(env.MEETWISP_SERVER, {
    VORLAN__MAPSCO_CONFIG__BASE_URL: `${env.MEETWISP_STANDIN_URL}/case/${geocoderCase}/mapsco`,
  });
  jobs = stack.jobs;
});

after(async () => {
  await stack?.stop();
  await control("", { method: "DELETE" }).catch(() => {});
});

// The geocoder refuses the next reverse lookup, as one at its rate limit does.
async function refuseNextReverse() {
  const rule = { path: "/mapsco/reverse", status: 429, json: { error: "Rate limited" }, times: 1 };
  const r = await control("/rules", { method: "POST", body: JSON.stringify(rule) });
  assert.equal(r.status, 200, await r.text());
}

// A message of the UI resources as the pages show it.
function message(lang, key) {
  const text = fs.readFileSync(path.join(root, "locales", lang, "interface.ftl"), "utf8");
  const line = text.split("\n").find((l) => l.startsWith(`${key} =`));
  assert.ok(line, `${lang}: ${key}`);
  return line.slice(key.length + 2).trim();
}

// Waits until `titles` are all stored (or the wait is over), then checks that each is stored once.
async function storedOnce(tag, titles) {
  await waitFor("the listings", () => stack.listingTitles(tag).length >= titles.length, 60000).catch(() => {});
  assert.deepEqual(stack.listingTitles(tag), [...titles].sort());
}

// The job stream's duplicate window, in milliseconds: copies of a message id within it are dropped.
async function setDuplicateWindow(ms) {
  const info = await natsRequest(stack.natsPort, "$JS.API.STREAM.INFO.jobs", "");
  assert.ok(info.config, JSON.stringify(info));
  const updated = await natsRequest(
    stack.natsPort,
    "$JS.API.STREAM.UPDATE.jobs",
    JSON.stringify({ ...info.config, duplicate_window: ms * 1e6 }),
  );
  assert.equal(updated.config?.duplicate_window, ms * 1e6, JSON.stringify(updated));
}

// A visitor signed in on both roads: the token cookie for the pages, the stand-in provider on the UI.
async function visitorContext(user) {
  const context = await stack.visitorContext(base);
  await context.addCookies([{ name: "__session", value: stack.sessionToken(user), url: stack.pages }]);
  return context;
}

// Drops the answer of the first request that `match` picks once the server has given it, as a
// network that loses it does; later ones pass. Resolves once it dropped one.
function loseOneAnswer(page, match) {
  let lost;
  const dropped = new Promise((r) => (lost = r));
  let done = false;
  void page.route(match, async (route) => {
    if (done || route.request().method() !== "POST") return route.continue();
    done = true;
    await route.fetch();
    await route.abort("connectionreset");
    lost();
  });
  return dropped;
}

const reactive = {
  next: (page) => page.locator("main button.px-8"),
  atStep: (page, n) => page.waitForFunction((n) => new URL(location.href).searchParams.get("step") === String(n), n),

  // The four steps from the wizard's start, as a visitor walks them; `onDescribe` presses Next on
  // the describe step in its own way.
  async walk(page, title, { onDescribe, onLocation, stopAtSubmit } = {}) {
    await page.goto(`${base}/en/post.html`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    await page.getByPlaceholder("Type to search hobbies...").pressSequentially("Che");
    await page.locator("main button", { hasText: "Chess" }).first().click();
    await reactive.next(page).click();
    await reactive.atStep(page, 2);
    await page.locator("#post-title").fill(title);
    await page.locator("#post-description").fill("Long games, all levels welcome");
    if (onDescribe) await onDescribe(page);
    else await reactive.next(page).click();
    await reactive.atStep(page, 3);
    await page.getByPlaceholder("Enter address").pressSequentially("Berl");
    await page.locator("main div.z-30 button", { hasText: "Berlin" }).first().click();
    if (onLocation) await onLocation(page);
    await reactive.next(page).locator(":scope:not([disabled])").click();
    await reactive.atStep(page, 4);
    if (stopAtSubmit) return page.locator("main button", { hasText: /^Submit$/ }).waitFor();
    await page.locator("main button", { hasText: /^Submit$/ }).click();
    const refusal = page.locator("main div.border-rose-200");
    await page.locator("h1", { hasText: "Post submitted for review" }).or(refusal).waitFor();
    assert.deepEqual(await refusal.allInnerTexts(), []);
  },
};

const htmx = {
  submit: (page) => page.locator('#add-offer-step-content button[type="submit"]:not([disabled])'),

  async walk(page, title, options) {
    await htmx.toImageStep(page, title, options);
    await htmx.submit(page).click();
    const refusal = page.locator("#errors-container:not(:empty)");
    await page.locator(".offer-processing-complete").or(refusal).waitFor();
    assert.deepEqual(await refusal.allInnerTexts(), []);
  },

  async toImageStep(page, title, { onDescribe } = {}) {
    const submit = htmx.submit;
    await page.goto(`${stack.pages}/en/add-offer.html`);
    if (!(await page.locator("[data-result-row]").count())) {
      await page.locator('input[name="search"]').pressSequentially("Che");
      await page.locator("[data-result-row]", { hasText: "Chess" }).click();
    }
    await submit(page).click();
    await page.locator("#title").waitFor();
    await page.fill("#title", title);
    await page.fill("#offer", "Long games, all levels welcome");
    if (onDescribe) await onDescribe(page);
    else await submit(page).click();
    await page.locator("#geo_input").waitFor();
    await page.fill("#geo_input", "Berlin");
    await page.locator("#geo_input ~ div button", { hasText: "OK" }).click();
    await page.locator("#coordinatesList div[x-data]", { hasText: "Berlin" }).first().click();
    await page.waitForFunction(() => document.querySelector("#selected_location")?.value !== "");
    await submit(page).click();
    await page.locator("#image-upload-input").waitFor();
  },
};

const roads = { htmx, reactive };

describe("offers one after another from one browser", () => {
  // htmx twice, the UI twice, then htmx again: each road after itself and after the other.
  const order = ["htmx", "htmx", "reactive", "reactive", "htmx"];

  // Within the job stream's duplicate window a second offer under the first one's id is dropped;
  // after it, its listing id (made from the job id) is the first one's. Both are walked, the
  // second with a window short enough to be over between two offers.
  for (const [window, dupeMs] of [
    ["within a minute", undefined],
    ["after the duplicate window", 100],
  ]) {
    test(`every offer is stored once, ${window}`, async () => {
      if (dupeMs !== undefined) await setDuplicateWindow(dupeMs);
      try {
        const tag = `In a row ${dupeMs ?? "now"}`;
        const context = await visitorContext("user_in_a_row");
        const { page, problems } = await open(context);
        const titles = order.map((road, i) => `${tag} ${i + 1} ${road}`);
        const seen = jobs.seen.length;
        for (const [i, road] of order.entries()) await roads[road].walk(page, titles[i]);
        await storedOnce(tag, titles);
        const published = jobs.seen.slice(seen);
        assert.deepEqual(
          published.map(({ job }) => job.step_session.step2_data.title),
          titles,
        );
        assert.equal(new Set(published.map(({ msgId }) => msgId)).size, titles.length);
        assert.deepEqual(
          problems.filter((p) => !p.includes("https://placehold.co/")),
          [],
        );
        await context.close();
      } finally {
        if (dupeMs !== undefined) await setDuplicateWindow(120000);
      }
    });
  }

  // The answer to the publish is lost; the visitor presses Submit again and gets the confirmation
  // the first answer would have shown. The next offer, on the other road, is one of its own.
  const lost = [
    {
      road: "htmx",
      then: "reactive",
      toSubmit: (page, title) => htmx.toImageStep(page, title),
      press: (page) => htmx.submit(page).click(),
      answer: /step=step4/,
      confirmation: (page) => page.locator(".offer-processing-complete"),
    },
    {
      road: "reactive",
      then: "htmx",
      toSubmit: (page, title) => reactive.walk(page, title, { stopAtSubmit: true }),
      press: (page) => page.locator("main button", { hasText: /^Submit$/ }).click(),
      answer: /\/api\/submit/,
      confirmation: (page) => page.locator("h1", { hasText: "Post submitted for review" }),
    },
  ];
  for (const road of lost) {
    test(`${road.road}: a submit sent again after its answer was lost shows the confirmation, publishes once, and the next offer is stored`, async () => {
      const context = await visitorContext(`user_lost_submit_${road.road}`);
      const { page } = await open(context);
      const tag = `Lost submit ${road.road}`;
      const seen = jobs.seen.length;
      await road.toSubmit(page, `${tag} first`);
      const dropped = loseOneAnswer(page, road.answer);
      await road.press(page);
      await dropped;
      await road.press(page);
      await road.confirmation(page).waitFor();
      await roads[road.then].walk(page, `${tag} next`);
      await storedOnce(tag, [`${tag} first`, `${tag} next`]);
      const published = jobs.seen.slice(seen);
      assert.equal(published.length, 2);
      assert.equal(new Set(published.map(({ msgId }) => msgId)).size, 2);
      await context.close();
    });
  }
});

describe("one window alone is never told another changed its offer", () => {
  // Next pressed twice before the first save's answer came: the second save runs once the first
  // is stored.
  async function doubleNext(page, button, accept) {
    let first;
    const firstDone = new Promise((r) => (first = r));
    let count = 0;
    await page.route(accept, async (route) => {
      if (route.request().method() !== "POST") return route.continue();
      if (++count === 1) {
        const response = await route.fetch();
        await route.fulfill({ response });
        first();
        return;
      }
      await firstDone;
      await route.continue();
    });
    await button.dblclick();
    await firstDone;
    await page.unroute(accept);
  }

  // The save refused by a server error once, before the server saw it; the visitor presses Next again.
  async function serverError(page, button, accept, failed) {
    let done = false;
    await page.route(accept, async (route) => {
      if (done || route.request().method() !== "POST") return route.continue();
      done = true;
      await route.fulfill({ status: 500, contentType: "text/plain", body: "Internal Server Error" });
    });
    await button.click();
    await failed.waitFor();
    await page.unroute(accept);
    await button.click();
  }

  // What the htmx step says for a request that got no answer or a server error.
  const htmxFailed = (page) => page.getByRole("alert").filter({ hasText: "request failed, please try again" });

  // The save's answer lost after the server stored it; the visitor presses Next again.
  async function lostAnswer(page, button, accept, failed) {
    const dropped = loseOneAnswer(page, accept);
    await button.click();
    await dropped;
    await failed.waitFor();
    await page.unroute(accept);
    await button.click();
  }

  const cases = [
    {
      road: "reactive",
      how: "a double click on Next",
      describe: (page) => doubleNext(page, reactive.next(page), /\/api\/accept/),
    },
    {
      road: "reactive",
      how: "a lost answer",
      describe: (page) =>
        lostAnswer(page, reactive.next(page), /\/api\/accept/, page.locator("main div.border-rose-200")),
    },
    {
      road: "htmx",
      how: "a double click on Next",
      describe: (page) => doubleNext(page, htmx.submit(page), /step=step2/),
    },
    {
      road: "htmx",
      how: "a lost answer",
      describe: (page) => lostAnswer(page, htmx.submit(page), /step=step2/, htmxFailed(page)),
    },
    {
      road: "reactive",
      how: "a server error",
      describe: (page) =>
        serverError(page, reactive.next(page), /\/api\/accept/, page.locator("main div.border-rose-200")),
    },
    {
      road: "htmx",
      how: "a server error",
      describe: (page) => serverError(page, htmx.submit(page), /step=step2/, htmxFailed(page)),
    },
  ];
  for (const { road, how, describe } of cases) {
    test(`${road}: ${how} on the describe step, then Submit publishes one listing`, async () => {
      const context = await visitorContext(`user_${road}_${how.replaceAll(" ", "_")}`);
      const { page } = await open(context);
      const title = `Alone ${road} ${how}`;
      const seen = jobs.seen.length;
      await roads[road].walk(page, title, { onDescribe: describe });
      await storedOnce(title, [title]);
      assert.deepEqual(
        jobs.seen.slice(seen).map(({ job }) => job.step_session.step2_data.title),
        [title],
      );
      await context.close();
    });
  }
});

describe("a place picked on the map", () => {
  // The middle of the map, where a tap lands on the point the map is centred on.
  async function tapMiddle(page, map) {
    const box = await page.locator(`${map}.leaflet-container`).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  }

  test("a pick the geocoder names no place for says what to do at the map, on both roads, in every language", async () => {
    const context = await visitorContext("user_no_place");
    const { page, problems } = await open(context);
    await page.goto(`${base}/en/post.html`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    // Steps 1 and 2 stored; on both roads the map of step 3 opens on the world (nothing tells
    // where the visitor is), whose middle lies where the geocoder knows no place.
    const stored = await page.evaluate(async () => {
      const statuses = [];
      for (const fields of [
        { "command[Hobby][HobbyId]": "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001" },
        {
          "command[Describe][title]": "Chess by the lake",
          "command[Describe][offer]": "Long games on windy afternoons",
        },
      ]) {
        const body = new URLSearchParams(fields).toString();
        const headers = { "Content-Type": "application/x-www-form-urlencoded" };
        statuses.push((await fetch("/api/accept5594170419499925623", { method: "POST", headers, body })).status);
      }
      return statuses;
    });
    assert.deepEqual(stored, [200, 200]);
    for (const lang of ["en", "es", "pt", "ru", "uk"]) {
      const sentence = message(lang, "error-point-without-place");
      await page.goto(`${base}/${lang}/post.html?step=3`);
      await page.waitForFunction(() => window.__meetwispHydrated === true);
      await tapMiddle(page, "main div");
      await page.locator("main [role=alert]", { hasText: sentence }).waitFor();

      await page.goto(`${stack.pages}/${lang}/add-offer.html`);
      await htmx.submit(page).click();
      await page.locator("#title").waitFor();
      await htmx.submit(page).click();
      await page.locator("#geo_input").waitFor();
      const alert = page.locator("#add-offer-step-content [role=alert]", { hasText: sentence });
      assert.equal(await alert.isVisible(), false, lang);
      await tapMiddle(page, "#map");
      await alert.waitFor();
      // A search result moves the marker to a known place: the sentence goes.
      await page.fill("#geo_input", "Berlin");
      await page.locator("#geo_input ~ div button", { hasText: "OK" }).click();
      await page.locator("#coordinatesList div[x-data]", { hasText: "Berlin" }).first().click();
      await alert.waitFor({ state: "hidden" });
    }
    assert.deepEqual(
      problems.filter((p) => !/status of (422|500)|^error: reverse_geo failed|https:\/\/placehold\.co\//.test(p)),
      [],
    );
    await context.close();
  });

  test("a place whose lookup the geocoder refused is named in the summary and the confirmation as the server stored it", async () => {
    const context = await visitorContext("user_refused_lookup");
    const { page } = await open(context);
    const title = "Refused lookup";
    await reactive.walk(page, title, {
      stopAtSubmit: true,
      // Near Berlin, where the search put the map, but the geocoder refuses that tap's lookup;
      // at Next the server looks the point up again and stores its place. The page's own later
      // lookups are lost on the way.
      onLocation: async (page) => {
        await reactive.next(page).locator(":scope:not([disabled])").waitFor();
        await refuseNextReverse();
        const box = await page.locator("main .leaflet-container").boundingBox();
        await page.mouse.click(box.x + box.width / 2 + 40, box.y + box.height / 2 + 30);
        await page.locator("main [role=alert]", { hasText: message("en", "error-address-lookup-failed") }).waitFor();
        await page.route(/\/api\/reverse_geo/, (route) => route.abort("connectionreset"));
      },
    });
    const row = "main div.md\\:sticky div.flex.items-start:last-child p.text-sm";
    await page
      .waitForFunction((row) => document.querySelector(row)?.textContent === "Berlin, Germany", row)
      .catch(async () => assert.equal(await page.locator(row).textContent(), "Berlin, Germany"));
    await page.locator("main button", { hasText: /^Submit$/ }).click();
    await page.locator("h1", { hasText: "Post submitted for review" }).waitFor();
    assert.equal(await page.locator("main span.truncate").textContent(), "Berlin, Germany");
    await storedOnce(title, [title]);
    await context.close();
  });
});
