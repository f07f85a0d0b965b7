// The same lookups as fluent_bench.cpp, through @fluent/bundle; prints {name: ns per call}.
const fs = require("fs");
const path = require("path");
const root = path.join(__dirname, "../..");
const { FluentBundle, FluentResource, FluentNumber } = require(
  path.join(root, "tools/node_modules/@fluent/bundle"));

const cases = JSON.parse(process.argv[2]);
const bundles = {};
function bundle(locale) {
  if (!bundles[locale]) {
    const b = new FluentBundle(locale, { useIsolating: true });
    for (const name of ["pages", "interface", "home"]) {
      b.addResource(new FluentResource(fs.readFileSync(path.join(root, "locales", locale, name + ".ftl"), "utf8")));
    }
    bundles[locale] = b;
  }
  return bundles[locale];
}

const results = {};
let sink = 0;
for (const c of cases) {
  const b = bundle(c.locale);
  let args = null;
  if (c.args) {
    args = {};
    // Numbers without grouping, as our implementation writes them.
    for (const [k, v] of Object.entries(c.args)) args[k] = new FluentNumber(v, { useGrouping: false });
  }
  const run = (n) => {
    for (let i = 0; i < n; i++) {
      const message = b.getMessage(c.id);
      sink += b.formatPattern(message.value, args, null).length;
    }
  };
  run(200000);  // warm-up for the JIT
  let best = Infinity;
  for (let round = 0; round < 5; round++) {
    const n = 500000;
    const t0 = process.hrtime.bigint();
    run(n);
    const ns = Number(process.hrtime.bigint() - t0) / n;
    best = Math.min(best, ns);
  }
  results[c.name] = best;
}
if (sink === 42) console.error("");
process.stdout.write(JSON.stringify(results));
