import tailwindcss from "@tailwindcss/vite";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import solid from "vite-plugin-solid";

// The sentence a page says when its own language's messages cannot be loaded, in every language:
// it cannot come with those messages, so the shell carries these few lines of each language.
const FAILURE_TEXTS = "virtual:language-failure-texts";
function languageFailureTexts(): Plugin {
  const locales = fileURLToPath(new URL("../locales", import.meta.url));
  return {
    name: "language-failure-texts",
    resolveId: (id) => (id === FAILURE_TEXTS ? `\0${FAILURE_TEXTS}` : null),
    load(id) {
      if (id !== `\0${FAILURE_TEXTS}`) return null;
      const texts: Record<string, string> = {};
      for (const code of fs.readdirSync(locales).sort()) {
        const file = path.join(locales, code, "interface.ftl");
        this.addWatchFile(file);
        const lines = fs.readFileSync(file, "utf8").split("\n");
        texts[code] = lines.filter((l) => /^language-load-(incomplete|retry) =/.test(l)).join("\n");
      }
      return `export default ${JSON.stringify(texts)};`;
    },
  };
}

const STEP_CHUNKS: [string, RegExp][] = [
  ["step-1", /\/src\/views\/post\/hobby_step\.tsx$/],
  ["step-2", /\/src\/views\/post\/describe_step\.tsx$/],
  ["step-3", /\/src\/views\/post\/location_step(\.tsx|\/address_search_input\.tsx|\/map\.ts)$/],
  ["step-4", /\/src\/views\/post\/image_(step\.tsx|crop\.ts|encode\.ts)$/],
];

// One configuration for the three builds: the client bundle, its development form and the
// server build the prerender imports. Fragments and bundle must come from the same build.
export default defineConfig(({ mode, isSsrBuild }) => {
  // The htmx pages' style sheet: the same Tailwind over the class strings of the server's pages.
  if (mode === "htmx-css")
    return {
      plugins: [tailwindcss()],
      publicDir: false,
      build: {
        outDir: process.env.MEETWISP_FRONT_OUT ?? "dist",
        emptyOutDir: true,
        rollupOptions: {
          checks: { pluginTimings: false },
          input: "src/htmx.css",
          output: { assetFileNames: "style.css" },
        },
      },
    };
  const dev = mode === "development";
  // The client bundle's chunks: the shell (every page), each language's messages, the wizard's
  // frame and each of its steps. Only the entry imports chunks lazily (scripts/build.mjs names
  // each chunk by its digest, importers after what they import).
  const chunkOf = (id: string): string | null => {
    const language = /\/locales\/([a-z]+)\/[a-z]+\.ftl/.exec(id);
    if (language) return `lang-${language[1]}`;
    if (/\/src\/(entry-client\.tsx|chunk_loaders\.ts|styles\.css)$/.test(id)) return null;
    for (const [name, pattern] of STEP_CHUNKS) if (pattern.test(id)) return name;
    // The limits table: the step checks read it as well as the image step.
    if (/\/common\/request-limits\.json$/.test(id)) return "post";
    if (/\/src\/views\/post\//.test(id) && !/\/(step_query|types)\.ts$/.test(id)) return "post";
    if (/\/common\/press-rule\.json$/.test(id)) return "post";
    return "shell";
  };
  return {
    plugins: [solid({ ssr: true, dev }), tailwindcss(), languageFailureTexts()],
    define: dev ? {} : { "process.env.NODE_ENV": '"production"' },
    build: {
      outDir: process.env.MEETWISP_FRONT_OUT ?? "dist",
      emptyOutDir: false,
      minify: !dev && !isSsrBuild,
      // The shell links each page's chunks itself; no preload helper in the bundle.
      modulePreload: false,
      sourcemap: dev,
      rollupOptions: isSsrBuild
        ? { checks: { pluginTimings: false } }
        : {
            checks: { pluginTimings: false },
            input: "src/entry-client.tsx",
            output: {
              entryFileNames: dev ? "vorlan.dev.js" : "vorlan.js",
              chunkFileNames: dev ? "[name].dev.js" : "[name].js",
              codeSplitting: { includeDependenciesRecursively: false, groups: [{ name: chunkOf }] },
              assetFileNames: (info) =>
                info.names?.[0]?.endsWith(".css") ? (dev ? "vorlan.dev.css" : "vorlan.css") : "[name][extname]",
            },
          },
    },
    test: { include: ["tests/**/*.test.ts"], setupFiles: ["tests/setup.ts"] },
  };
});
