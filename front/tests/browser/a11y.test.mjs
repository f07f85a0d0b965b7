// The post-creation page for keyboard and screen-reader visitors, in Chromium against the server
// program over the real services and the stand-in's tiles and geocoder: each step's
// accessibility tree names every control and image, in the page's language; a result chosen
// with Enter leaves the focus where the visitor goes on; Escape closes the hobby results; a photo
// dropped on the open crop editor takes the place of the first. The htmx wizard's map is checked
// the same way.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Stack, launchChromium, open } from "./stack.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
const env = process.env;
let stack;
let base;
let browser;

before(async () => {
  stack = await Stack.start("a11y", root);
  base = await stack.serveUi(env.MEETWISP_SERVER, {
    MEETWISP_MAP_TILE_URL: `${env.MEETWISP_STANDIN_URL}/tiles/{z}/{x}/{y}.png`,
  });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

// A message of this tree's resources as the page shows it: Fluent's isolation marks around
// arguments.
const locales = new URL("../../../locales/", import.meta.url).pathname;
function message(lang, key, args = {}) {
  for (const file of ["interface.ftl", "pages.ftl"]) {
    const text = fs.readFileSync(path.join(locales, lang, file), "utf8");
    const line = text.split("\n").find((l) => l.startsWith(`${key} =`));
    if (line)
      return line
        .slice(key.length + 2)
        .trim()
        .replace(/\{ \$(\w+) \}/g, (_, name) => `\u2068${args[name]}\u2069`);
  }
  assert.fail(`${lang}: ${key}`);
}

// Roles a screen reader announces as something to operate or look at: each needs a name.
const NAMED_ROLES = new Set([
  "button",
  "link",
  "textbox",
  "searchbox",
  "combobox",
  "checkbox",
  "radio",
  "slider",
  "spinbutton",
  "switch",
  "tab",
  "menuitem",
  "option",
  "listbox",
  "application",
  "image",
  "img",
]);

// The nodes of the page's accessibility tree (as Chromium gives it to screen readers) that a
// visitor would meet without a name: controls and images without one, and anything that takes
// the focus without a role to say what it is. `within`: only those inside that element.
async function unnamed(page, within = "main") {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const found = [];
    for (const n of nodes) {
      if (n.ignored || n.backendDOMNodeId === undefined) continue;
      const role = n.role?.value ?? "";
      const name = String(n.name?.value ?? "").trim();
      const focusable = (n.properties ?? []).some((p) => p.name === "focusable" && p.value.value === true);
      const faulty =
        (NAMED_ROLES.has(role) && name === "") ||
        (focusable && ["generic", "none", "presentation", "group", "Section"].includes(role) && name === "");
      if (!faulty) continue;
      const { object } = await cdp.send("DOM.resolveNode", { backendNodeId: n.backendDOMNodeId });
      const { result } = await cdp.send("Runtime.callFunctionOn", {
        objectId: object.objectId,
        arguments: [{ value: within }],
        functionDeclaration:
          "function (within) { const el = this.nodeType === 1 ? this : this.parentElement; return el.closest(within) ? el.outerHTML.slice(0, 160) : null; }",
        returnByValue: true,
      });
      if (result.value) found.push(`${role}: ${result.value}`);
    }
    return found;
  } finally {
    await cdp.detach();
  }
}

// The role, accessible name and description of the element a locator finds.
async function axOf(page, locator) {
  await locator.evaluate((el) => el.setAttribute("data-ax-probe", ""));
  const cdp = await page.context().newCDPSession(page);
  try {
    const { result } = await cdp.send("Runtime.evaluate", {
      expression: "document.querySelector('[data-ax-probe]')",
    });
    const { node } = await cdp.send("DOM.describeNode", { objectId: result.objectId });
    const { nodes } = await cdp.send("Accessibility.getPartialAXTree", {
      backendNodeId: node.backendNodeId,
      fetchRelatives: false,
    });
    const n = nodes[0];
    return { role: n.role?.value, name: n.name?.value ?? "", description: n.description?.value ?? "" };
  } finally {
    await cdp.detach();
    await locator.evaluate((el) => el.removeAttribute("data-ax-probe"));
  }
}

async function visitor() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.route(
    (url) =>
      !url.href.startsWith(base) && !url.href.startsWith(stack.pages) && !url.href.startsWith(env.MEETWISP_STANDIN_URL),
    (r) => r.abort(),
  );
  await context.addInitScript(() => (window.__stubClerk = { hold: true }));
  const { page, problems } = await open(context);
  return { context, page, problems };
}

