// Bytes on the wire for a first and a second visit of UI pages in Chromium (Debian's), as a
// visitor's browser sends and caches them: node visits.mjs BASE PATH...
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const front = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "front");
const { chromium } = createRequire(join(front, "package.json"))("playwright-core");
const [base, ...paths] = process.argv.slice(2);

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  for (const path of paths) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    let seen = new Map(); // request id -> { url, status, bytes }
    cdp.on("Network.responseReceived", ({ requestId, response }) =>
      seen.set(requestId, { url: response.url, status: response.status, bytes: 0 }),
    );
    cdp.on("Network.loadingFinished", ({ requestId, encodedDataLength }) => {
      const r = seen.get(requestId);
      if (r) r.bytes = encodedDataLength;
    });
    for (const visit of ["first", "second"]) {
      seen = new Map();
      await page.goto(base + path, { waitUntil: "load" });
      await page.waitForTimeout(500);
      const rows = [...seen.values()].filter((r) => r.url.startsWith(base));
      const sum = (list) => list.reduce((n, r) => n + r.bytes, 0);
      const bundle = rows.filter((r) => new URL(r.url).pathname.startsWith("/pkg/"));
      const statuses = bundle.map((r) => `${new URL(r.url).pathname} ${r.status} ${r.bytes}`).join(", ");
      console.log(
        `${visit} visit of ${path}: ${sum(rows)} bytes from the UI listener in ${rows.length} answers; bundle ${sum(bundle)} bytes (${statuses || "nothing asked"})`,
      );
    }
    await context.close();
  }
} finally {
  await browser.close();
}
