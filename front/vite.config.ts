import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";
import solid from "vite-plugin-solid";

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
  return {
    plugins: [solid({ ssr: true, dev }), tailwindcss()],
    define: dev ? {} : { "process.env.NODE_ENV": '"production"' },
    build: {
      outDir: process.env.MEETWISP_FRONT_OUT ?? "dist",
      emptyOutDir: false,
      minify: !dev && !isSsrBuild,
      sourcemap: dev,
      rollupOptions: isSsrBuild
        ? { checks: { pluginTimings: false } }
        : {
            checks: { pluginTimings: false },
            input: "src/entry-client.tsx",
            output: {
              entryFileNames: dev ? "vorlan.dev.js" : "vorlan.js",
              assetFileNames: (info) => (info.names?.[0]?.endsWith(".css") ? (dev ? "vorlan.dev.css" : "vorlan.css") : "[name][extname]"),
            },
          },
    },
    test: { include: ["tests/**/*.test.ts"] },
  };
});
