// Builds the browser bundle (production and development forms), its style sheet and the
// prerendered starting states into the site root, and the htmx pages' style sheet into static/.
// The site root is MEETWISP_SITE_ROOT, else target/site of the repository.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { brotliCompressSync, constants as zlib, gzipSync } from "node:zlib";

const front = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const site = resolve(process.env.MEETWISP_SITE_ROOT ?? join(front, "..", "target", "site"));
const pkg = join(site, "pkg");
// The package directory is built beside the one served, then put in its place: a server or a
// test reading the site root meanwhile (the dev run beside the tests) sees the old files or the
// new ones, never a folder half written.
const pkgNew = join(site, ".pkg-new");
const pkgOld = join(site, ".pkg-old");

// Files in the site root and in static/ are replaced whole, for the same readers.
function writeWhole(path, data) {
  const part = `${path}.part-${process.pid}`;
  writeFileSync(part, data);
  renameSync(part, path);
}
function copyWhole(from, to) {
  const part = `${to}.part-${process.pid}`;
  copyFileSync(from, part);
  renameSync(part, to);
}
function copyTreeWhole(from, to) {
  mkdirSync(to, { recursive: true });
  for (const entry of readdirSync(from, { withFileTypes: true })) {
    if (entry.isDirectory()) copyTreeWhole(join(from, entry.name), join(to, entry.name));
    else if (entry.isFile()) copyWhole(join(from, entry.name), join(to, entry.name));
  }
}
const ssrOut = join(front, "build", "ssr");
const vite = join(front, "node_modules", "vite", "bin", "vite.js");

function viteBuild(args, out) {
  execFileSync(process.execPath, [vite, "build", "--logLevel", "warn", ...args], {
    cwd: front,
    stdio: "inherit",
    env: { ...process.env, MEETWISP_FRONT_OUT: out },
  });
}

// Text files get a gzip and a Brotli variant beside them (NAME.gz, NAME.br), which the file
// service sends to clients that take them; a variant no smaller than the file is left out.
const compressible = new Set([".js", ".mjs", ".css", ".html", ".svg", ".json", ".map"]);
function compressTree(dir, skip = new Set()) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (!skip.has(entry.name)) compressTree(path);
      continue;
    }
    if (!entry.isFile() || !compressible.has(extname(entry.name))) continue;
    const data = readFileSync(path);
    const variants = {
      ".gz": gzipSync(data, { level: 9 }),
      ".br": brotliCompressSync(data, {
        params: {
          [zlib.BROTLI_PARAM_MODE]: zlib.BROTLI_MODE_TEXT,
          [zlib.BROTLI_PARAM_QUALITY]: zlib.BROTLI_MAX_QUALITY,
          [zlib.BROTLI_PARAM_SIZE_HINT]: data.length,
        },
      }),
    };
    for (const [suffix, bytes] of Object.entries(variants)) {
      if (bytes.length < data.length) writeWhole(path + suffix, bytes);
      else rmSync(path + suffix, { force: true });
    }
  }
}

// The htmx pages' style sheet, written as the page listener's static/style.css. CMake builds it
// on its own ("htmx-css"), after any change of the server's page code, and the rest ("bundle")
// after changes here; with no argument both are built.
const parts = process.argv.slice(2);
if (parts.length === 0 || parts.includes("htmx-css")) {
  const out = join(front, "build", "htmx-css");
  viteBuild(["--mode", "htmx-css"], out);
  copyWhole(join(out, "style.css"), join(front, "..", "static", "style.css"));
  // The page listener's own files; the pinned libraries come from their packages as they are.
  compressTree(join(front, "..", "static"), new Set(["lib", "node_modules"]));
}
if (parts.length > 0 && !parts.includes("bundle")) process.exit(0);

rmSync(pkgNew, { recursive: true, force: true });
mkdirSync(pkgNew, { recursive: true });
viteBuild([], pkgNew);
viteBuild(["--mode", "development"], pkgNew);
rmSync(ssrOut, { recursive: true, force: true });
viteBuild(["--ssr", "src/entry-server.tsx"], ssrOut);

const ssr = await import(pathToFileURL(join(ssrOut, "entry-server.js")).href);
await ssr.loadEverything();
writeFileSync(join(pkgNew, "hydration-script.html"), ssr.generateHydrationScript());
for (const { code } of ssr.SUPPORTED_LANGUAGES) {
  const dir = join(pkgNew, "fragments", code);
  mkdirSync(dir, { recursive: true });
  for (const { state, path } of ssr.startingStates(code)) {
    const { body, head } = ssr.renderState(code, path);
    writeFileSync(join(dir, `${state}.body.html`), body);
    writeFileSync(join(dir, `${state}.head.html`), head);
  }
}