async function openStep(page, lang, step) {
  await page.goto(`${base}/${lang}/post.html${step ? `?step=${step}` : ""}`);
  await page.waitForFunction(() => window.__meetwispHydrated === true);
}

const focusedHtml = (page) => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? "none");
const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);

// An image drawn by the browser, as a file for an input or a drop.
async function drawnPng(page, width, height, colour) {
  const bytes = await page.evaluate(
    async ([width, height, colour]) => {
      const canvas = Object.assign(document.createElement("canvas"), { width, height });
      const g = canvas.getContext("2d");
      g.fillStyle = colour;
      g.fillRect(0, 0, width, height);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    },
    [width, height, colour],
  );
  return { name: `${width}x${height}.png`, mimeType: "image/png", buffer: Buffer.from(bytes) };
}

// Drops a drawn image on the element: whether the page took the drop (the browser would
// otherwise open the file in a tab of its own).
function dropImage(locator, width, height) {
  return locator.evaluate(
    async (el, [width, height]) => {
      const canvas = Object.assign(document.createElement("canvas"), { width, height });
      canvas.getContext("2d").fillRect(0, 0, width, height);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
      const data = new DataTransfer();
      data.items.add(new File([blob], "second.png", { type: "image/png" }));
      const at = el.getBoundingClientRect();
      const init = { bubbles: true, cancelable: true, dataTransfer: data, clientX: at.x + 5, clientY: at.y + 5 };
      const over = el.dispatchEvent(new DragEvent("dragover", init));
      const drop = el.dispatchEvent(new DragEvent("drop", init));
      return { over_taken: !over, drop_taken: !drop };
    },
    [width, height],
  );
}

const editorImage = (page) => page.locator("main div.select-none img");

