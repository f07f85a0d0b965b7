// The post-creation page in a real browser against the C++ page server (no session store, so
// every page renders without a draft): each step's starting state is adopted as served, and the
// step navigation rebuilds the query and follows the history.
import assert from "node:assert/strict";
import { once } from "node:events";
import { after, before, describe, test } from "node:test";
import { launchChromium, open, startPrintingServer, takeOver } from "./stack.mjs";

const LANGS = ["en", "es", "pt", "ru", "uk"];
let server;
let base;
let browser;

before(async () => {
  ({ server, base } = await startPrintingServer(
    process.env.UI_PAGE_SERVER,
    [process.env.MEETWISP_SITE_ROOT],
    "ignore",
  ));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  server?.stdin.end();
  if (server) await once(server, "exit");
});

// The step the frame shows: the number of reached progress bars.
const shownStep = (page) =>
  page.evaluate(() => document.querySelectorAll("main div.mt-5.flex > div.bg-cyan-500").length);
const title = (page) => page.locator("main h1").innerText();

describe("post-creation page", () => {
  // Every step in every language; the odd queries (the shared table has them all) spread over
  // the languages.
  const steps = [
    ["?step=1", 1],
    ["?step=2", 2],
    ["?step=3", 3],
    ["?step=4", 4],
  ];
  const odd = [
    ["?step=abc", 1],
    ["?step=0", 1],
    ["?step=7", 4],
    ["?step=+2", 1],
    ["?step=1&step=3", 3],
    ["", 1],
    ["?step=%2B2", 2],
  ];
  const cases = LANGS.flatMap((lang, i) =>
    [...steps, ...odd.filter((_, k) => k % LANGS.length === i)].map(([q, step]) => [lang, q, step]),
  );

  test("every step is adopted as served, without warnings", async () => {
    const context = await browser.newContext();
    await context.addInitScript(() => (window.__stubClerk = { hold: true }));
    for (const [lang, query, step] of cases) {
      const path = `/${lang}/post.html${query}`;
      const { page, problems } = await open(context);
      const { response, served, early, after } = await takeOver(page, base + path, async () =>
        assert.equal(await shownStep(page), step, `${path}: served step`),
      );
      assert.equal(response.status(), 200, path);
      assert.equal(early, false, path);
      assert.equal(after.body, served, `${path}: body changed by hydration`);
      assert.equal(after.detached, 0, `${path}: elements replaced instead of adopted`);
      const json = await page.evaluate(() => document.getElementById("meetwisp-data").textContent);
      assert.equal(JSON.parse(json).resources.post_creation_data, null, path);
      assert.deepEqual(problems, [], path);
      await page.close();
    }
    await context.close();
  });

  test("Previous rebuilds the query, the history moves between steps", async () => {
    const context = await browser.newContext();
    await context.addInitScript(() => (window.__stubClerk = { hold: true }));
    const { page, problems } = await open(context);
    await page.goto(`${base}/en/post.html?step=3&a=1&b=x%20y`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    assert.equal(await title(page), "Set the location");
    const header = await page.evaluate(() => (window.__header = document.querySelector("main h1")) !== null);
    assert.ok(header);
    await page.locator("main button", { hasText: "Previous" }).click();
    await page.waitForFunction(() => location.search === "?b=x%20y&a=1&step=2");
    assert.equal(await title(page), "Describe your post");
    assert.equal(await shownStep(page), 2);
    assert.equal(
      await page.locator("main span", { hasText: "Step" }).innerText(),
      "Step \u20682\u2069 / \u20684\u2069",
    );
    // The frame is updated in place, not built again.
    assert.ok(await page.evaluate(() => window.__header.isConnected));
    await page.locator("main button", { hasText: "Previous" }).click();
    await page.waitForFunction(() => location.search === "?b=x%20y&a=1&step=1");
    assert.equal(await title(page), "Add post to meetwisp in your area");
    assert.equal(await page.locator("main span", { hasText: "Step" }).count(), 0);
    assert.equal(await page.locator("main button", { hasText: "Previous" }).count(), 0);
    await page.goBack();
    await page.waitForFunction(() => location.search === "?b=x%20y&a=1&step=2");
    assert.equal(await shownStep(page), 2);
    await page.goBack();
    await page.waitForFunction(() => location.search === "?step=3&a=1&b=x%20y");
    assert.equal(await shownStep(page), 3);
    await page.goForward();
    await page.waitForFunction(() => location.search === "?b=x%20y&a=1&step=2");
    assert.equal(await title(page), "Describe your post");
    assert.deepEqual(problems, []);
    await context.close();
  });

  // A step's code that does not come (a lost answer, or a newer build that replaced it): the
  // page loads the step afresh from the server.
  test("a step whose code cannot come is loaded as a page", async () => {
    const context = await browser.newContext();
    await context.addInitScript(() => (window.__stubClerk = { hold: true }));
    let refused = 0;
    await context.route(/\/pkg\/step-1\.[\w.]+\.js$/, (route) => (refused++ === 0 ? route.abort() : route.fallback()));
    const { page, problems } = await open(context);
    await page.goto(`${base}/en/post.html?step=2`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    await page.evaluate(() => (window.__before = true));
    await page.locator("main button", { hasText: "Previous" }).click();
    await page.waitForFunction(() => window.__meetwispHydrated === true && window.__before === undefined);
    assert.equal(new URL(page.url()).search, "?step=1");
    await page.getByPlaceholder("Type to search hobbies...").waitFor();
    assert.equal(refused, 2);
    assert.equal(problems.filter((p) => !/step-1|ERR_FAILED/.test(p)).length, 0, problems.join("\n"));
    await context.close();
  });
});
