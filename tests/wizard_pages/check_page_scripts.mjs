// Parses every script of the htmx pages under server/src (its slots filled with a number), so
// that a syntax error fails the tests rather than a visitor's page.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Script } from "node:vm";

const root = process.argv[2];
let failed = 0;
let checked = 0;
for (const entry of readdirSync(root, { recursive: true })) {
  if (!entry.endsWith(".js")) continue;
  const file = join(root, entry);
  const text = readFileSync(file, "utf8").replace(/\{\{\w+\}\}/g, "0");
  checked += 1;
  try {
    new Script(text, { filename: file });
  } catch (error) {
    failed += 1;
    console.error(`${file}: ${error.message}`);
  }
}
console.log(`${checked} page scripts parsed, ${failed} failed`);
process.exit(failed || !checked ? 1 : 0);
