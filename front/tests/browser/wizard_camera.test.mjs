// The htmx add-offer wizard's photos as phones and cameras write them, in a real browser against
// the page listener over the real services: a phone's EXIF portrait is stored upright as shown,
// and camera photos of 12 and 24 MP, one of them sideways, are cut to the chosen crop in the
// browser, scaled into the largest image sent and stored as that part.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";
import {
  describeOffer,
  lastJob,
  patchColours,
  pickAddress,
  pickHobby,
  uploadSignedIn as upload,
  walkSuite,
  walkVisitor,
} from "./wizard_walk.mjs";

const root = process.env.MEETWISP_SOURCE_ROOT;
const env = process.env;
const walk = walkSuite("camera");
const visitor = (options) => walkVisitor(walk.browser, walk.base, options);
const uploadSignedIn = (...args) => upload(walk.stack, ...args);

// The four quadrants of a phone photo as it is shown: red, green / blue, yellow.
const QUADRANTS = [
  ["#f00", "#0f0"],
  ["#00f", "#ff0"],
];

// A JPEG as a phone writes it: its pixels stored lying on their side (960×640) and EXIF
// orientation 6 (turn 90° clockwise to show), so that it shows as a 640×960 portrait.
async function phonePhoto(page) {
  const jpeg = await page.evaluate(async (quadrants) => {
    const canvas = Object.assign(document.createElement("canvas"), { width: 960, height: 640 });
    const g = canvas.getContext("2d");
    // Shown (x, y) is stored at (y, 640 - x).
    g.setTransform(0, -1, 1, 0, 0, 640);
    quadrants.forEach((row, i) =>
      row.forEach((colour, j) => ((g.fillStyle = colour), g.fillRect(320 * j, 480 * i, 320, 480))),
    );
    const blob = await new Promise((r) => canvas.toBlob(r, "image/jpeg", 0.95));
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }, QUADRANTS);
  const bytes = Buffer.from(jpeg);
  return {
    name: "phone.jpg",
    mimeType: "image/jpeg",
    buffer: Buffer.concat([bytes.subarray(0, 2), ORIENTATION_6, bytes.subarray(2)]),
  };
}

// APP1 right after the start of image: "Exif", a big-endian TIFF header and one IFD entry,
// Orientation (0x0112, SHORT) = 6.
const ORIENTATION_6 = Buffer.from(
  "ffe10022457869660000" + "4d4d002a00000008" + "0001" + "011200030000000100060000" + "00000000",
  "hex",
);

// A camera-sized JPEG of width×height as shown: the four quadrants with grain, so that its file is
// as large as a camera's. `sideways`: stored turned with EXIF orientation 6, as a phone writes it.
async function cameraPhoto(page, width, height, { grain, quality, sideways = false }) {
  const jpeg = await page.evaluate(
    async ([width, height, grain, quality, sideways, quadrants]) => {
      const [w, h] = sideways ? [height, width] : [width, height];
      const canvas = Object.assign(document.createElement("canvas"), { width: w, height: h });
      const g = canvas.getContext("2d");
      if (sideways) g.setTransform(0, -1, 1, 0, 0, h);
      quadrants.forEach((row, i) =>
        row.forEach(
          (colour, j) => ((g.fillStyle = colour), g.fillRect((width / 2) * j, (height / 2) * i, width / 2, height / 2)),
        ),
      );
      const pixels = g.getImageData(0, 0, w, h);
      const d = pixels.data;
      let seed = 7;
      for (let k = 0; k < d.length; k += 4) {
        seed = (seed * 1103515245 + 12345) & 0x7fffffff;
        const n = (seed % (2 * grain + 1)) - grain;
        d[k] += n;
        d[k + 1] += n;
        d[k + 2] -= n;
      }
      g.putImageData(pixels, 0, 0);
      const blob = await new Promise((r) => canvas.toBlob(r, "image/jpeg", quality));
      return await new Promise((r) =>
        Object.assign(new FileReader(), { onload: (e) => r(e.target.result) }).readAsDataURL(blob),
      );
    },
    [width, height, grain, quality, sideways, QUADRANTS],
  );
  const bytes = Buffer.from(jpeg.slice(jpeg.indexOf(",") + 1), "base64");
  const buffer = sideways ? Buffer.concat([bytes.subarray(0, 2), ORIENTATION_6, bytes.subarray(2)]) : bytes;
  return { name: `camera-${width}x${height}.jpg`, mimeType: "image/jpeg", buffer };
}

