// One browser, two tabs, one draft, on both wizards of the server program over the real services
// and the offer worker: tab A fills its title and Berlin and reaches the last step, tab B changes
// the title and picks Madrid. A's publish is refused with a sentence and publishes nothing; after
// reloading, A publishes what it now shows, and that is the one listing; B then hears that the
// offer went already. A tab left on the describe step while another publishes hears, at its Next,
// that the offer went, and is given the way to a new one.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Stack, open, waitFor } from "./stack.mjs";
import { describeOffer, pickAddress } from "./wizard_walk.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
const env = process.env;
const CHESS = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001";

let stack;
let base;
let jobs;

before(async () => {
  stack = await Stack.start("two_tabs", root, { devSignIn: true });
  base = await stack.serveProgram(env.MEETWISP_SERVER);
  jobs = stack.jobs;
});

after(async () => {
  await stack?.stop();
});

const listings = (tag) => stack.listingTitles(tag);
const visitorContext = () => stack.visitorContext(base);

describe("the reactive wizard in two tabs", () => {
  const next = (page) => page.locator("main button.px-8");
  const atStep = (page, n) =>
    page.waitForFunction((n) => new URL(location.href).searchParams.get("step") === String(n), n);

  // The describe and location steps walked on the page, as a visitor does.
  async function describeAndPlace(page, title, query, place) {
    await page.goto(`${base}/en/post.html?step=2`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    await page.locator("#post-title").fill(title);
    await page.locator("#post-description").fill("Long games, all levels welcome");
    await next(page).click();
    await atStep(page, 3);
    await page.getByPlaceholder("Enter address").pressSequentially(query);
    await page.locator("main div.z-30 button", { hasText: place }).first().click();
    await next(page).locator(":scope:not([disabled])").click();
    await atStep(page, 4);
    await page.locator("main button", { hasText: /^Submit$/ }).waitFor();
  }

  test("a tab whose draft another tab changed publishes nothing until it shows the stored one", async () => {
    const context = await visitorContext();
    const a = await open(context);
    await a.page.goto(`${base}/en/post.html`);
    await a.page.waitForFunction(() => window.__meetwispHydrated === true);
    const hobby = await a.page.evaluate(async (id) => {
      const r = await fetch("/api/accept5594170419499925623", {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams({ "command[Hobby][HobbyId]": id }).toString(),
      });
      return r.status;
    }, CHESS);
    assert.equal(hobby, 200);
    await describeAndPlace(a.page, "Reactive chess in Berlin", "Berl", "Berlin");
    const b = await open(context);
    await describeAndPlace(b.page, "Reactive chess in Madrid", "Madr", "Madrid");
    const published = jobs.seen.length;

    // A's photo, cropped and applied, stays through the refusal and the reload.
    const photo = await a.page.evaluate(async () => {
      const canvas = Object.assign(document.createElement("canvas"), { width: 640, height: 480 });
      const g = canvas.getContext("2d");
      g.fillStyle = "#2a6";
      g.fillRect(0, 0, 640, 480);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/jpeg", 0.9));
      return [...new Uint8Array(await blob.arrayBuffer())];
    });
    await a.page.setInputFiles("input[type=file]", {
      name: "a.jpg",
      mimeType: "image/jpeg",
      buffer: Buffer.from(photo),
    });
    await a.page.locator("button", { hasText: "Apply crop" }).click();
    const applied = a.page.locator("main span", { hasText: "Crop applied" });
    await applied.waitFor();

    await a.page.locator("main button", { hasText: /^Submit$/ }).click();
    await a.page
      .getByText("This post was changed in another window. Reload it to see what will be published.")
      .waitFor();
    assert.equal(await a.page.locator("h1", { hasText: "Post submitted for review" }).count(), 0);
    assert.equal(jobs.seen.length, published);

    await a.page.locator("main button", { hasText: "Reload the post" }).click();
    await a.page.waitForFunction(() => window.__meetwispHydrated === true);
    await a.page.locator("main div.md\\:sticky p", { hasText: "Reactive chess in Madrid" }).waitFor();
    assert.equal(await applied.count(), 1);
    await a.page.locator("main button", { hasText: /^Submit$/ }).click();
    await a.page.locator("h1", { hasText: "Post submitted for review" }).waitFor();
    await waitFor("the listing", () => listings("Reactive chess").length > 0, 60000);
    assert.notEqual(jobs.seen.at(-1).job.image_file_name, null);

    await b.page.locator("main button", { hasText: /^Submit$/ }).click();
    await b.page.getByText("This post has already been published.").waitFor();
    assert.deepEqual(listings("Reactive chess"), ["Reactive chess in Madrid"]);
    assert.deepEqual(
      jobs.seen.slice(published).map(({ job }) => job.step_session.step2_data.title),
      ["Reactive chess in Madrid"],
    );
    // The two refusals (A's with its photo, B's without) are the server function's error answers,
    // and only they.
    const refused = /status of 500 .*\/api\/submit(_without_image)?5/;
    assert.equal([...a.problems, ...b.problems].filter((p) => refused.test(p)).length, 2);
    assert.deepEqual(
      [...a.problems, ...b.problems].filter((p) => !refused.test(p)),
      [],
    );
    await context.close();
  });
});

describe("the htmx wizard in two tabs", () => {
  const submit = (page) => page.locator('#add-offer-step-content button[type="submit"]:not([disabled])');

  // Steps 1 to 3 from the page's start; a title or a place given replaces the one shown.
  async function walkToImageStep(page, { title, query, place } = {}) {
    await page.goto(`${stack.pages}/en/add-offer.html`);
    // A stored draft's hobby shows chosen already, once the step's component has taken it over:
    // asked earlier, a loaded machine may not have started the component yet.
    const stored = await page.waitForFunction(() => {
      const step = document.querySelector('[x-data="hobbySearch()"]');
      return step?._x_dataStack ? { id: window.Alpine.$data(step).selectedHobbyId ?? null } : null;
    });
    if (!(await stored.jsonValue()).id) {
      await page.locator('input[name="search"]').pressSequentially("Che");
      await page.locator("[data-result-row]", { hasText: "Chess" }).click();
    }
    await submit(page).click();
    await page.locator("#title").waitFor();
    if (title) {
      await page.fill("#title", title);
      await page.fill("#offer", "Long games, all levels welcome");
    }
    await submit(page).click();
    await page.locator("#geo_input").waitFor();
    if (query) {
      await page.fill("#geo_input", query);
      await page.locator("#geo_input ~ div button", { hasText: "OK" }).click();
      await page.locator("#coordinatesList div[x-data]", { hasText: place }).first().click();
    }
    await page.waitForFunction(() => document.querySelector("#selected_location")?.value !== "");
    await submit(page).click();
    await page.locator("#image-upload-input").waitFor();
  }

  const errors = (page) => page.locator("#errors-container");

  test("a tab whose draft another tab changed publishes nothing until it shows the stored one", async () => {
    const context = await visitorContext();
    await context.addCookies([{ name: "__session", value: stack.sessionToken("user_two_tabs"), url: stack.pages }]);
    const a = await open(context);
    await walkToImageStep(a.page, { title: "Htmx chess in Berlin", query: "Berlin", place: "Berlin" });
    const b = await open(context);
    await walkToImageStep(b.page, { title: "Htmx chess in Madrid", query: "Madrid", place: "Madrid" });
    const published = jobs.seen.length;

    await submit(a.page).click();
    await errors(a.page)
      .getByText("this offer was changed in another window, reload it to see what will be published")
      .waitFor();
    assert.equal(await a.page.locator(".offer-processing-complete").count(), 0);
    assert.equal(jobs.seen.length, published);

    // Reloaded, the wizard shows the stored draft; walked through, it publishes that.
    await errors(a.page).locator("a", { hasText: "reload the offer" }).click();
    await a.page.locator("[data-result-row]", { hasText: "Chess" }).waitFor();
    await submit(a.page).click();
    await a.page.locator("#title").waitFor();
    assert.equal(await a.page.inputValue("#title"), "Htmx chess in Madrid");
    await submit(a.page).click();
    await a.page.locator("#geo_input").waitFor();
    await a.page.waitForFunction(() => document.querySelector("#selected_location")?.value !== "");
    await submit(a.page).click();
    await a.page.locator("#image-upload-input").waitFor();
    await submit(a.page).click();
    await a.page.locator(".offer-processing-complete").waitFor();
    await waitFor("the listing", () => listings("Htmx chess").length > 0, 60000);

    await submit(b.page).click();
    await errors(b.page).getByText("this offer has already been published").waitFor();
    assert.deepEqual(listings("Htmx chess"), ["Htmx chess in Madrid"]);
    assert.deepEqual(
      jobs.seen.slice(published).map(({ job }) => job.step_session.step2_data.title),
      ["Htmx chess in Madrid"],
    );
    // The two refusals are answered 409 and 410; the hobbies' pictures lie outside, where this
    // browser goes nowhere.
    const refused = /status of (409|410) .*step=step4/;
    assert.equal([...a.problems, ...b.problems].filter((p) => refused.test(p)).length, 2);
    assert.deepEqual(
      [...a.problems, ...b.problems].filter((p) => !refused.test(p) && !p.includes("https://placehold.co/")),
      [],
    );
    await context.close();
  });
});

describe("a tab left on the describe step while another tab publishes", () => {
  const reactiveNext = (page) => page.locator("main button.px-8");
  const htmxSubmit = (page) => page.locator('#add-offer-step-content button[type="submit"]:not([disabled])');
  const roads = [
    {
      road: "reactive",
      // On the describe step of a draft whose hobby is chosen.
      async toDescribe(page) {
        await page.goto(`${base}/en/post.html`);
        await page.waitForFunction(() => window.__meetwispHydrated === true);
        await page.getByPlaceholder("Type to search hobbies...").pressSequentially("Che");
        await page.locator("main button", { hasText: "Chess" }).first().click();
        await reactiveNext(page).click();
        await page.locator("#post-title").waitFor();
      },
      async publish(page, title) {
        await page.goto(`${base}/en/post.html?step=2`);
        await page.waitForFunction(() => window.__meetwispHydrated === true);
        await page.locator("#post-title").fill(title);
        await page.locator("#post-description").fill("Long games, all levels welcome");
        await reactiveNext(page).click();
        await page.getByPlaceholder("Enter address").pressSequentially("Berl");
        await page.locator("main div.z-30 button", { hasText: "Berlin" }).first().click();
        await reactiveNext(page).locator(":scope:not([disabled])").click();
        await page.locator("main button", { hasText: /^Submit$/ }).click();
        await page.locator("h1", { hasText: "Post submitted for review" }).waitFor();
      },
      async next(page, title) {
        await page.locator("#post-title").fill(title);
        await page.locator("#post-description").fill("Long games, all levels welcome");
        await reactiveNext(page).click();
      },
      refusal: (page) => page.locator("main div.border-rose-200", { hasText: "This post has already been published." }),
      wayOn: (page) => page.locator("main div.border-rose-200 button", { hasText: "Create another post" }),
      // A fresh wizard: the hobby step with nothing chosen.
      fresh: async (page) => {
        await page.waitForFunction(() => window.__meetwispHydrated === true);
        await page.getByPlaceholder("Type to search hobbies...").waitFor();
        assert.equal(new URL(page.url()).searchParams.get("step"), null);
        assert.equal(await page.locator("main div.md\\:sticky p", { hasText: "Stale reactive" }).count(), 0);
      },
    },
    {
      road: "htmx",
      async toDescribe(page) {
        await page.goto(`${stack.pages}/en/add-offer.html`);
        await page.locator('input[name="search"]').pressSequentially("Che");
        await page.locator("[data-result-row]", { hasText: "Chess" }).click();
        await htmxSubmit(page).click();
        await page.locator("#title").waitFor();
      },
      async publish(page, title) {
        await page.goto(`${stack.pages}/en/add-offer.html`);
        await page.locator("[data-result-row]", { hasText: "Chess" }).waitFor();
        await htmxSubmit(page).click();
        await page.locator("#title").waitFor();
        await describeOffer(page, title, "Long games, all levels welcome");
        await pickAddress(page, "Berlin", "Berlin");
        await htmxSubmit(page).click();
        await page.locator(".offer-processing-complete").waitFor();
      },
      async next(page, title) {
        await page.fill("#title", title);
        await page.fill("#offer", "Long games, all levels welcome");
        await htmxSubmit(page).click();
      },
      refusal: (page) => page.locator("#errors-container", { hasText: "this offer has already been published" }),
      wayOn: (page) => page.locator("#errors-container a", { hasText: "add offer" }),
      fresh: async (page) => {
        await page.locator('input[name="search"]').waitFor();
        assert.equal(await page.locator("[data-result-row]").count(), 0);
      },
    },
  ];
  for (const road of roads) {
    test(`${road.road}: its Next says the offer went and leads to a new one`, async () => {
      const context = await visitorContext();
      await context.addCookies([{ name: "__session", value: stack.sessionToken("user_stale_tab"), url: stack.pages }]);
      const a = await open(context);
      await road.toDescribe(a.page);
      const b = await open(context);
      const tag = `Stale ${road.road}`;
      const seen = jobs.seen.length;
      await road.publish(b.page, `${tag} published`);
      await road.next(a.page, `${tag} late`);
      await road.refusal(a.page).waitFor();
      await road.wayOn(a.page).click();
      await road.fresh(a.page);
      assert.deepEqual(
        jobs.seen.slice(seen).map(({ job }) => job.step_session.step2_data.title),
        [`${tag} published`],
      );
      await context.close();
    });
  }
});
