// The UI pages in a real browser against the C++ page server: the bundle takes the served page
// over without changing it, and the pages behave.
import assert from "node:assert/strict";
import { once } from "node:events";
import { after, before, describe, test } from "node:test";
import { launchChromium, open, startPrintingServer, takeOver } from "./stack.mjs";

const LANGS = ["en", "es", "pt", "ru", "uk"];
let server;
let base;
let browser;

before(async () => {
  ({ server, base } = await startPrintingServer(process.env.UI_PAGE_SERVER, [process.env.MEETWISP_SITE_ROOT]));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  server?.stdin.end();
  if (server) await once(server, "exit");
});

const getUserRoute = /\/api\/get_user\d+$/;

describe("hydration", () => {
  const cases = LANGS.flatMap((l) =>
    ["/", "/language.html", "/post.html", "/auth-clerk.html", "/missing.html"].map((p) => `/${l}${p}`),
  );
  test("each page is adopted as served, without warnings", async () => {
    const context = await browser.newContext();
    // The provider never becomes ready, so the sign-in state stays as the server rendered it.
    await context.addInitScript(() => (window.__stubClerk = { hold: true }));
    for (const path of cases) {
      const { page, problems } = await open(context);
      const { response, served, early, after } = await takeOver(page, base + path);
      assert.equal(response.status(), path.endsWith("missing.html") ? 404 : 200, path);
      assert.equal(early, false, `${path}: hydrated too early`);
      const heads = await page.evaluate(() => ({
        css: document.head.querySelectorAll('link[href="/pkg/vorlan.css"]').length,
        auth: document.head.querySelectorAll('script[src="/auth.js"]').length,
      }));
      assert.equal(after.body, served, `${path}: body changed by hydration`);
      assert.ok(after.marked > 0, path);
      assert.equal(after.detached, 0, `${path}: elements replaced instead of adopted`);
      assert.equal(heads.css, 1, `${path}: style sheet links`);
      assert.equal(heads.auth, 1, `${path}: /auth.js scripts`);
      assert.deepEqual(problems, [], path);
      await page.close();
    }
    await context.close();
  });
});

describe("pages", () => {
  test("the language page filters and switches the language", async () => {
    const context = await browser.newContext();
    await context.addInitScript(() => (window.__stubClerk = { hold: true }));
    const { page, problems } = await open(context);
    await page.goto(`${base}/en/language.html`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    const codes = () => page.$$eval("main a span", (spans) => spans.map((s) => s.textContent));
    assert.deepEqual(await codes(), ["EN : ", "ES : ", "PT : ", "RU : ", "UK : "]);
    const input = page.locator("main input[type=text]");
    await input.fill("U");
    assert.deepEqual(await codes(), ["PT : ", "UK : "]);
    await input.fill("k");
    assert.equal(await page.locator("main div.text-center p").innerText(), "No languages match K");
    await input.fill("");
    await page.locator("main a", { hasText: "Español" }).click();
    await page.waitForFunction(() => location.pathname === "/es/language.html");
    assert.equal(await page.locator("main h1").innerText(), "Idioma");
    assert.match(await page.title(), / — Meetwisp$/);
    assert.notEqual(await page.title(), "Languages — Meetwisp");
    const current = await page.locator("main a", { hasText: "Español" }).getAttribute("class");
    assert.match(current, /bg-cyan-500/);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "es");
    // The header follows the language too.
    assert.equal(await page.locator("nav a").first().innerText(), "Buscar");
    await page.goBack();
    await page.waitForFunction(() => location.pathname === "/en/language.html");
    assert.equal(await page.locator("main h1").innerText(), "Language");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the user menu signs in and out", async () => {
    const context = await browser.newContext();
    await context.addInitScript(() => (window.__stubClerkName = "Ann Example"));
    // The server side of the session check: the stand-in provider's cookie names the user.
    await context.route(getUserRoute, async (route) => {
      const cookie = (await route.request().headerValue("cookie")) ?? "";
      const name = /__stub_session=([^;]+)/.exec(cookie);
      await route.fulfill({ contentType: "application/json", body: name ? JSON.stringify(decodeURIComponent(name[1])) : "null" });
    });
    const { page, problems } = await open(context);
    await page.goto(`${base}/en/`);
    const login = page.locator("button", { hasText: "login" });
    await login.waitFor();
    await login.click();
    const menu = page.locator("button", { hasText: "Ann Example" });
    await menu.waitFor();
    await menu.click();
    const entries = await page.$$eval("div.absolute.right-0 > *", (els) => els.map((e) => e.textContent));
    assert.deepEqual(entries, ["Notifications", "Settings", "", "logout"]);
    await page.locator("button", { hasText: "logout" }).click();
    await login.waitFor();
    assert.equal(await menu.count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("unknown paths get the not-found page with 404 in the chosen language", async () => {
    for (const [path, headers, text] of [
      ["/de/", {}, "Page not found."],
      ["/es/missing.html", {}, "Página no encontrada."],
      ["/EN/", { "accept-language": "ru" }, "Page not found."],
      ["/favicon.ico", { "accept-language": "ru" }, "Страница не найдена."],
      ["/auth-clerk.html", { cookie: "lang=uk" }, "Сторінку не знайдено."],
    ]) {
      const response = await fetch(base + path, { headers });
      assert.equal(response.status, 404, path);
      const html = await response.text();
      assert.ok(html.includes(text), `${path}: ${text}`);
      assert.equal(html.split('href="/pkg/vorlan.css"').length - 1, 1, path);
    }
    const root = await fetch(`${base}/`, { headers: { accept: "text/html", cookie: "lang=pt" }, redirect: "manual" });
    assert.equal(root.status, 302);
    assert.equal(root.headers.get("location"), "/pt/");
  });
});
