// The UI pages in a real browser against the C++ page server: the bundle takes the served page
// over without changing it, and the pages behave.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";

const LANGS = ["en", "es", "pt", "ru", "uk"];
let server;
let base;
let browser;

before(async () => {
  const site = process.env.MEETWISP_SITE_ROOT;
  server = spawn(process.env.UI_PAGE_SERVER, [site], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = once(server, "exit").then(([code]) => {
    throw new Error(`the page server ended with ${code}`);
  });
  const [line] = await Promise.race([once(createInterface({ input: server.stdout }), "line"), exited]);
  base = `http://127.0.0.1:${line.trim()}`;
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

after(async () => {
  await browser?.close();
  server?.stdin.end();
  if (server) await once(server, "exit");
});

// A page whose console warnings and errors are recorded.
async function open(context) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    // A not-found page reports its own 404 status, and the site has no favicon (/favicon.ico is
    // a not-found page too): neither is a fault of the page.
    const url = m.location().url;
    if ((url === page.url() || url.endsWith("/favicon.ico")) && m.text().includes("status of 404")) return;
    if (m.type() === "warning" || m.type() === "error") problems.push(`${m.type()}: ${m.text()} (${m.location().url})`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  return { page, problems };
}

const getUserRoute = /\/api\/get_user\d+$/;

describe("hydration", () => {
  const cases = LANGS.flatMap((l) =>
    ["", "/", "/language.html", "/post.html", "/auth-clerk.html", "/missing.html"].map((p) => `/${l}${p}`),
  );
  test("each page is adopted as served, without warnings", async () => {
    const context = await browser.newContext();
    // The provider never becomes ready, so the sign-in state stays as the server rendered it.
    await context.addInitScript(() => (window.__stubClerk = { hold: true }));
    for (const path of cases) {
      const { page, problems } = await open(context);
      let release;
      const gate = new Promise((r) => (release = r));
      await page.route(/\/pkg\/vorlan\.dev\.js$/, async (route) => {
        await gate;
        await route.continue();
      });
      // The bundle is held back, so the document is parsed but not yet taken over.
      const response = await page.goto(base + path, { waitUntil: "commit" });
      assert.equal(response.status(), path.endsWith("missing.html") ? 404 : 200, path);
      await page.waitForFunction(() => document.readyState !== "loading");
      const served = await page.evaluate(() => {
        window.__marked = [...document.body.querySelectorAll("*")];
        return document.body.innerHTML;
      });
      assert.equal(await page.evaluate(() => window.__meetwispHydrated), undefined, `${path}: hydrated too early`);
      release();
      await page.waitForFunction(() => window.__meetwispHydrated === true);
      const state = await page.evaluate(() => ({
        body: document.body.innerHTML,
        detached: window.__marked.filter((e) => !e.isConnected).length,
        marked: window.__marked.length,
        css: document.head.querySelectorAll('link[href="/pkg/vorlan.css"]').length,
        auth: document.head.querySelectorAll('script[src="/auth.js"]').length,
      }));
      assert.equal(state.body, served, `${path}: body changed by hydration`);
      assert.ok(state.marked > 0, path);
      assert.equal(state.detached, 0, `${path}: elements replaced instead of adopted`);
      assert.equal(state.css, 1, `${path}: style sheet links`);
      assert.equal(state.auth, 1, `${path}: /auth.js scripts`);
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

  test("every route of the listener answers its own page or file", async () => {
    const home = await (await fetch(`${base}/es/`)).text();
    for (const [path, status, type] of [
      ["/es", 200, "text/html"],
      ["/es/", 200, "text/html"],
      ["/es/language.html", 200, "text/html"],
      ["/es/post.html", 200, "text/html"],
      ["/es/auth-clerk.html", 200, "text/html"],
      ["/auth.js", 200, "javascript"],
      ["/pkg/vorlan.css", 200, "text/css"],
      ["/xx", 404, "text/html"],
      ["/xx/", 404, "text/html"],
      ["/es/missing.html", 404, "text/html"],
      ["/es/post.html/x", 404, "text/html"],
      ["/api/nothing", 404, "text/html"],
      ["/pkg/", 404, "text/html"],
    ]) {
      const response = await fetch(base + path, { redirect: "manual" });
      assert.equal(response.status, status, path);
      assert.ok(response.headers.get("content-type").includes(type), `${path}: ${response.headers.get("content-type")}`);
      const text = await response.text();
      if (path === "/es") assert.equal(text, home);
    }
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
