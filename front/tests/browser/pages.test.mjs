// The UI pages in a real browser against the C++ page server: the bundle takes the served page
// over without changing it, and the pages behave.
import assert from "node:assert/strict";
import { once } from "node:events";
import { after, before, describe, test } from "node:test";
import { launchChromium, open, startPrintingServer, takeOver, wireCounter } from "./stack.mjs";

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

// A context whose server side of the session check names the user of the stand-in provider's
// cookie; `name` answers the stand-in's sign-in prompt.
async function signInContext(name, options = {}) {
  const context = await browser.newContext(options);
  if (name) await context.addInitScript((n) => (window.__stubClerkName = n), name);
  await context.route(getUserRoute, async (route) => {
    const cookie = (await route.request().headerValue("cookie")) ?? "";
    const found = /__stub_session=([^;]+)/.exec(cookie);
    await route.fulfill({
      contentType: "application/json",
      body: found ? JSON.stringify(decodeURIComponent(found[1])) : "null",
    });
  });
  return context;
}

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
  // A first page loads the shell, its own language and, on the wizard, the wizard and its step:
  // not the other languages, nor steps it does not show (the next one comes once it shows).
  test("a page loads its own language and the code it shows", async () => {
    const context = await browser.newContext();
    await context.addInitScript(() => (window.__stubClerk = { hold: true }));
    for (const [path, wanted] of [
      ["/ru/", ["lang-ru", "shell"]],
      ["/uk/post.html?step=2", ["lang-uk", "post", "shell", "step-2", "step-3"]],
      ["/en/post.html?step=4", ["lang-en", "post", "shell", "step-4"]],
    ]) {
      const { page, problems } = await open(context);
      const chunks = [];
      page.on("request", (r) => {
        const m = /\/pkg\/([\w-]+)(?:\.dev)?\.[0-9a-f]{16}\.js$/.exec(new URL(r.url()).pathname);
        if (m && m[1] !== "rolldown-runtime") chunks.push(m[1]);
      });
      await page.goto(base + path);
      await page.waitForFunction(() => window.__meetwispHydrated === true);
      await page.waitForLoadState("networkidle");
      assert.deepEqual([...new Set(chunks)].sort(), wanted, path);
      assert.deepEqual(problems, [], path);
      await page.close();
    }
    await context.close();
  });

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
    // The page shows the languages on offer and brings their messages: the switch works offline.
    await page.waitForFunction(
      () => performance.getEntriesByType("resource").filter((r) => /\/lang-\w+\.[\w.]+\.js$/.test(r.name)).length === 5,
    );
    await context.setOffline(true);
    await page.locator("main a", { hasText: "Español" }).click();
    await page.waitForFunction(() => location.pathname === "/es/language.html");
    await context.setOffline(false);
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
    const context = await signInContext("Ann Example");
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
      assert.ok(
        response.headers.get("content-type").includes(type),
        `${path}: ${response.headers.get("content-type")}`,
      );
      const text = await response.text();
      if (path === "/es") assert.equal(text, home);
    }
  });

  test("the main navigation follows the page, the language and the sign-in", async () => {
    const context = await signInContext("Ann Example", { viewport: { width: 1280, height: 800 } });
    const { page, problems } = await open(context);
    // Each link of both navigations as [href, label, marked], the mobile bar's icons by name.
    const navs = () =>
      page.evaluate(() => {
        const read = (sel) =>
          [...document.querySelectorAll(`${sel} nav a`)].map((a) => [
            a.getAttribute("href"),
            a.textContent,
            a.classList.contains("text-cyan-600") && !a.classList.contains("text-stone-600"),
          ]);
        return { desktop: read("div.hidden.fixed"), mobile: read("div.fixed.bottom-0") };
      });
    const expected = (lang, labels, marked, fifth) => {
      const rows = ["", "post.html", "messaging.html", "language.html", "profile.html"].map((p, i) => [
        `/${lang}/${p}`,
        labels[i],
        i === marked,
      ]);
      return { desktop: rows.slice(0, 4), mobile: [...rows.slice(0, 4), [rows[4][0], fifth, false]] };
    };
    const EN = ["Search", "Post", "Messaging", "Language", "Profile"];
    const UK = ["Пошук", "Створити", "Чати", "Мова", "Профіль"];
    await page.goto(`${base}/en/`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    await page.locator("button", { hasText: "login" }).waitFor();
    assert.deepEqual(await navs(), expected("en", EN, 0, "login"));

    await page.locator("div.hidden.fixed nav a", { hasText: "Language" }).click();
    await page.waitForFunction(() => location.pathname === "/en/language.html");
    assert.deepEqual(await navs(), expected("en", EN, 3, "login"));

    await page.locator("main a", { hasText: "Українська" }).click();
    await page.waitForFunction(() => location.pathname === "/uk/language.html");
    assert.deepEqual(await navs(), expected("uk", UK, 3, "увійти"));

    // On a phone the bottom bar's login entry signs in; afterwards it is the profile entry.
    await page.setViewportSize({ width: 390, height: 800 });
    const bar = page.locator("div.fixed.bottom-0 nav a");
    await bar.nth(4).click();
    await page.waitForFunction(
      () => document.querySelector("div.fixed.bottom-0 nav a:nth-child(5)")?.textContent === "Профіль",
    );
    const signedIn = expected("uk", UK, 3, "Профіль");
    assert.deepEqual(await navs(), signedIn);
    assert.equal(await bar.nth(4).locator('path[d^="M19 21v-2"]').count(), 1);

    await bar.nth(0).click();
    await page.waitForFunction(() => location.pathname === "/uk/");
    assert.deepEqual(await navs(), expected("uk", UK, 0, "Профіль"));
    await page.goBack();
    await page.waitForFunction(() => location.pathname === "/uk/language.html");
    assert.deepEqual(await navs(), signedIn);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // Each label of the phone's bottom bar whole inside its own link, and every link on the screen,
  // signed out and signed in, in every language.
  test("the phone's bottom bar shows every label whole at 360 px", async () => {
    for (const signedIn of [false, true]) {
      const context = await signInContext("Ann Example", { viewport: { width: 360, height: 740 }, hasTouch: true });
      const { page, problems } = await open(context);
      if (signedIn) {
        await page.goto(`${base}/en/`);
        await page.waitForFunction(() => window.__meetwispHydrated === true);
        await page.locator("div.fixed.bottom-0 nav a").nth(4).tap();
      }
      for (const lang of LANGS) {
        await page.goto(`${base}/${lang}/`);
        await page.waitForFunction(() => window.__meetwispHydrated === true);
        await page.waitForFunction(
          (signedIn) =>
            (document.querySelector("div.fixed.bottom-0 nav a:nth-child(5) path[d^='M19 21v-2']") !== null) ===
            signedIn,
          signedIn,
        );
        const cut = await page.evaluate(() =>
          [...document.querySelectorAll("div.fixed.bottom-0 nav a")].flatMap((a) => {
            const link = a.getBoundingClientRect();
            const range = document.createRange();
            range.selectNodeContents(a.querySelector("span.text-xs"));
            const text = range.getBoundingClientRect();
            const inside = text.left >= link.left - 0.5 && text.right <= link.right + 0.5;
            const shown = link.left >= 0 && link.right <= window.innerWidth + 0.5;
            return inside && shown
              ? []
              : [`${a.textContent}: text ${text.left}–${text.right} in ${link.left}–${link.right}`];
          }),
        );
        assert.deepEqual(cut, [], `${lang}, ${signedIn ? "signed in" : "signed out"}`);
      }
      assert.deepEqual(problems, []);
      await context.close();
    }
  });

  test("the sign-in page mounts the provider's sign-in and goes on to the home page", async () => {
    const context = await signInContext();
    const { page, problems } = await open(context);
    await page.goto(`${base}/es/auth-clerk.html`);
    const form = page.locator("#place form");
    await form.locator("input").fill("Ana Ejemplo");
    await form.locator("button").click();
    await page.waitForFunction(() => location.pathname === "/es/");
    await page.locator("button", { hasText: "Ana Ejemplo" }).waitFor();
    // Signed in, the page goes on at once.
    await page.goto(`${base}/es/auth-clerk.html`);
    await page.waitForFunction(() => location.pathname === "/es/");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a provider script that cannot load ends in the signed-out state after 10 s", async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 800 } });
    await context.route(/clerk\.browser\.js$/, (route) => route.abort());
    const { page, problems } = await open(context);
    // The page's clock stands still but for the test's own steps.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1_000);
    await page.goto(`${base}/en/`);
    await page.waitForFunction(() => window.__meetwispHydrated === true);
    const spinner = page.locator("div.animate-spin");
    const login = page.locator("button", { hasText: "login" });
    await page.clock.runFor(9_900);
    assert.equal(await spinner.count(), 1);
    assert.equal(await login.count(), 0);
    await page.clock.runFor(100);
    await login.waitFor({ state: "attached" });
    assert.equal(await spinner.count(), 0);
    assert.equal(await page.locator("div.fixed.bottom-0 nav a").nth(4).textContent(), "login");
    // What was reported: the failed load and the provider that never came.
    assert.ok(problems.length > 0);
    for (const p of problems) assert.match(p, /ERR_FAILED|did not load/);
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

describe("a language that loads slowly or not at all", () => {
  const ukrainian = /\/pkg\/lang-uk\.[\w.]+\.js$/;
  const portuguese = /\/pkg\/lang-pt\.[\w.]+\.js$/;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const SEARCH_FAILED_UK = "Зараз не можна шукати хобі.";
  // Ukrainian's messages cut off, let through, or held back for 3 s; every request counted.
  async function ukrainianMessages(context) {
    const state = { mode: "cut", asked: 0 };
    await context.route(ukrainian, async (route) => {
      state.asked++;
      if (state.mode === "cut") return route.abort("connectionreset");
      if (state.mode === "slow") await sleep(3000);
      return route.continue().catch(() => {});
    });
    return state;
  }
  const loaded = (page, code) =>
    page.waitForFunction(
      (code) => performance.getEntriesByType("resource").some((r) => r.name.includes(`/lang-${code}.`)),
      code,
    );
  const live = (page) => page.waitForFunction(() => window.__meetwispHydrated === true);
  // A visitor on `path` whose Ukrainian messages are cut off, let through, or slow.
  async function visit(path, mode, waitUntil = "load") {
    const context = await browser.newContext();
    await context.addInitScript(() => (window.__stubClerk = { hold: true }));
    const uk = await ukrainianMessages(context);
    uk.mode = mode;
    const { page, problems } = await open(context);
    await page.goto(`${base}${path}`, { waitUntil });
    return { context, page, problems, uk };
  }

  test("a switch whose language cannot come stays in the page's language and says so; the next switch tries again", async () => {
    const { context, page, problems, uk } = await visit("/en/language.html", "cut");
    await live(page);
    await page.locator("main a", { hasText: "Українська" }).click();
    await page.locator("main [role=status]", { hasText: "Loading \u2068Українська\u2069…" }).waitFor();
    const alert = page.locator("main [role=alert]", {
      hasText: "\u2068Українська\u2069 could not be loaded. The page stays in its current language for now.",
    });
    await alert.waitFor();
    assert.equal(await page.locator("main [role=status]").count(), 0);
    assert.equal(await page.locator("main h1").innerText(), "Language");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    // Tried again before it gave up, on the page's own preload and on the click.
    assert.ok(uk.asked >= 3, `asked ${uk.asked} times`);
    // Another language still switches; Ukrainian comes on the next switch once it can.
    await page.locator("main a", { hasText: "Español" }).click();
    await page.locator("main h1", { hasText: "Idioma" }).waitFor();
    assert.equal(await alert.count(), 0);
    uk.mode = "pass";
    await page.locator("main a", { hasText: "Українська" }).click();
    await page.locator("main h1", { hasText: "Мова" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "uk");
    assert.equal(await page.locator("main [role=alert]").count(), 0);
    assert.ok(
      problems.every((p) => /ERR_CONNECTION_RESET|dynamically imported module/.test(p)),
      problems.join("\n"),
    );
    await context.close();
  });

  test("of two quick switches the last click wins, whichever language comes last", async () => {
    const { context, page, problems } = await visit("/en/language.html", "slow");
    await live(page);
    await loaded(page, "pt");
    await page.locator("main a", { hasText: "Українська" }).click();
    await page.locator("main [role=status]", { hasText: "Loading \u2068Українська\u2069…" }).waitFor();
    await page.locator("main a", { hasText: "Português" }).click();
    await page.locator("main h1", { hasText: "Idioma" }).waitFor();
    // Ukrainian came; whatever it would set off has run two frames later.
    await loaded(page, "uk");
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(new URL(page.url()).pathname, "/pt/language.html");
    assert.equal(await page.locator("main h1").innerText(), "Idioma");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "pt");
    assert.equal(await page.locator("main [role=status]").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a page opened in a language that cannot come is live, says so in that language, and takes the language when it comes", async () => {
    const { context, page, uk } = await visit("/uk/post.html", "cut");
    await live(page);
    const alert = page.locator("main [role=alert]", {
      hasText: "Не вдалося завантажити частину текстів сторінки, тож вони можуть показуватися іншою мовою.",
    });
    await alert.waitFor();
    // The server's texts stay, and the page answers: the search (which this server refuses)
    // says so, in English for now, and in Ukrainian once its messages came.
    assert.equal(await page.locator("main h1").innerText(), "Розмістіть оголошення на meetwisp у вашому районі");
    await page.locator("main input[type=text]").first().pressSequentially("Zq");
    await page.locator("main", { hasText: "Hobbies cannot be searched right now." }).waitFor();
    uk.mode = "pass";
    await alert.locator("button", { hasText: "Спробувати ще раз" }).click();
    await page.locator("main", { hasText: SEARCH_FAILED_UK }).waitFor();
    assert.equal(await alert.count(), 0);
    assert.equal(await page.locator("main h1").innerText(), "Розмістіть оголошення на meetwisp у вашому районі");
    await context.close();
  });

  test("letters typed into the server's page while its language is on its way are kept", async () => {
    const { context, page, problems } = await visit("/uk/post.html", "slow", "domcontentloaded");
    const search = page.locator("main input[type=text]").first();
    await search.pressSequentially("Ша");
    assert.equal(await page.evaluate(() => window.__meetwispHydrated === true), false, "taken over too early");
    await live(page);
    assert.equal(await search.inputValue(), "Ша");
    // The page knows the text as its own: the search ran for it (and this server refuses it).
    await page.locator("main", { hasText: SEARCH_FAILED_UK }).waitFor();
    assert.ok(
      problems.every((p) => /status of 500|Service not available/.test(p)),
      problems.join("\n"),
    );
    await context.close();
  });
});

describe("caching", () => {
  test("a second visit takes the bundle from the cache or with a 304", async () => {
    // No request routing here: it would turn the browser's cache off.
    const context = await browser.newContext();
    await context.addInitScript(() => (window.__stubClerk = { hold: true }));
    const page = await context.newPage();
    const visit = await wireCounter(context, page);
    const bundle = async () => {
      const answers = await visit(async () => {
        await page.goto(`${base}/en/`);
        await page.waitForFunction(() => window.__meetwispHydrated === true);
      });
      const rows = answers.filter((r) => new URL(r.url).pathname.startsWith("/pkg/"));
      return { rows, bytes: rows.reduce((sum, r) => sum + r.bytes, 0) };
    };
    const first = await bundle();
    const second = await bundle();
    assert.ok(first.bytes > 20_000, `first visit: ${JSON.stringify(first.rows)}`);
    // From the cache (nothing on the wire) or revalidated: a 304, headers only.
    for (const r of second.rows) assert.ok(r.status === 304 || r.bytes === 0, JSON.stringify(r));
    assert.ok(second.bytes < 500 * Math.max(1, second.rows.length), `second visit: ${JSON.stringify(second.rows)}`);
    await context.close();
  });
});
