// Builds the browser bundle (production and development forms), its style sheet and the
// prerendered starting states into the site root, and the htmx pages' style sheet into static/.
// The site root is MEETWISP_SITE_ROOT, else target/site of the repository.
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const front = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const site = resolve(process.env.MEETWISP_SITE_ROOT ?? join(front, "..", "target", "site"));
const pkg = join(site, "pkg");
const ssrOut = join(front, "build", "ssr");
const vite = join(front, "node_modules", "vite", "bin", "vite.js");

function viteBuild(args, out) {
  execFileSync(process.execPath, [vite, "build", "--logLevel", "warn", ...args], {
    cwd: front,
    stdio: "inherit",
    env: { ...process.env, MEETWISP_FRONT_OUT: out },
  });
}

// The htmx pages' style sheet, written as the page listener's static/style.css. CMake builds it
// on its own ("htmx-css"), after any change of the server's page code, and the rest ("bundle")
// after changes here; with no argument both are built.
const parts = process.argv.slice(2);
if (parts.length === 0 || parts.includes("htmx-css")) {
  const out = join(front, "build", "htmx-css");
  viteBuild(["--mode", "htmx-css"], out);
  cpSync(join(out, "style.css"), join(front, "..", "static", "style.css"));
}
if (parts.length > 0 && !parts.includes("bundle")) process.exit(0);

rmSync(pkg, { recursive: true, force: true });
mkdirSync(pkg, { recursive: true });
viteBuild([], pkg);
viteBuild(["--mode", "development"], pkg);
rmSync(ssrOut, { recursive: true, force: true });
viteBuild(["--ssr", "src/entry-server.tsx"], ssrOut);

const ssr = await import(pathToFileURL(join(ssrOut, "entry-server.js")).href);
writeFileSync(join(pkg, "hydration-script.html"), ssr.generateHydrationScript());
for (const { code } of ssr.SUPPORTED_LANGUAGES) {
  const dir = join(pkg, "fragments", code);
  mkdirSync(dir, { recursive: true });
  for (const { state, path } of ssr.startingStates(code)) {
    const { body, head } = ssr.renderState(code, path);
    writeFileSync(join(dir, `${state}.body.html`), body);
    writeFileSync(join(dir, `${state}.head.html`), head);
  }
}

// Static files of the site root, and local copies of the libraries the pages load from a
// content-delivery network (same versions, so the integrity digests hold).
cpSync(join(front, "public"), site, { recursive: true });
const leaflet = join(site, "leaflet@1.9.4", "dist");
mkdirSync(leaflet, { recursive: true });
for (const f of ["leaflet.css", "leaflet.js"]) cpSync(join(front, "node_modules", "leaflet", "dist", f), join(leaflet, f));
cpSync(join(front, "node_modules", "leaflet", "dist", "images"), join(leaflet, "images"), { recursive: true });
