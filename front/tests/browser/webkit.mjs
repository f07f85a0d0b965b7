// WebKit for the browser tests and benchmarks: Debian's WebKitGTK MiniBrowser driven by
// WebKitWebDriver over the W3C WebDriver protocol, on a virtual display, with the few commands
// the callers need, over plain HTTP.
import { spawn } from "node:child_process";
import { freePort, waitFor } from "./stack.mjs";

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// The driver in a process group of its own, so that the display ends with it.
export async function startWebKitDriver() {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const driver = spawn("xvfb-run", ["-a", "WebKitWebDriver", `--port=${port}`], { stdio: "ignore", detached: true });
  await waitFor("the WebDriver", () =>
    fetch(`${url}/status`).then(
      (r) => r.ok,
      () => false,
    ),
  );
  return {
    url,
    stop() {
      if (driver.exitCode === null) process.kill(-driver.pid, "SIGTERM");
    },
  };
}

export class WebKitSession {
  static async start(driver) {
    const s = new WebKitSession();
    s.driver = driver;
    const answer = await s.call("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] } } },
    });
    s.id = answer.sessionId;
    return s;
  }

  async call(method, path, body) {
    const url = `${this.driver.url}${this.id ? `/session/${this.id}` : ""}${path}`;
    const r = await fetch(url, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body && JSON.stringify(body),
    });
    const { value } = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${value?.error}: ${value?.message}`);
    return value;
  }

  go(url) {
    return this.call("POST", "/url", { url });
  }

  run(script, ...args) {
    return this.call("POST", "/execute/sync", { script, args });
  }

  // The value of an async function's body, given its arguments.
  async runAsync(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...[...arguments].slice(0, -1)).then(
        (value) => done({ value }),
        (e) => done({ error: String(e && e.stack || e) }),
      );`;
    const { value, error } = await this.call("POST", "/execute/async", { script, args });
    if (error) throw new Error(error);
    return value;
  }

  // The script's value once it is truthy.
  until(what, script, ...args) {
    return waitFor(what, () => this.run(script, ...args));
  }

  // The first element matching `css` whose text contains `text`.
  async element(css, text = "") {
    const found = await this.until(
      `${css} "${text}"`,
      "return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.includes(arguments[1])) || null;",
      css,
      text,
    );
    return Object.values(found)[0];
  }

  async click(css, text) {
    await this.call("POST", `/element/${await this.element(css, text)}/click`, {});
  }

  async type(css, text) {
    await this.call("POST", `/element/${await this.element(css)}/value`, { text });
  }

  end() {
    return this.call("DELETE", "");
  }
}
