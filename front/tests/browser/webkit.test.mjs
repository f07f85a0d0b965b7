// The reactive wizard walked in a second browser engine, WebKit (Debian's WebKitGTK MiniBrowser
// driven by WebKitWebDriver over the W3C WebDriver protocol, on a virtual display), against the
// server program over the real services: hobby, description, address search, a photo cropped and
// submitted, the confirmation, and the listing with its stored WebP. WebKit's canvas writes no
// WebP, so the drawing goes out as JPEG or PNG, whichever is smaller.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, before, describe, test } from "node:test";
import { Stack, waitFor } from "./stack.mjs";
import { WebKitSession, startWebKitDriver } from "./webkit.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
const env = process.env;

let stack;
let base;
let driver;

before(async () => {
  stack = await Stack.start("webkit", root, { devSignIn: true });
  base = await stack.serveUi(env.MEETWISP_SERVER);
  driver = await startWebKitDriver();
});

after(async () => {
  driver?.stop();
  await stack?.stop();
});

const hydrated = "return window.__meetwispHydrated === true;";

describe("the reactive wizard in WebKit", () => {
  test("a visitor walks it to a listing whose stored object is WebP", async () => {
    const name = "Kit Webkit";
    const session = await WebKitSession.start(driver);
    try {
      await session.go(`${base}/en/post.html`);
      await session.run("localStorage.setItem('meetwisp-stub-session', arguments[0]);", name);
      await session.go(`${base}/en/post.html`);
      await session.until("the page to be taken over", hydrated);
      assert.equal(
        await session.run("return document.createElement('canvas').toDataURL('image/webp').slice(0, 15);"),
        "data:image/png;",
      );

      await session.type("main input[placeholder='Type to search hobbies...']", "Ch");
      await session.click("main div.flex-wrap button", "Chess");
      await session.click("main button.px-8:not([disabled])", "Next");
      await session.until("step 2", "return document.querySelector('#post-title') !== null;");
      await session.type("#post-title", "Chess in WebKit");
      await session.type("#post-description", "Long games on Sunday afternoons");
      await session.click("main button.px-8:not([disabled])", "Next");

      await session.type("main input[placeholder='Enter address']", "Berl");
      await session.click("main div.z-30 button", "Berlin");
      await session.click("main button.px-8:not([disabled])", "Next");
      await session.until("step 4", "return new URL(location.href).searchParams.get('step') === '4';");

      // A photo drawn by the page, chosen through the file input, cropped and submitted.
      await session.until("the file input", "return document.querySelector('input[type=file]') !== null;");
      await session.run(`
        const canvas = Object.assign(document.createElement("canvas"), { width: 960, height: 720 });
        const g = canvas.getContext("2d");
        g.fillStyle = "#2a6"; g.fillRect(0, 0, 960, 720);
        g.fillStyle = "#fc3"; g.fillRect(320, 240, 320, 240);
        canvas.toBlob((blob) => {
          const dt = new DataTransfer();
          dt.items.add(new File([blob], "photo.png", { type: "image/png" }));
          const input = document.querySelector("input[type=file]");
          input.files = dt.files;
          input.dispatchEvent(new Event("change", { bubbles: true }));
        }, "image/png");`);
      await session.click("main button", "Apply crop");
      await session.until("the crop", "return document.body.textContent.includes('Crop applied');");
      await session.click("main button.px-8:not([disabled])", "Submit");
      await session.until(
        "the confirmation",
        "return document.querySelector('main h1')?.textContent === 'Post submitted for review';",
      );
    } finally {
      await session.end();
    }

    const userId = "user_dev_" + createHash("sha256").update(name).digest("hex").slice(0, 16);
    const row = await waitFor("the listing", () =>
      stack.query(`SELECT title, offer_image FROM noncommercial_listing WHERE user_id = '${userId}'`).trim(),
    );
    const [title, image] = row.split("|");
    assert.equal(title, "Chess in WebKit");
    const stored = await fetch(`${env.MEETWISP_S3_ENDPOINT}/unverified-offer-images/${image}`);
    assert.equal(stored.status, 200);
    const bytes = Buffer.from(await stored.arrayBuffer());
    assert.equal(bytes.subarray(0, 4).toString(), "RIFF");
    assert.equal(bytes.subarray(8, 12).toString(), "WEBP");
  });
});