for (const lang of ["en", "uk"]) {
  describe(`the post-creation page for the keyboard and screen readers (${lang})`, () => {
    const t = (key, args) => message(lang, key, args);

    test("step 1: every control named; Enter on a result keeps the focus on the choice, Escape closes the results", async () => {
      const { context, page, problems } = await visitor();
      await openStep(page, lang);
      assert.deepEqual(await unnamed(page, "body"), [], "the page as it opens");
      const field = page.getByPlaceholder(t("hobby-step-search-placeholder"));
      const results = page.locator("main div.flex-wrap button");
      await field.focus();
      await page.keyboard.type(lang === "en" ? "Ch" : "Ша");
      await results.first().waitFor();
      assert.deepEqual(await unnamed(page), [], "with results");

      // Escape in the field closes the results and keeps the focus there; typing opens them again.
      await page.keyboard.press("Escape");
      assert.equal(await results.count(), 0, "Escape in the field");
      assert.equal(await isFocused(field), true);
      await page.keyboard.press("Backspace");
      await page.keyboard.type(lang === "en" ? "h" : "а");
      await results.first().waitFor();
      // From a result, Escape closes them too, back into the field.
      await page.keyboard.press("ArrowDown");
      assert.equal(await isFocused(results.first()), true);
      await page.keyboard.press("Escape");
      assert.equal(await results.count(), 0, "Escape on a result");
      assert.equal(await isFocused(field), true, await focusedHtml(page));

      // Enter on a result: the chip replaces the search, and the focus is on its remove button,
      // which names the hobby; Tab goes on to Next.
      await page.keyboard.type(lang === "en" ? "e" : "х");
      await results.first().waitFor();
      await page.keyboard.press("ArrowDown");
      const picked = (await results.first().innerText()).trim();
      await page.keyboard.press("Enter");
      const remove = page.locator("main span.bg-teal-500\\/15 button");
      await remove.waitFor();
      assert.equal(await isFocused(remove), true, `the focus after Enter: ${await focusedHtml(page)}`);
      assert.equal((await axOf(page, remove)).name, t("hobby-step-remove", { hobby: picked }));
      assert.deepEqual(await unnamed(page), [], "with the chip");
      await page.keyboard.press("Tab");
      assert.equal(await isFocused(page.locator("main button.px-8")), true, await focusedHtml(page));
      // Removing the chip from the keyboard brings the search back with the focus in it.
      await remove.focus();
      await page.keyboard.press("Enter");
      await field.waitFor();
      assert.equal(await isFocused(field), true, await focusedHtml(page));
      assert.deepEqual(problems, []);
      await context.close();
    });

    test("steps 2 and 3: every control named; the map speaks the page's language; Enter on an address keeps the focus in the field", async () => {
      const { context, page, problems } = await visitor();
      await openStep(page, lang, 2);
      assert.deepEqual(await unnamed(page, "body"), [], "step 2");
      await openStep(page, lang, 3);
      await page.locator(".leaflet-tile-loaded").first().waitFor();
      const map = page.locator("main .leaflet-container");
      assert.deepEqual(await axOf(page, map), { role: "region", name: t("location-step-map-stub"), description: "" });
      for (const [selector, key] of [
        [".leaflet-control-zoom-in", "location-step-zoom-in"],
        [".leaflet-control-zoom-out", "location-step-zoom-out"],
      ]) {
        const control = page.locator(`main ${selector}`);
        assert.equal((await axOf(page, control)).name, t(key), selector);
        assert.equal(await control.getAttribute("title"), t(key), selector);
      }
      assert.equal(
        await page.locator("main .leaflet-control-attribution a[href='https://leafletjs.com']").getAttribute("title"),
        t("location-step-map-library"),
      );

      const field = page.getByPlaceholder(t("location-step-input-placeholder"));
      await field.focus();
      await page.keyboard.type("Berl");
      const results = page.locator("main div.z-30 button");
      await results.first().waitFor();
      assert.deepEqual(await unnamed(page), [], "with address results");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await page.locator("main .leaflet-marker-icon").waitFor();
      assert.equal(await results.count(), 0);
      assert.equal(await isFocused(field), true, `the focus after Enter: ${await focusedHtml(page)}`);
      const marker = page.locator("main .leaflet-marker-icon");
      assert.equal(await marker.getAttribute("alt"), t("location-step-marker"));
      // The tree stays clean once the attribution and the marker have been drawn anew.
      assert.deepEqual(await unnamed(page, "body"), [], "with the marker");
      assert.equal(
        await page.locator("main .leaflet-control-attribution a[href='https://leafletjs.com']").getAttribute("title"),
        t("location-step-map-library"),
      );
      assert.deepEqual(problems, []);
      await context.close();
    });

    test("step 4: the crop frame is named and says its keys; a photo dropped on the editor replaces the first", async () => {
      const { context, page, problems } = await visitor();
      await openStep(page, lang, 4);
      assert.deepEqual(await unnamed(page, "body"), [], "the drop zone");
      await page.locator("input[type=file]").setInputFiles(await drawnPng(page, 800, 600, "#2a6"));
      const frame = page.locator("main div.border-cyan-400");
      await frame.waitFor();
      const ax = await axOf(page, frame);
      assert.equal(ax.name, t("image-step-crop-area"));
      assert.equal(ax.description, t("image-step-crop-keys"));
      assert.match(await page.locator("main div.space-y-3 p").innerText(), new RegExp(t("image-step-crop-keys")));
      assert.deepEqual(await unnamed(page, "body"), [], "the crop editor");

      // A second photo dropped on the editor: the page takes the drop, and the editor shows it.
      const first = await editorImage(page).getAttribute("src");
      assert.deepEqual(await dropImage(page.locator("main div.select-none"), 640, 360), {
        over_taken: true,
        drop_taken: true,
      });
      await page.waitForFunction((first) => {
        const img = document.querySelector("main div.select-none img");
        return img && img.getAttribute("src") !== first && img.naturalWidth === 640 && img.naturalHeight === 360;
      }, first);
      await frame.waitFor();
      await page.locator("main button", { hasText: t("image-step-apply-crop") }).click();
      await page.locator("main span", { hasText: t("image-step-crop-applied") }).waitFor();
      assert.deepEqual(await unnamed(page, "body"), [], "the cropped preview");
      // On the cropped preview too a dropped photo opens the editor with it.
      assert.deepEqual(await dropImage(page.locator("main div.aspect-\\[16\\/9\\]"), 320, 180), {
        over_taken: true,
        drop_taken: true,
      });
      await page.waitForFunction(() => {
        const img = document.querySelector("main div.select-none img");
        return img && img.naturalWidth === 320 && img.naturalHeight === 180;
      });
      assert.deepEqual(problems, []);
      await context.close();
    });
  });
}

