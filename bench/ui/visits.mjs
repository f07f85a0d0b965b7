// Bytes on the wire for a first and a second visit of UI pages in Chromium (Debian's), as a
// visitor's browser sends, caches and revalidates them: node visits.mjs BASE PATH...
import { launchChromium, wireCounter } from "../../front/tests/browser/stack.mjs";

const [base, ...paths] = process.argv.slice(2);
const browser = await launchChromium();
try {
  for (const path of paths) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const visit = await wireCounter(context, page);
    for (const which of ["first", "second"]) {
      const answers = (
        await visit(async () => {
          await page.goto(base + path, { waitUntil: "load" });
          await page.waitForTimeout(1000);
        })
      ).filter((r) => r.url.startsWith(base));
      const sum = (list) => list.reduce((n, r) => n + r.bytes, 0);
      const bundle = answers.filter((r) => new URL(r.url).pathname.startsWith("/pkg/"));
      const each = bundle.map((r) => `${new URL(r.url).pathname} ${r.status} ${r.bytes} B`).join(", ");
      console.log(
        `${which} visit of ${path}: ${sum(answers)} bytes in ${answers.length} answers; bundle ${sum(bundle)} bytes (${each || "from the cache, not asked"})`,
      );
    }
    await context.close();
  }
} finally {
  await browser.close();
}
