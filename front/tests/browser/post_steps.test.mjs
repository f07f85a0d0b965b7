// Wizard steps 1 to 3 of the post-creation page in a real browser against the server program
// over the real services and the hosted-service stand-in (geocoder and map tiles): searching and
// picking a hobby, an own one, the hints of the describe step, the server's refusals in place,
// the address search, clicks on the map and the device position; each Next stores its step.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Stack, cutPlaceholders, launchChromium, uiMessage } from "./stack.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
let stack;
let base;
let browser;

before(async () => {
  stack = await Stack.start("post_steps", root);
  base = await stack.serveUi(process.env.MEETWISP_SERVER, {
    MEETWISP_MAP_TILE_URL: `${process.env.MEETWISP_STANDIN_URL}/tiles/{z}/{x}/{y}.png`,
  });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

// A visitor whose browser reaches nothing but the server and the stand-in; the expected log
// lines of the steps are kept apart from the problems.
async function visitor(options = {}) {
  const context = await browser.newContext(options);
  await context.route(
    (url) => !url.href.startsWith(base) && !url.href.startsWith(process.env.MEETWISP_STANDIN_URL),
    (r) => r.abort(),
  );
  await context.addInitScript(() => (window.__stubClerk = { hold: true }));
  const page = await context.newPage();
  const problems = [];
  const logs = [];
  const failed = [];
  page.on("response", async (r) => {
    if (r.status() >= 400)
      failed.push(`${r.status()} ${new URL(r.url()).pathname} -> ${await r.text().catch(() => "")}`);
  });
  page.on("console", (m) => {
    const text = m.text();
    // A refused server function answers with an error status, which the browser reports too.
    if (/^Failed to load resource: the server responded with a status of 500/.test(text)) return;
    if (/^(accept_\w+ (success|failed)|reverse_geo failed)/.test(text)) logs.push(text);
    else if (m.type() === "warning" || m.type() === "error") problems.push(`${m.type()}: ${text}`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  return { context, page, problems, logs, failed };
}

async function open(page, lang, step) {
  await page.goto(`${base}/${lang}/post.html${step ? `?step=${step}` : ""}`);
  await page.waitForFunction(() => window.__meetwispHydrated === true);
}

const draft = (page) =>
  page.evaluate(async () => {
    const r = await fetch("/api/get_add_offer_session5594170419499925623", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", Accept: "application/json" },
      body: "",
    });
    return r.json();
  });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const step = (page) => new URL(page.url()).searchParams.get("step");
const next = (page) => page.locator("main button.px-8");
const previous = (page) => page.locator("main button.px-6");
const hints = (page) => page.locator("main p.text-rose-500").allInnerTexts();

async function waitStep(page, n) {
  await page.waitForFunction((n) => new URL(location.href).searchParams.get("step") === String(n), n);
}

async function hobbyStep(page, t) {
  const search = page.getByPlaceholder(t.searchPlaceholder);
  await search.pressSequentially(t.prefix);
  await page.locator("main button", { hasText: t.hobby }).click();
  const chip = page.locator("main span.bg-teal-500\\/15");
  assert.equal((await chip.innerText()).trim(), t.hobby);
  assert.equal(await next(page).isEnabled(), true);
  // Removing the chip brings the empty search back.
  await chip.locator("button").click();
  assert.equal(await search.inputValue(), "");
  assert.equal(await next(page).isDisabled(), true);
  // Nothing matches: the visitor adds an own name, too short first.
  await search.pressSequentially("Zq");
  const addOwn = page.locator("main button", { hasText: t.addYourOwn });
  // The sentence reads with a space before the link.
  assert.equal((await addOwn.innerText()).trim(), `${t.nothingFound} ${t.addYourOwn}`);
  await addOwn.click();
  const own = page.getByPlaceholder(t.ownPlaceholder);
  // Letters are counted, not bytes: two Cyrillic letters (four bytes), or one emoji, are too short.
  for (const name of ["  ab ", "Йо", "🎸🎸"]) {
    await own.fill(name);
    assert.deepEqual(await hints(page), [t.ownTooShort], name);
    assert.equal(await next(page).isDisabled(), true, name);
  }
  await own.fill("  Kite flying ");
  assert.deepEqual(await hints(page), []);
  await next(page).click();
  await waitStep(page, 2);
  assert.deepEqual((await draft(page)).hobby, { OwnHobby: { hobby: "Kite flying", language_code: t.lang } });
}

async function describeStep(page, t) {
  const title = page.locator("#post-title");
  const description = page.locator("#post-description");
  await title.fill("abcd");
  assert.deepEqual(await hints(page), [], "no hint before the field is touched");
  await description.click();
  assert.deepEqual(await hints(page), [t.titleTooShort]);
  assert.match(await title.getAttribute("class"), /border-rose-400/);
  // A title the server finds too short once cleaned: its text lands under the title.
  await title.fill("<script>x</script>Hi");
  await description.fill("Weekly games in the park");
  await next(page).click();
  // The server's word reaches the visitor as the step's own sentence.
  await page.locator("main p.text-rose-500", { hasText: t.titleTooShort }).waitFor();
  assert.deepEqual(await hints(page), [t.titleTooShort]);
  assert.equal(await page.locator("main div.bg-rose-50").count(), 0);
  await title.fill(t.title);
  await next(page).click();
  await waitStep(page, 3);
  assert.deepEqual((await draft(page)).describe, { title: t.title, offer: "Weekly games in the park" });
}

// The device position the page's geolocation gives: a point, or a refusal.
function mockPosition(page, point) {
  return page.evaluate((point) => {
    navigator.geolocation.getCurrentPosition = (ok, fail) =>
      setTimeout(
        () =>
          point
            ? ok({ coords: { latitude: point[0], longitude: point[1], accuracy: 10 }, timestamp: Date.now() })
            : fail({ code: 1, message: "denied" }),
        10,
      );
  }, point);
}

async function markerCount(page) {
  return page.locator(".leaflet-marker-icon").count();
}

async function locationStep(context, page, t) {
  await page.locator(".leaflet-tile-loaded").first().waitFor();
  const src = await page.locator(".leaflet-tile-loaded").first().getAttribute("src");
  assert.ok(src.startsWith(`${process.env.MEETWISP_STANDIN_URL}/tiles/`), src);
  assert.equal(await next(page).isDisabled(), true);
  assert.equal(await markerCount(page), 0);

  // The address search, then a result.
  const input = page.getByPlaceholder(t.addressPlaceholder);
  await input.pressSequentially("Berl");
  const result = page.locator("main div.z-30 button", { hasText: "Berlin" });
  await result.first().click();
  assert.match(await input.inputValue(), /Berlin/);
  assert.equal(await page.locator("main div.z-30").count(), 0, "the list hides once the address is shown");
  assert.equal(await markerCount(page), 1);
  assert.equal(await next(page).isEnabled(), true);

  // A click on the map near the centre: the marker moves there and its address follows.
  const frame = await page.locator(".leaflet-container").boundingBox();
  const before = await page.locator(".leaflet-marker-icon").boundingBox();
  await page.mouse.click(frame.x + frame.width / 2 + 40, frame.y + frame.height / 2 + 30);
  await page.waitForFunction(
    (y) => document.querySelector(".leaflet-marker-icon").getBoundingClientRect().y !== y,
    before.y,
  );

  // The device position: refused, then granted.
  await mockPosition(page, null);
  await page.locator("main button", { hasText: t.useCurrent }).click();
  await page.locator("main p", { hasText: t.positionUnavailable }).waitFor();
  assert.equal(await markerCount(page), 0, "the earlier choice is cleared");
  assert.equal(await next(page).isDisabled(), true);
  await mockPosition(page, [38.7223, -9.1393]);
  await page.locator("main button", { hasText: t.useCurrent }).click();
  await page.waitForFunction(() => document.querySelectorAll(".leaflet-marker-icon").length === 1);
  assert.equal(await page.locator("main p", { hasText: t.positionUnavailable }).count(), 0);
  await next(page).locator(":scope:not([disabled])").waitFor();

  // A point at sea has no name: Next shows the server's refusal in the step's error box.
  await mockPosition(page, [0.5, -30.25]);
  await page.locator("main button", { hasText: t.useCurrent }).click();
  await page.waitForFunction(() => document.querySelectorAll(".leaflet-marker-icon").length === 1);
  await next(page).locator(":scope:not([disabled])").waitFor();
  await next(page).click();
  const box = page.locator("main div.bg-rose-50");
  await box.waitFor();
  assert.equal(await box.innerText(), t.pointWithoutPlace);
  assert.equal(step(page), "3");

  // Previous keeps the page's values: the summary still names the title.
  await previous(page).click();
  await waitStep(page, 2);
  assert.match(await page.locator("main").innerText(), new RegExp(t.title));
  await page.goBack(); // Previous made a new history entry; the one before it is step 3
  await waitStep(page, 3);
  await mockPosition(page, [38.7223, -9.1393]);
  await page.locator("main button", { hasText: t.useCurrent }).click();
  await page.waitForFunction(() => document.querySelectorAll(".leaflet-marker-icon").length === 1);
  await next(page).locator(":scope:not([disabled])").waitFor();
  await next(page).click();
  await waitStep(page, 4).catch(async (e) => {
    throw new Error(`${e.message}: ${await page.locator("main").innerText()}`);
  });
  assert.deepEqual((await draft(page)).location.coordinates, { latitude: 38.7223, longitude: -9.1393 });
}

const message = (lang, key, args) => uiMessage(root, lang, key, args);

function texts(lang, extra) {
  return {
    lang,
    searchPlaceholder: message(lang, "hobby-step-search-placeholder"),
    nothingFound: message(lang, "hobby-step-nothing-found"),
    addYourOwn: message(lang, "hobby-step-add-your-own"),
    ownPlaceholder: message(lang, "hobby-step-custom-placeholder"),
    ownTooShort: message(lang, "hobby-step-custom-too-short", { min: 3 }),
    titleTooShort: message(lang, "describe-step-title-too-short", { min: 5 }),
    addressPlaceholder: message(lang, "location-step-input-placeholder"),
    useCurrent: message(lang, "location-step-use-current"),
    positionUnavailable: message(lang, "location-step-position-unavailable"),
    pointWithoutPlace: message(lang, "error-point-without-place"),
    ...extra,
  };
}

// Keeps the newest map the page makes, to read its view: Leaflet's script runs before the bundle,
// which runs once the document is parsed.
async function trackMaps(context) {
  await context.addInitScript(() =>
    document.addEventListener("readystatechange", () => {
      if (document.readyState === "interactive")
        window.L?.Map.addInitHook(function () {
          window.__stepMap = this;
        });
    }),
  );
}

// The view of the newest map once it is `zoom`: its centre and zoom.
async function mapView(page, zoom) {
  await page.waitForFunction((zoom) => window.__stepMap?.getZoom() === zoom, zoom);
  return page.evaluate(() => {
    const c = window.__stepMap.getCenter();
    return [Math.round(c.lat * 1e4) / 1e4, Math.round(c.lng * 1e4) / 1e4, window.__stepMap.getZoom()];
  });
}

describe("post-creation steps 1 to 3", () => {
  test("the map opens on the stored point, else on the visitor's place, else on the world", async () => {
    for (const [address, place] of [
      [undefined, [20, 0, 2]],
      ["203.0.113.7", [50.4501, 30.5234, 10]],
    ]) {
      const { context, page, problems } = await visitor(
        address ? { extraHTTPHeaders: { "X-Forwarded-For": address } } : {},
      );
      await trackMaps(context);
      await open(page, "en", 3);
      assert.deepEqual(await mapView(page, place[2]), place, address);
      assert.equal(await markerCount(page), 0, address);
      assert.equal(await next(page).isDisabled(), true, address);

      // A stored point wins over the visitor's place.
      const stored = await page.evaluate(async () => {
        const headers = { "Content-Type": "application/x-www-form-urlencoded" };
        const steps = [
          { "command[Hobby][OwnHobby][hobby]": "Kite flying", "command[Hobby][OwnHobby][language_code]": "en" },
          { "command[Describe][title]": "Kites at the lake", "command[Describe][offer]": "Windy afternoons" },
          { "command[Location][latitude]": "52.52", "command[Location][longitude]": "13.405" },
        ];
        const statuses = [];
        for (const fields of steps) {
          const body = new URLSearchParams(fields).toString();
          statuses.push((await fetch("/api/accept5594170419499925623", { method: "POST", headers, body })).status);
        }
        return statuses;
      });
      assert.deepEqual(stored, [200, 200, 200], address);
      await open(page, "en", 3);
      assert.deepEqual(await mapView(page, 13), [52.52, 13.405, 13], address);
      assert.equal(await markerCount(page), 1, address);
      assert.deepEqual(problems, [], address);
      await context.close();
    }
  });

  test("map picks: the latest wins, Next stores the point the marker shows, a picked address stays, a late position calls nothing", async () => {
    const { context, page, problems } = await visitor();
    await trackMaps(context);
    await open(page, "en", 3);
    const stored = await page.evaluate(async () => {
      const headers = { "Content-Type": "application/x-www-form-urlencoded" };
      const statuses = [];
      for (const fields of [
        { "command[Hobby][OwnHobby][hobby]": "Kite flying", "command[Hobby][OwnHobby][language_code]": "en" },
        { "command[Describe][title]": "Kites at the lake", "command[Describe][offer]": "Windy afternoons" },
      ])
        statuses.push(
          (
            await fetch("/api/accept5594170419499925623", {
              method: "POST",
              headers,
              body: new URLSearchParams(fields).toString(),
            })
          ).status,
        );
      return statuses;
    });
    assert.deepEqual(stored, [200, 200]);
    await mapView(page, 2);
    const reverse = [];
    await page.route("**/api/reverse_geo*", (route) => reverse.push(route));
    const input = page.getByPlaceholder("Enter address");
    const marker = () =>
      page.evaluate(() => {
        let at;
        window.__stepMap.eachLayer((l) => l.getLatLng && (at = l.getLatLng()));
        return at && [Math.round(at.lat * 1e4) / 1e4, Math.round(at.lng * 1e4) / 1e4];
      });

    // A search result first, then two quick clicks on the map whose answers come in reverse order.
    await input.pressSequentially("Berl");
    await page.locator("main div.z-30 button", { hasText: "Berlin" }).first().click();
    await next(page).locator(":scope:not([disabled])").waitFor();
    await page.evaluate(() => window.__stepMap.setView([50, 10], 6, { animate: false }));
    const at = (lat, lng) =>
      page.evaluate(
        ([lat, lng]) => {
          const p = window.__stepMap.latLngToContainerPoint([lat, lng]);
          const box = window.__stepMap.getContainer().getBoundingClientRect();
          return [box.x + p.x, box.y + p.y];
        },
        [lat, lng],
      );
    const [kx, ky] = await at(50.95, 6.96);
    const [mx, my] = await at(48.14, 11.58);
    assert.equal(await input.inputValue(), "Berlin, Germany");
    await page.mouse.click(kx, ky);
    await page.mouse.click(mx, my);
    for (let i = 0; reverse.length < 2 && i < 100; i++) await sleep(50);
    assert.equal(reverse.length, 2);
    // The marker shows the newest pick, and Next waits for its address; the field names no
    // earlier place meanwhile.
    assert.equal(await next(page).isDisabled(), true);
    assert.equal(await input.inputValue(), "");
    const [first, second] = reverse.splice(0);
    const answer = async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      await route.fulfill({ response, json: body });
      return body;
    };
    const munich = await answer(second);
    await next(page).locator(":scope:not([disabled])").waitFor();
    await answer(first);
    await sleep(200);
    assert.deepEqual(
      await marker(),
      [munich.point.lat, munich.point.lng].map((v) => Math.round(v * 1e4) / 1e4),
    );
    assert.equal(await input.inputValue(), munich.address);
    await next(page).click();
    await waitStep(page, 4);
    assert.deepEqual((await draft(page)).location.coordinates, {
      latitude: munich.point.lat,
      longitude: munich.point.lng,
    });
    assert.equal(
      await page.locator("main div.md\\:sticky div.flex.items-start:last-child p.text-sm").textContent(),
      munich.address,
    );

    // An address picked from the search stays as it is after Next, and costs no lookup.
    await previous(page).click();
    await waitStep(page, 3);
    await input.pressSequentially("Münch");
    await page.locator("main div.z-30 button", { hasText: "München, Bayern, Germany" }).click();
    await next(page).click();
    await waitStep(page, 4);
    await sleep(300);
    assert.equal(
      await page.locator("main div.md\\:sticky div.flex.items-start:last-child p.text-sm").textContent(),
      "München, Bayern, Germany",
    );
    assert.equal(reverse.length, 0);

    // "Use current" after a search result: the field names the device's place once its address
    // arrives, and none before.
    await previous(page).click();
    await waitStep(page, 3);
    await input.pressSequentially("Berl");
    await page.locator("main div.z-30 button", { hasText: "Berlin" }).first().click();
    await mockPosition(page, [38.7223, -9.1393]);
    await page.locator("main button", { hasText: "Use current" }).click();
    assert.equal(await input.inputValue(), "");
    for (let i = 0; reverse.length < 1 && i < 100; i++) await sleep(50);
    const lisbon = await answer(reverse.shift());
    await page.waitForFunction(
      (address) => document.querySelector("main input[type=text]").value === address,
      lisbon.address,
    );
    assert.ok(lisbon.address !== "", JSON.stringify(lisbon));

    // A click whose address the geocoder refuses: the sentence at the map, the marker on the
    // point, and Next lets the server look it up again.
    const box = await page.locator("main div.leaflet-container").boundingBox();
    await page.mouse.click(box.x + box.width / 3, box.y + box.height / 3);
    for (let i = 0; reverse.length < 1 && i < 100; i++) await sleep(50);
    const refused = reverse.shift();
    const [, lat, lng] = /lat=([-\d.e]+)&lng=([-\d.e]+)/.exec(refused.request().postData());
    await refused.fulfill({ status: 500, body: "ServerError|GeocodeError :: Status(429)" });
    const sentence = page.locator("main [role=alert]", {
      hasText: "Addresses cannot be looked up right now. Please try again in a moment.",
    });
    await sentence.waitFor();
    assert.deepEqual(
      await marker(),
      [Number(lat), Number(lng)].map((v) => Math.round(v * 1e4) / 1e4),
    );
    assert.equal(await next(page).isDisabled(), false);

    // A device position that comes once the visitor left the step calls nothing.
    await page.evaluate(() => (navigator.geolocation.getCurrentPosition = (ok) => (window.__position = ok)));
    await page.locator("main button", { hasText: "Use current" }).click();
    assert.equal(await sentence.count(), 0);
    await previous(page).click();
    await waitStep(page, 2);
    await page.evaluate(() =>
      window.__position({ coords: { latitude: 38.7223, longitude: -9.1393, accuracy: 10 }, timestamp: Date.now() }),
    );
    await sleep(300);
    assert.equal(reverse.length, 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("every field's placeholder fits it in every language, on a desktop and on a phone", async () => {
    const { context, page, problems } = await visitor();
    const cut = [];
    for (const lang of ["en", "es", "pt", "ru", "uk"]) {
      const t = texts(lang, {});
      await open(page, lang);
      const search = page.getByPlaceholder(t.searchPlaceholder);
      cut.push(...(await cutPlaceholders(page, "main input")));
      await search.pressSequentially("Zq");
      await page.locator("main button", { hasText: t.addYourOwn }).click();
      await page.getByPlaceholder(t.ownPlaceholder).waitFor();
      cut.push(...(await cutPlaceholders(page, "main input")));
      await open(page, lang, 2);
      cut.push(...(await cutPlaceholders(page, "#post-title")));
      await open(page, lang, 3);
      await page.getByPlaceholder(t.addressPlaceholder).waitFor();
      cut.push(...(await cutPlaceholders(page, "main input[placeholder]")));
    }
    assert.deepEqual(cut, []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a visitor walks them in English", async () => {
    const { context, page, problems, logs, failed } = await visitor();
    const t = texts("en", { prefix: "Ch", hobby: "Chess", title: "Chess in the park" });
    await open(page, "en");
    await hobbyStep(page, t);
    await describeStep(page, t);
    await locationStep(context, page, t);
    assert.ok(
      logs.includes('accept_hobby success for OwnHobby(OwnHobby { hobby: "  Kite flying ", language_code: "en" })'),
      logs.join("\n"),
    );
    assert.ok(logs.includes("accept_describe failed: error running server function: TitleTooShort"), logs.join("\n"));
    // The server's refusals: the title, and the point at sea (its address, then its step).
    assert.deepEqual(failed, [
      "500 /api/accept5594170419499925623 -> ServerError|TitleTooShort",
      "500 /api/reverse_geo11094648861852567472 -> ServerError|GeocodeError :: FailToParseJson",
      "500 /api/accept5594170419499925623 -> ServerError|Unexpected",
    ]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the same walk in Ukrainian", async () => {
    const { context, page, problems } = await visitor();
    const t = texts("uk", { prefix: "Ша", hobby: "Шахи", title: "Шахи в парку" });
    await open(page, "uk");
    await hobbyStep(page, t);
    await describeStep(page, t);
    await locationStep(context, page, t);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
