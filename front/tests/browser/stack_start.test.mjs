// A suite whose server cannot start fails within a bound, with what the server said of it: one
// that ends at start, and one that runs on without ever becoming healthy.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { Stack } from "./stack.mjs";

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "meetwisp-stack-start-"));
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A program of the test's own, written as a shell script.
function program(name, script) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  return file;
}

const cases = [
  {
    name: "a fatal stop at start",
    script:
      'echo "[info] reading the configuration" >&2; echo "fatal: load_app_config failed at server/src/main.cpp:93: bad port" >&2; kill -ABRT $$',
    error:
      /ended with SIGABRT before it served:\n.*fatal: load_app_config failed at server\/src\/main\.cpp:93: bad port/,
  },
  {
    name: "a start that never becomes healthy",
    script:
      'echo "[error] Cannot connect to the database meetwisp at 127.0.0.1:1: Connection refused" >&2; exec sleep 600',
    error: /did not start within 2 s:\n.*Cannot connect to the database meetwisp at 127\.0\.0\.1:1: Connection refused/,
  },
];

for (const c of cases)
  test(c.name, async () => {
    const stack = new Stack();
    stack.root = dir;
    stack.dir = dir;
    await assert.rejects(stack.serveUi(program(c.name.replaceAll(" ", "-"), c.script), {}, 2000), c.error);
    stack.server.kill("SIGKILL");
  });