// The chunks of each script under names that carry the first 16 hex digits of their SHA-256, so
// that the file service caches them for a year: a chunk is named after the chunks it imports.
// Then, per script, language and starting state, the chunks that state's page needs before it is
// taken over, which the shell links in the head (preload.txt: SCRIPT LANG STATE FILE...).
const STATIC_IMPORT = /(?:from\s*|import\s*)["'`]\.\/([\w.-]+\.js)["'`]/g;
const ANY_IMPORT = /["'`]\.\/([\w.-]+\.js)["'`]/g;
const imports = (text, pattern) => [...new Set([...text.matchAll(pattern)].map((m) => m[1]))];
const preload = [];
for (const [script, suffix] of [
  ["vorlan.js", ".js"],
  ["vorlan.dev.js", ".dev.js"],
]) {
  const named = new Map();
  const visiting = new Set();
  const rename = (file) => {
    if (named.has(file)) return named.get(file);
    if (visiting.has(file)) throw new Error(`chunks import each other: ${[...visiting, file].join(" -> ")}`);
    visiting.add(file);
    let text = readFileSync(join(pkgNew, file), "utf8");
    for (const dep of imports(text, ANY_IMPORT)) text = text.replaceAll(`./${dep}`, `./${rename(dep)}`);
    visiting.delete(file);
    let out = file;
    if (file !== script) {
      const digest = createHash("sha256").update(text).digest("hex").slice(0, 16);
      out = `${file.slice(0, -".js".length)}.${digest}.js`;
      // A source map keeps its name: the chunk's last line names it.
      rmSync(join(pkgNew, file));
    }
    writeFileSync(join(pkgNew, out), text);
    named.set(file, out);
    return out;
  };
  rename(script);
  const closure = (file, into) => {
    if (into.includes(file)) return into;
    into.push(file);
    for (const dep of imports(readFileSync(join(pkgNew, file), "utf8"), STATIC_IMPORT)) closure(dep, into);
    return into;
  };
  const chunk = (name) => {
    const file = named.get(`${name}${suffix}`);
    if (!file) throw new Error(`${script} has no chunk ${name}`);
    return file;
  };
  for (const { code } of ssr.SUPPORTED_LANGUAGES)
    for (const { state, path } of ssr.startingStates(code)) {
      const files = [];
      for (const name of [`lang-${code}`, ...ssr.chunksOfPath(path)]) closure(chunk(name), files);
      for (const dep of imports(readFileSync(join(pkgNew, script), "utf8"), STATIC_IMPORT)) closure(dep, files);
      preload.push(`${script} ${code} ${state} ${files.join(" ")}\n`);
    }
}
writeFileSync(join(pkgNew, "preload.txt"), preload.join(""));

// Static files of the site root, and local copies of the libraries the pages load from a
// content-delivery network (same versions, so the integrity digests hold).
copyTreeWhole(join(front, "public"), site);
const leaflet = join(site, "leaflet@1.9.4", "dist");
mkdirSync(leaflet, { recursive: true });
for (const f of ["leaflet.css", "leaflet.js"])
  copyWhole(join(front, "node_modules", "leaflet", "dist", f), join(leaflet, f));
copyTreeWhole(join(front, "node_modules", "leaflet", "dist", "images"), join(leaflet, "images"));

// The bundle's scripts and style sheets under names that carry the first 16 hex digits of their
// SHA-256 as well, and the hash file that maps each name to its hashed one, for the shell when
// hashed file names are on. The file service caches these names for a year.
const hashFile = process.env.MEETWISP_UI_HASH_FILE_NAME ?? "hash.txt";
const hashed = [];
for (const name of ["vorlan.js", "vorlan.css", "vorlan.dev.js", "vorlan.dev.css"]) {
  const data = readFileSync(join(pkgNew, name));
  const digest = createHash("sha256").update(data).digest("hex").slice(0, 16);
  const dot = name.indexOf(".");
  const named = `${name.slice(0, dot)}.${digest}${name.slice(dot)}`;
  writeFileSync(join(pkgNew, named), data);
  hashed.push(`${name} ${named}\n`);
}
writeFileSync(join(pkgNew, hashFile), hashed.join(""));

compressTree(pkgNew);
compressTree(site, new Set(["pkg", ".pkg-new", ".pkg-old"]));
rmSync(pkgOld, { recursive: true, force: true });
if (existsSync(pkg)) renameSync(pkg, pkgOld);
renameSync(pkgNew, pkg);
rmSync(pkgOld, { recursive: true, force: true });
