// The post-creation page of the real server program over the real services: a draft stored
// through the server functions shows in the summary after a reload, its texts only as text, the
// hobby named in the page's language and the point by its address.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Stack, launchChromium, open } from "./stack.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
const TENNIS = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0004";
const HOSTILE = "</script><img src=x onerror=alert(1)>";
let stack;
let ui;
let browser;

before(async () => {
  stack = await Stack.start("post", root);
  ui = await stack.serveUi(process.env.MEETWISP_SERVER);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

// A recorded page on which any dialog (an injected script's alert) is a problem too.
async function openGuarded(context) {
  const opened = await open(context);
  opened.page.on("dialog", (d) => {
    opened.problems.push(`dialog: ${d.message()}`);
    void d.dismiss();
  });
  return opened;
}

const ACCEPT = "/api/accept5594170419499925623";
const GET_SESSION = "/api/get_add_offer_session5594170419499925623";

// Calls a server function from the page, with the page's cookies; fails on an error answer.
async function call(page, path, fields = {}) {
  const result = await page.evaluate(
    async ([path, body]) => {
      const r = await fetch(path, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body,
      });
      return { status: r.status, text: await r.text() };
    },
    [path, new URLSearchParams(fields).toString()],
  );
  assert.equal(result.status, 200, result.text);
  return JSON.parse(result.text);
}
const accept = (page, fields) => call(page, ACCEPT, fields);

const summary = (page) =>
  page.$$eval("main div.md\\:sticky div.flex.items-start", (rows) =>
    rows.map((r) => [...r.querySelectorAll("p")].map((p) => p.textContent)),
  );

const taken = (page) => page.waitForFunction(() => window.__meetwispHydrated === true);

describe("post-creation page with a stored draft", () => {
  test("the summary shows the draft after a reload, in the page's language", async () => {
    const context = await browser.newContext();
    await context.addInitScript(() => (window.__stubClerk = { hold: true }));
    const { page, problems } = await openGuarded(context);
    const first = await page.goto(`${ui}/en/post.html?step=2`);
    assert.equal(first.status(), 200);
    await taken(page);
    assert.match((await context.cookies(ui)).find((c) => c.name === "aos")?.value ?? "", /^[0-9a-f-]{36}$/);
    assert.deepEqual(await summary(page), []);

    await accept(page, { "command[Hobby][HobbyId]": TENNIS });
    await accept(page, {
      "command[Describe][title]": HOSTILE,
      "command[Describe][offer]": "Evenings & weekends, <b>all</b> levels",
    });
    await accept(page, { "command[Location][latitude]": "52.52", "command[Location][longitude]": "13.405" });

    // The server cleans the texts as it stores them; the page shows them as typed, as text.
    const draft = await call(page, GET_SESSION);
    assert.equal(draft.describe.title, '<img src="x">');
    assert.equal(draft.describe.offer, "Evenings &amp; weekends, <b>all</b> levels");
    await page.reload();
    await taken(page);
    // The stored point comes without its address: the location resolver completes it.
    await page.waitForFunction(
      () =>
        document.querySelector("main div.md\\:sticky div.flex.items-start:nth-child(4) p.text-sm")?.textContent !== "",
    );
    assert.deepEqual(await summary(page), [
      ["Hobby", "Tennis"],
      ["Title", '<img src="x">'],
      ["Description", "Evenings & weekends, <b>all</b> levels"],
      ["Location", "Berlin, Germany"],
    ]);
    assert.equal(await page.locator("main div.md\\:sticky h3").innerText(), "YOUR POST SO FAR");
    // The draft travels only in the page's JSON, escaped for the script element.
    const html = await (await page.request.get(`${ui}/en/post.html?step=2`)).text();
    assert.ok(!html.includes("<img"), "markup from the draft in the page");
    assert.ok(html.includes("\\u003cimg src="), "the title in the page's JSON");
    assert.equal(await page.locator("main img").count(), 0);

    await page.goto(`${ui}/es/post.html`);
    await taken(page);
    await page.locator("main div.md\\:sticky h3").waitFor();
    assert.equal((await summary(page))[0][1], "Tenis");
    // A language switch inside the page loads the draft again, named in the new language.
    await page.evaluate(() => {
      history.pushState(null, "", "/uk/post.html");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await page.waitForFunction(() => document.querySelector("main div.md\\:sticky p.text-sm")?.textContent === "Теніс");
    // The draft loaded again brings its point without address once more; the resolver names it again.
    await page.waitForFunction(
      () =>
        document.querySelector("main div.md\\:sticky div.flex.items-start:nth-child(4) p.text-sm")?.textContent ===
        "Berlin, Germany",
    );
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a visitor without a draft, or with a cookie naming none, gets the empty page", async () => {
    for (const cookie of [undefined, "aos=not-a-session", "aos=6f1c0c58-3f43-4f0e-9f59-1a1a1a1a1a1a"]) {
      const r = await fetch(`${ui}/en/post.html?step=3`, { headers: cookie ? { cookie } : {} });
      assert.equal(r.status, 200, cookie);
      const html = await r.text();
      assert.ok(html.includes('"post_creation_data":null'), cookie);
      assert.match(
        r.headers.get("set-cookie") ?? "",
        /^aos=[0-9a-f-]{36}; HttpOnly; Path=\/; Max-Age=\d+; SameSite=Lax$/,
        cookie,
      );
    }
  });
});