describe("photos from phones and cameras", () => {
  test("a phone photo is cropped and stored as it is shown, upright", async () => {
    const { context, page, problems } = await visitor();
    await page.goto(`${walk.base}/en/add-offer.html`);
    await pickHobby(page, "Ch", "Chess");
    await describeOffer(page, "Chess evenings", "Looking for a partner for long games");
    await pickAddress(page, "Berlin", "Berlin");
    const photo = await phonePhoto(page);
    await uploadSignedIn(context, page, "user_walk_photo", photo);

    // The cropper's box is 16:9 inside the shown 640×960 portrait, not inside the stored 960×640.
    const { job } = await lastJob(walk.stack);
    assert.equal(job.user_id, "user_walk_photo");
    const stored = await fetch(`${env.MEETWISP_S3_ENDPOINT}/unverified-offer-images/${job.image_file_name}`);
    assert.equal(stored.status, 200);
    const image = await patchColours(page, Buffer.from(await stored.arrayBuffer()), [
      [0.1, 0.1],
      [0.9, 0.1],
      [0.1, 0.9],
      [0.9, 0.9],
    ]);
    assert.ok(image.width <= 640 && image.width >= 560, `${image.width}×${image.height}`);
    assert.ok(Math.abs(image.width / image.height - 16 / 9) < 0.01, `${image.width}×${image.height}`);
    // The crop is centred on the middle of the portrait, so each corner lies in its own quadrant.
    const rgb = (hex) => [...hex.slice(1)].map((d) => (d === "f" ? 255 : 0));
    const expected = QUADRANTS.flat().map(rgb);
    image.colours.forEach((c, i) =>
      c.forEach((v, k) => assert.ok(Math.abs(v - expected[i][k]) < 60, `corner ${i}: ${c}`)),
    );
    assert.deepEqual(problems, []);
    await context.close();
  });

  // Camera photos: the crop cut in the browser and scaled into the largest image sent, so that the
  // form fits the body rule; the stored object is the chosen part.
  const limits = JSON.parse(readFileSync(`${root}/common/request-limits.json`, "utf8"));
  const photos = [
    { lang: "en", width: 4000, height: 3000, grain: 28, quality: 0.85, bytes: [2.2e6, 3.2e6] },
    { lang: "en", width: 6000, height: 4000, grain: 33, quality: 0.9, bytes: [7e6, 10e6] },
    { lang: "es", width: 3000, height: 4000, grain: 28, quality: 0.85, bytes: [2.2e6, 3.2e6], sideways: true },
  ];
  for (const shot of photos) {
    const kind = `${shot.width}×${shot.height}${shot.sideways ? " with EXIF orientation 6" : ""}`;
    test(`a ${kind} camera photo becomes a listing with the chosen crop (${shot.lang})`, async () => {
      const { context, page, problems } = await visitor();
      await page.goto(`${walk.base}/${shot.lang}/add-offer.html`);
      if (shot.lang === "en") {
        await pickHobby(page, "Ch", "Chess");
        await describeOffer(page, "Chess evenings", "Looking for a partner for long games");
        await pickAddress(page, "Berlin", "Berlin");
      } else {
        await pickHobby(page, "Aj", "Ajedrez");
        await describeOffer(page, "Tardes de ajedrez", "Busco compañero para partidas largas");
        await page.waitForFunction(() => document.querySelector("#selected_location")?.value !== "");
        await page.locator('#add-offer-step-content button[type="submit"]:not([disabled])').click();
        await page.locator("#image-upload-input").waitFor();
      }
      const file = await cameraPhoto(page, shot.width, shot.height, shot);
      assert.ok(
        file.buffer.length >= shot.bytes[0] && file.buffer.length <= shot.bytes[1],
        `${file.buffer.length} bytes`,
      );
      await page.setInputFiles("#image-upload-input", file);
      await page.waitForFunction(() => Number(document.querySelector('input[name="crop_width"]').value) > 0);
      // The visitor's crop: half the width from 30 % across, over the quadrants' corner, which lies
      // at 40 % of its width and 60 % of its height.
      const cropHeight = (0.5 * shot.width * 9) / 16;
      const chosen = {
        x: 0.3 * shot.width,
        y: shot.height / 2 - 0.6 * cropHeight,
        width: 0.5 * shot.width,
        height: cropHeight,
      };
      await page.evaluate(
        (box) => window.Alpine.$data(document.querySelector(".offer-image-upload")).cropper.setData(box),
        chosen,
      );
      const sent = [];
      page.on(
        "request",
        (r) => r.method() === "POST" && r.url().endsWith("step=step4") && sent.push(r.postDataBuffer()?.length ?? 0),
      );
      await context.addCookies([
        { name: "__session", value: walk.stack.sessionToken(`user_camera_${shot.width}`), url: walk.base },
      ]);
      await page.evaluate(() => (window.__stubClerkName = "Ann"));
      const started = Date.now();
      await page.locator('#add-offer-step-content button[type="submit"]').click();
      await page.locator(".offer-processing-complete").waitFor();
      console.log(
        `SUBMIT_TIME ${kind} ${shot.lang}: ${Date.now() - started} ms, ${file.buffer.length} bytes chosen, ${sent[0]} bytes posted`,
      );
      assert.equal(sent.length, 1);
      assert.ok(sent[0] <= limits.max_body_bytes, `${sent[0]} bytes posted`);

      const { job } = await lastJob(walk.stack);
      assert.equal(job.user_id, `user_camera_${shot.width}`);
      const stored = await fetch(`${env.MEETWISP_S3_ENDPOINT}/unverified-offer-images/${job.image_file_name}`);
      assert.equal(stored.status, 200);
      // Inside the crop, away from the quadrants' edges.
      const points = [
        [0.2, 0.3],
        [0.6, 0.3],
        [0.2, 0.85],
        [0.6, 0.85],
      ];
      const image = await patchColours(page, Buffer.from(await stored.arrayBuffer()), points);
      // The crop is cut first and then scaled into the largest image sent.
      const scale = Math.min(1, limits.image_max_edge / chosen.width);
      assert.ok(
        Math.abs(image.width - chosen.width * scale) <= 3,
        `${image.width}×${image.height} for ${chosen.width * scale}`,
      );
      assert.ok(Math.abs(image.width / image.height - 16 / 9) <= 0.01, `${image.width}×${image.height}`);
      const rgb = (hex) => [...hex.slice(1)].map((d) => (d === "f" ? 255 : 0));
      points.forEach(([fx, fy], i) => {
        const column = chosen.x + fx * chosen.width < shot.width / 2 ? 0 : 1;
        const row = chosen.y + fy * chosen.height < shot.height / 2 ? 0 : 1;
        const expected = rgb(QUADRANTS[row][column]);
        image.colours[i].forEach((v, k) =>
          assert.ok(Math.abs(v - expected[k]) < 60, `point ${i}: ${image.colours[i]} for ${expected}`),
        );
      });
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});