// The htmx wizard from its entry page to step 3 with an address chosen, checking on the way.
async function htmxToAddress(page, lang, prefix, look = async () => {}) {
  await page.goto(`${stack.pages}/${lang}/add-offer.html`);
  await look("step 1");
  await page.locator('input[name="search"]').pressSequentially(prefix);
  await page.locator("[data-result-row]").first().waitFor();
  await look("step 1 with results");
  await page.locator("[data-result-row]").first().click();
  await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
  await page.locator("#title").waitFor();
  await look("step 2");
  await page.fill("#title", "Chess evenings");
  await page.fill("#offer", "Looking for a partner for long games");
  await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
  await page.locator("#map .leaflet-tile-loaded").first().waitFor();
  await page.fill("#geo_input", "Berl");
  await page.locator("#geo_input ~ div button", { hasText: "OK" }).click();
  await page.locator("#coordinatesList div[x-data]").first().click();
  await page.locator("#map .leaflet-marker-icon").waitFor();
}

describe("the htmx wizard's map for screen readers", () => {
  test("the map, its zoom buttons, marker and library link speak the page's language", async () => {
    for (const [lang, prefix] of [
      ["en", "Ch"],
      ["es", "Aj"],
    ]) {
      const t = (key, args) => message(lang, key, args);
      const { context, page, problems } = await visitor();
      await htmxToAddress(page, lang, prefix);
      assert.deepEqual(
        await axOf(page, page.locator("#map")),
        { role: "region", name: t("location-step-map-stub"), description: "" },
        lang,
      );
      assert.equal(
        (await axOf(page, page.locator("#map .leaflet-control-zoom-in"))).name,
        t("location-step-zoom-in"),
        lang,
      );
      assert.equal(
        (await axOf(page, page.locator("#map .leaflet-control-zoom-out"))).name,
        t("location-step-zoom-out"),
        lang,
      );
      assert.equal(
        await page.locator("#map .leaflet-marker-icon").getAttribute("alt"),
        t("location-step-marker"),
        lang,
      );
      assert.equal(
        await page.locator("#map .leaflet-control-attribution a[href='https://leafletjs.com']").getAttribute("title"),
        t("location-step-map-library"),
        lang,
      );
      assert.deepEqual(await unnamed(page, "#map"), [], lang);
      // The htmx pages load pictures from outside too, which this visitor cannot reach.
      assert.deepEqual(
        problems.filter((p) => p.startsWith("pageerror")),
        [],
        lang,
      );
      await context.close();
    }
  });

  test("every step names its controls and images, and the language menu opens by keyboard", async () => {
    const { context, page, problems } = await visitor();
    const found = [];
    const look = async (where) => found.push(...(await unnamed(page, "body")).map((n) => `${where}: ${n}`));
    await htmxToAddress(page, "uk", "Ша", look);
    await look("step 3");
    await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
    await page.locator("#image-upload-input").waitFor({ state: "attached" });
    await look("step 4");
    assert.deepEqual(found, []);

    // The language menu: a button in the tab order, opened by Enter, its links next in that order.
    const label = page.locator(".language-label");
    assert.equal(await label.evaluate((el) => el.tabIndex), 0);
    await label.focus();
    assert.equal((await axOf(page, label)).role, "button");
    await page.keyboard.press("Enter");
    await page.locator(".language-options a").first().waitFor();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.closest(".language-options") !== null), true);
    assert.deepEqual(
      problems.filter((p) => p.startsWith("pageerror")),
      [],
    );
    await context.close();
  });
});
