// The reactive wizard walked in a second browser engine, WebKit (Debian's WebKitGTK MiniBrowser
// driven by WebKitWebDriver over the W3C WebDriver protocol, on a virtual display), against the
// server program over the real services: hobby, description, address search, a photo cropped and
// submitted, the confirmation, and the listing with its stored WebP. WebKit's canvas writes no
// WebP, so the drawing goes out as JPEG or PNG, whichever is smaller. Then a logo on a clear
// ground, whose stored picture keeps its clear ground, on this wizard and on the htmx one.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Stack, waitFor } from "./stack.mjs";
import { WebKitSession, startWebKitDriver } from "./webkit.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
const env = process.env;
// The largest image either wizard sends, as its longest edge.
const EDGE = JSON.parse(fs.readFileSync(path.join(root, "common/request-limits.json"), "utf8")).image_max_edge;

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

// The UI listener behind a door that drops each request `drop` picks, as a network that loses
// them does.
async function droppingDoor(target, drop) {
  const door = {};
  const server = http.createServer((req, res) => {
    if (drop.test(req.url)) return req.socket.destroy();
    const up = http.request(new URL(req.url, target), { method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    up.on("error", () => res.destroy());
    req.pipe(up);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  door.url = `http://127.0.0.1:${server.address().port}`;
  door.close = () => new Promise((r) => server.close(r));
  return door;
}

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
      await applyCrop(session);
      await session.click("main button.px-8:not([disabled])", "Submit");
      await confirmation(session);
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

  // The page brings its own language's messages; another language's come with the switch.
  test("the language page switches the language and back", async () => {
    const session = await WebKitSession.start(driver);
    try {
      await session.go(`${base}/ru/language.html`);
      await session.until("the page to be taken over", hydrated);
      await session.click("main a", "Español");
      await session.until(
        "Spanish",
        "return location.pathname === '/es/language.html' && document.querySelector('main h1').textContent === 'Idioma';",
      );
      await session.click("main a", "Русский");
      await session.until(
        "Russian",
        "return location.pathname === '/ru/language.html' && document.querySelector('main h1').textContent === 'Язык';",
      );
      assert.equal(await session.run("return document.documentElement.lang;"), "ru");
    } finally {
      await session.end();
    }
  });

  test("a page opened in a language that cannot come is live and says so in that language", async () => {
    const door = await droppingDoor(base, /\/pkg\/lang-uk\./);
    const session = await WebKitSession.start(driver);
    try {
      await session.go(`${door.url}/uk/post.html`);
      await session.until("the page to be taken over", hydrated);
      const alert = await session.element(
        "main [role=alert]",
        "Не вдалося завантажити частину текстів сторінки, тож вони можуть показуватися іншою мовою.",
      );
      assert.ok(alert);
      // The page answers: the own hobby form opens, its texts in English for now.
      await session.type("main input[type=text]", "Zq");
      await session.click("main button", "Add your own");
      await session.until(
        "the own hobby field",
        "return !!document.querySelector(\"input[placeholder='Hobby to add']\");",
      );
    } finally {
      await session.end();
      await door.close();
    }
  });

  test("a logo on a clear ground keeps its transparency on the reactive wizard", async () => {
    const session = await WebKitSession.start(driver);
    try {
      // The logo as large as the crop the step sends.
      await atStep4(session, "Lou Logo");
      await chooseLogo(session, "input[type=file]", 1600, 900);
      await applyCrop(session);
      await session.click("main button.px-8:not([disabled])", "Submit");
      await confirmation(session);
      const reactive = await storedImage(
        `SELECT offer_image FROM noncommercial_listing WHERE user_id = '${userIdOf("Lou Logo")}'`,
      );
      assert.deepEqual(await ground(session, reactive), { clear: 0, logo: [0, 0, 0, 255] });
    } finally {
      await session.end();
    }
  });

  test("with the sign-in gone at Submit, signing in again submits once with the photo", async () => {
    const name = "Rey Renew";
    const session = await WebKitSession.start(driver);
    try {
      await atStep4(session, name);
      await chooseLogo(session, "input[type=file]", 1600, 900);
      await applyCrop(session);
      // As when the sign-in times out or ends in another tab.
      await session.call("DELETE", "/cookie/__session");
      await session.click("main button.px-8:not([disabled])", "Submit");
      await session.until(
        "the way back in",
        "return [...document.querySelectorAll('main button.px-8')].some((b) => b.textContent.includes('Sign in and submit'));",
      );
      assert.ok(await session.run("return document.body.textContent.includes('Crop applied');"));
      await session.click("main button.px-8:not([disabled])", "Sign in and submit");
      await confirmation(session);
      // One listing, with the photo that was applied before the refusal.
      const listings = `FROM noncommercial_listing WHERE user_id = '${userIdOf(name)}'`;
      const stored = await storedImage(`SELECT offer_image ${listings}`);
      assert.deepEqual(await ground(session, stored), { clear: 0, logo: [0, 0, 0, 255] });
      assert.equal(stack.query(`SELECT count(*) ${listings}`).trim(), "1");
    } finally {
      await session.end();
    }
  });

  test("a logo on a clear ground keeps its transparency on the htmx wizard", async () => {
    const session = await WebKitSession.start(driver);
    try {
      await htmxAtImageStep(session, "Logo on the htmx road");
      // Wider than the largest edge sent, so that the page encodes the crop itself.
      await chooseLogo(session, "#image-upload-input", 3200, 1800);
      await htmxPublish(session);
      const htmx = await storedImage(
        "SELECT offer_image FROM noncommercial_listing WHERE title = 'Logo on the htmx road'",
      );
      assert.deepEqual(await ground(session, htmx), { clear: 0, logo: [0, 0, 0, 255] });
    } finally {
      await session.end();
    }
  });

  // A camera's JPEG has no alpha, whatever WebKit's canvas makes of a pixel's: its copy goes as
  // JPEG and is stored at the largest size sent, as in Chromium, not shrunk to fit as a PNG.
  for (const road of ["reactive", "htmx"])
    test(`a phone's JPEG portrait is stored at the largest size sent on the ${road} wizard`, async () => {
      const session = await WebKitSession.start(driver);
      const title = `Camera photo on the ${road} road`;
      try {
        if (road === "reactive") {
          await atStep4(session, `Cam ${road}`, title);
          await choosePhoto(session, "input[type=file]", 4000, 3000);
          await applyCrop(session);
          await session.click("main button.px-8:not([disabled])", "Submit");
          await confirmation(session);
        } else {
          await htmxAtImageStep(session, title);
          await choosePhoto(session, "#image-upload-input", 4000, 3000);
          await htmxPublish(session);
        }
        const stored = await storedImage(`SELECT offer_image FROM noncommercial_listing WHERE title = '${title}'`);
        assert.deepEqual(await pictureSize(session, stored), [EDGE, (EDGE * 9) / 16]);
      } finally {
        await session.end();
      }
    });
});

// Steps 1 to 3 of the htmx wizard with the title given, up to the image step.
async function htmxAtImageStep(session, title) {
  const next = "#add-offer-step-content button[type=submit]:not([disabled])";
  await session.go(`${stack.pages}/en/add-offer.html`);
  await session.type("input[name=search]", "Ch");
  await clickShown(session, "[data-result-row]", "Chess");
  // The other results fade out and then leave, moving the buttons under them up: a click on Next
  // before that lands where Next was.
  await session.until("the other results gone", "return document.querySelectorAll('[data-result-row]').length === 1;");
  await clickShown(session, next);
  await session.type("#title", title);
  await session.type("#offer", "Looking for a partner for long games");
  await clickShown(session, next);
  await session.type("#geo_input", "Berlin");
  await clickShown(session, "#geo_input ~ div button", "OK");
  await clickShown(session, "#coordinatesList div[x-data]", "Berlin");
  await session.until("the point", "return document.querySelector('#selected_location').value !== '';");
  await clickShown(session, next);
}

// Publishes the chosen picture once the cropper is ready: "login and publish" signs in through the
// provider's stand-in and then posts; the completion, or the line that says why not.
async function htmxPublish(session) {
  await session.until("the cropper", "return Number(document.querySelector('input[name=crop_width]').value) > 0;");
  await session.run("window.__stubClerkName = 'Ann';");
  await clickShown(session, "#add-offer-step-content button[type=submit]:not([disabled])");
  const answer = await session.until(
    "the answer",
    `if (document.querySelector(".offer-processing-complete")) return "completed";
    const shown = [...document.querySelectorAll("#add-offer-step-content [role=alert], #errors-container")];
    return shown.map((e) => (e.getClientRects().length ? e.textContent.trim() : "")).join("");`,
  );
  assert.equal(answer, "completed");
}

// A phone's camera photo drawn by the page: four colours under a camera's grain, as a JPEG of
// some megabytes stored sideways with EXIF orientation 6 (so shown as a height × width portrait;
// WebKit's canvas leaves some of its pixels at alpha 254), chosen through the file input `css`.
function choosePhoto(session, css, width, height) {
  return session.run(
    `const [css, width, height] = arguments;
    const canvas = Object.assign(document.createElement("canvas"), { width, height });
    const g = canvas.getContext("2d");
    ["#c33", "#3c3", "#33c", "#cc3"].forEach((colour, i) => {
      g.fillStyle = colour;
      g.fillRect((i % 2) * (width / 2), Math.floor(i / 2) * (height / 2), width / 2, height / 2);
    });
    const tile = Object.assign(document.createElement("canvas"), { width: 509, height: 509 });
    const noise = tile.getContext("2d").createImageData(509, 509);
    let seed = 7;
    for (let i = 0; i < noise.data.length; i += 4) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      noise.data[i] = noise.data[i + 1] = noise.data[i + 2] = seed % 256;
      noise.data[i + 3] = 40;
    }
    tile.getContext("2d").putImageData(noise, 0, 0);
    g.fillStyle = g.createPattern(tile, "repeat");
    g.fillRect(0, 0, width, height);
    // APP1 right after the start of image: "Exif", a big-endian TIFF header and one IFD entry,
    // Orientation (0x0112, SHORT) = 6.
    const exif = "ffe10022457869660000" + "4d4d002a00000008" + "0001" + "011200030000000100060000" + "00000000";
    const app1 = Uint8Array.from(exif.match(/../g), (b) => parseInt(b, 16));
    canvas.toBlob(async (blob) => {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      const dt = new DataTransfer();
      dt.items.add(new File([bytes.slice(0, 2), app1, bytes.slice(2)], "photo.jpg", { type: "image/jpeg" }));
      const input = document.querySelector(css);
      input.files = dt.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    }, "image/jpeg", 0.9);`,
    css,
    width,
    height,
  );
}

// Width and height of a stored picture, decoded by the page.
function pictureSize(session, base64) {
  return session.runAsync(
    `const bytes = Uint8Array.from(atob(${JSON.stringify(base64)}), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/webp" }));
    return [bitmap.width, bitmap.height];`,
  );
}

// Clicks the first element matching `css` whose text contains `text` once it is shown, not covered
// (the address results open with an animation) and still, as a visitor would. A page may move it
// between the look and the click (a line hidden a frame after a choice); a click that lands
// elsewhere is tried again, as a visitor who missed would.
async function clickShown(session, css, text = "") {
  for (let tries = 1; ; tries++) {
    const found = await session.until(
      `${css} "${text}" shown and still`,
      `const [css, text] = arguments;
      const e = [...document.querySelectorAll(css)].find((e) => {
        if (!e.textContent.includes(text) || e.getClientRects().length === 0) return false;
        e.scrollIntoView({ block: "center" });
        const box = e.getBoundingClientRect();
        return e.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
      });
      const box = e && JSON.stringify(e.getBoundingClientRect());
      const still = e && window.__aimedAt?.element === e && window.__aimedAt.box === box;
      window.__aimedAt = e ? { element: e, box } : undefined;
      if (!still) return null;
      window.__hit = undefined;
      document.addEventListener("click", (c) => (window.__hit = e.contains(c.target)), { capture: true, once: true });
      return e;`,
      css,
      text,
    );
    await session.call("POST", `/element/${Object.values(found)[0]}/click`, {});
    // A page that went on (a new document) or a click on the element: done.
    if ((await session.run("return window.__hit;")) !== false) return;
    if (tries === 3) throw new Error(`three clicks on ${css} "${text}" landed elsewhere`);
    console.log(`a click on ${css} "${text}" landed elsewhere; again`);
  }
}

// Applies the crop the editor shows, as the visitor's button does.
async function applyCrop(session) {
  await session.click("main button", "Apply crop");
  await session.until("the crop", "return document.body.textContent.includes('Crop applied');");
}

const confirmation = (session) =>
  session.until(
    "the confirmation",
    "return document.querySelector('main h1')?.textContent === 'Post submitted for review';",
  );

const userIdOf = (name) => "user_dev_" + createHash("sha256").update(name).digest("hex").slice(0, 16);

// A visitor signed in as `name` at step 4 of the reactive wizard, its draft stored through the
// server functions.
async function atStep4(session, name, title = "Chess club logo") {
  await session.go(`${base}/en/post.html`);
  await session.run("localStorage.setItem('meetwisp-stub-session', arguments[0]);", name);
  await session.go(`${base}/en/post.html?step=4`);
  await session.until("the page to be taken over", hydrated);
  const answers = await session.runAsync(
    `
    const out = [];
    for (const body of [
      "command[Hobby][HobbyId]=0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001",
      "command[Describe][title]=" + encodeURIComponent(args[0]) + "&command[Describe][offer]=Looking for a partner for long games",
      "command[Location][latitude]=52.52&command[Location][longitude]=13.405",
    ]) {
      const r = await fetch("/api/accept5594170419499925623", {
        method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" }, body,
      });
      out.push(r.status);
    }
    return out;`,
    title,
  );
  assert.deepEqual(answers, [200, 200, 200]);
  // Loaded again, the page shows the draft it is to submit.
  await session.go(`${base}/en/post.html?step=4`);
  await session.until("the page to be taken over", hydrated);
  await session.until("the file input", "return document.querySelector('input[type=file]') !== null;");
}

// A logo drawn by the page: black lettering and a black block on a clear ground, as a PNG chosen
// through the file input `css`.
function chooseLogo(session, css, width, height) {
  return session.run(
    `const [css, width, height] = arguments;
    const canvas = Object.assign(document.createElement("canvas"), { width, height });
    const g = canvas.getContext("2d");
    g.fillStyle = "#000";
    g.font = "bold " + Math.round(height / 5) + "px sans-serif";
    g.fillText("Chess club", width * 0.2, height * 0.3);
    g.fillRect(width * 0.4, height * 0.4, width * 0.2, height * 0.2);
    canvas.toBlob((blob) => {
      const dt = new DataTransfer();
      dt.items.add(new File([blob], "logo.png", { type: "image/png" }));
      const input = document.querySelector(css);
      input.files = dt.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    }, "image/png");`,
    css,
    width,
    height,
  );
}

// The stored object of the listing the query names, as base64.
async function storedImage(sql) {
  const image = await waitFor("the listing", () => stack.query(sql).trim());
  const stored = await fetch(`${env.MEETWISP_S3_ENDPOINT}/unverified-offer-images/${image}`);
  assert.equal(stored.status, 200);
  return Buffer.from(await stored.arrayBuffer()).toString("base64");
}

// The stored picture decoded by the page: the alpha of the ground near its corner and the
// colour of the block in its middle.
function ground(session, base64) {
  return session.runAsync(
    `const bytes = Uint8Array.from(atob(${JSON.stringify(base64)}), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/webp" }));
    const canvas = Object.assign(document.createElement("canvas"), { width: bitmap.width, height: bitmap.height });
    const g = canvas.getContext("2d");
    g.drawImage(bitmap, 0, 0);
    const clear = g.getImageData(4, 4, 1, 1).data[3];
    const logo = [...g.getImageData(Math.floor(bitmap.width / 2), Math.floor(bitmap.height / 2), 1, 1).data];
    return { clear, logo };`,
  );
}
