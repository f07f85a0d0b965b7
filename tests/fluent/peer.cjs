// Formats messages with @fluent/bundle for the cross-check tests.
// Input (file named by argv[2]): {bundles: [{locale, resources: [text], isolating}],
//   cases: [{bundle, id, attr, args: {name: {n, minfd} | {s}}}]}
// Output: a JSON array with one text (or null when there is no such pattern) per case.
const fs = require("fs");
const path = require("path");
const { FluentBundle, FluentResource, FluentNumber } = require(
  path.join(__dirname, "../../tools/node_modules/@fluent/bundle"));

const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const bundles = input.bundles.map((b) => {
  const bundle = new FluentBundle(b.locale, { useIsolating: b.isolating });
  for (const text of b.resources) {
    const errors = bundle.addResource(new FluentResource(text));
    if (errors.length) throw new Error(errors.map(String).join("; "));
  }
  return bundle;
});

function argument(a) {
  if ("s" in a) return a.s;
  // Numbers are written without grouping.
  const opts = { useGrouping: false };
  if (a.minfd !== undefined) opts.minimumFractionDigits = a.minfd;
  return new FluentNumber(a.n, opts);
}

const out = input.cases.map((c) => {
  const bundle = bundles[c.bundle];
  const message = bundle.getMessage(c.id);
  if (!message) return null;
  const pattern = c.attr ? message.attributes[c.attr] : message.value;
  if (!pattern) return null;
  let args = null;
  if (c.args) {
    args = {};
    for (const [name, a] of Object.entries(c.args)) args[name] = argument(a);
  }
  return bundle.formatPattern(pattern, args, []);
});
process.stdout.write(JSON.stringify(out));
