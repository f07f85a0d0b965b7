// Helpers of the browser tests: a test server that prints its port, Chromium, and a private
// stack for tests against a server program over the real services: a nats-server of its own
// (jobs stay on its stream), a scratch database with the schema and the development data, a
// signing key for session tokens and config/app.yml pointing at all of it and at the
// hosted-service stand-in. The program runs in the stack's folder.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createPrivateKey, createPublicKey, generateKeyPairSync, sign } from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { FluentBundle, FluentResource } from "@fluent/bundle";
import { chromium } from "playwright-core";

const env = process.env;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long a test server may take to start (on a loaded machine, under the sanitizers) before
// its suite fails, naming why.
export const startBoundMs = 90 * 1000;

// A spawned server's standard error goes on to the suite's (unless `forward` is false), and its
// last lines are kept: the server's `startError()` is what the start said of its failure (the
// fatal, error and critical lines, else the last lines), for the suite's failure message.
function keepErrorLines(server, forward = true) {
  const kept = [];
  let partial = "";
  server.stderr.on("data", (chunk) => {
    if (forward) process.stderr.write(chunk);
    const lines = (partial + chunk.toString()).split("\n");
    partial = lines.pop();
    kept.push(...lines);
    if (kept.length > 200) kept.splice(0, kept.length - 200);
  });
  server.startError = () => {
    const lines = [...kept, partial].filter((l) => l.trim() !== "");
    const failures = lines.filter((l) => /fatal|\[error\]|\[critical\]|^Error: /.test(l));
    return (failures.length > 0 ? failures : lines.slice(-5)).join("\n") || "(it wrote nothing)";
  };
  return server;
}

// Waits for `ready` (a promise of the server's start) for at most `ms`; fails at once when the
// server ends first, and after `ms` when it still has not started, naming what it said.
export async function started(server, what, ready, ms = startBoundMs, state = () => "") {
  let timer;
  const ended = new Promise((_, reject) =>
    server.once("exit", (code, signal) =>
      reject(new Error(`${what} ended with ${code ?? signal} before it served:\n${server.startError()}`)),
    ),
  );
  const late = new Promise((_, reject) => {
    timer = setTimeout(
      () => reject(new Error(`${what} did not start within ${ms / 1000} s${state()}:\n${server.startError()}`)),
      ms,
    );
  });
  try {
    return await Promise.race([ready, ended, late]);
  } finally {
    clearTimeout(timer);
  }
}

// The first truthy value of `probe`, asked every 100 ms for at most `ms`.
export async function waitFor(what, probe, ms = 30000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A port nothing is bound to, below the kernel's ephemeral range: one from that range could be
// taken by an outgoing connection (the suites run side by side) before the program binds it.
const ephemeralLow = Math.max(
  20000,
  Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]),
);

export async function freePort() {
  for (;;) {
    const port = 10000 + Math.floor(Math.random() * (ephemeralLow - 10000));
    const free = await new Promise((resolve) => {
      const s = net
        .createServer()
        .once("error", () => resolve(false))
        .listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

// psql's output, unaligned and without headers.
function psql(db, ...args) {
  return execFileSync(
    "psql",
    [
      "-X",
      "-q",
      "-At",
      "-v",
      "ON_ERROR_STOP=1",
      "-h",
      "127.0.0.1",
      "-p",
      env.MEETWISP_PG_PORT,
      "-U",
      env.MEETWISP_PG_USER,
      "-d",
      db,
      ...args,
    ],
    {
      env: { ...env, PGPASSWORD: env.MEETWISP_PG_PASSWORD },
      stdio: ["ignore", "pipe", "inherit"],
    },
  ).toString();
}

// The stand-in is no hosted geocoder: tests are not throttled by the bound made for one.
const generousGeocoderBounds = {
  MEETWISP_GEOCODER_CALLS_PER_SECOND: "10000",
  MEETWISP_GEOCODER_CALLS_IN_FLIGHT: "256",
};

const base64url = (data) => Buffer.from(data).toString("base64url");

export class Stack {
  // `name` tells the scratch database and folder apart; `root` is the source tree. With
  // `devSignIn` the stack signs with the dev key pair, as the stand-in's identity service does, and
  // the publishable key names that service: the provider script's own sign-in then gives a token
  // the program accepts, as in the dev run.
  static async start(name, root, { devSignIn = false } = {}) {
    for (const v of ["MEETWISP_PG_PORT", "MEETWISP_S3_ENDPOINT", "MEETWISP_STANDIN_URL"])
      assert.ok(env[v], `${v} is not set: start the services (scripts/services start)`);
    const s = new Stack();
    s.root = root;
    s.database = `${name}_${process.pid}`;
    s.dir = fs.mkdtempSync(path.join(os.tmpdir(), `meetwisp-${name}-`));
    fs.mkdirSync(path.join(s.dir, "config"));
    fs.mkdirSync(path.join(s.dir, "nats"));

    s.natsPort = await freePort();
    s.nats = spawn(
      "nats-server",
      ["-js", "-a", "127.0.0.1", "-p", String(s.natsPort), "-sd", path.join(s.dir, "nats")],
      { stdio: "ignore" },
    );
    for (let i = 0; i < 100; i++) {
      const up = await new Promise((r) =>
        net
          .connect(s.natsPort, "127.0.0.1")
          .on("connect", function () {
            this.destroy();
            r(true);
          })
          .on("error", () => r(false)),
      );
      if (up) break;
      await new Promise((r) => setTimeout(r, 50));
    }

    psql("postgres", "-c", `CREATE DATABASE ${s.database}`);
    const migrations = fs
      .readdirSync(path.join(root, "db/migrations"))
      .filter((f) => f.endsWith(".sql"))
      .sort();
    for (const file of [...migrations.map((f) => path.join(root, "db/migrations", f)), path.join(root, "db/seed.sql")])
      psql(s.database, "-f", file);

    if (devSignIn) {
      const privateKey = createPrivateKey(
        fs.readFileSync(env.MEETWISP_DEV_CLERK_KEY || path.join(root, "config/dev-clerk-private.pem")),
      );
      s.keys = { privateKey, publicKey: createPublicKey(privateKey) };
    } else {
      s.keys = generateKeyPairSync("rsa", { modulusLength: 2048 });
    }
    fs.writeFileSync(path.join(s.dir, "config/clerk.pem"), s.keys.publicKey.export({ type: "spki", format: "pem" }));
    const sessionService = Buffer.from(`${new URL(env.MEETWISP_STANDIN_URL).host}/clerk$`).toString("base64");
    const edits = [
      ...(devSignIn
        ? [["publishable_key: pk_test_MTI3LjAuMC4xOjU0NjAwL2NsZXJrJA==", `publishable_key: pk_test_${sessionService}`]]
        : []),
      ["nats_nodes: [nats://127.0.0.1:54222]", `nats_nodes: [nats://127.0.0.1:${s.natsPort}]`],
      ["endpoint: http://127.0.0.1:54569", `endpoint: ${env.MEETWISP_S3_ENDPOINT}`],
      ["  port: 55432", `  port: ${env.MEETWISP_PG_PORT}`],
      ["  db_name: meetwisp", `  db_name: ${s.database}`],
      ["asset_path: static", `asset_path: ${path.join(root, "static")}`],
      ["public_key_path: config/dev-clerk-public.pem", `public_key_path: ${path.join(s.dir, "config/clerk.pem")}`],
      ["ip2loc_db_path: data/ip2location-dev.bin", `ip2loc_db_path: ${path.join(root, "data/ip2location-dev.bin")}`],
    ];
    let yaml = fs
      .readFileSync(path.join(root, "config/app.yml"), "utf8")
      .replaceAll("http://127.0.0.1:54600", env.MEETWISP_STANDIN_URL);
    for (const [from, to] of edits) {
      assert.ok(yaml.includes(from), from);
      yaml = yaml.replace(from, to);
    }
    fs.writeFileSync(path.join(s.dir, "config/app.yml"), yaml);
    return s;
  }

  // The program in the stack's folder, with no VORLAN__ overrides from outside. It is stopped by
  // the end of its input, or by `stopSignal` when given.
  spawn(program, extraEnv = {}, stopSignal = undefined) {
    this.stopSignal = stopSignal;
    const clean = Object.fromEntries(Object.entries(env).filter(([k]) => !k.startsWith("VORLAN__")));
    this.server = keepErrorLines(
      spawn(program, [], {
        cwd: this.dir,
        env: { ...clean, ...generousGeocoderBounds, ...extraEnv },
        stdio: ["pipe", "pipe", "pipe"],
      }),
    );
    return this.server;
  }

  // The server program with its UI listener on a free port, the page listener on another, the
  // development bundle and the stand-in provider's script; stopped by SIGTERM. Gives the UI
  // listener's address once it answers its health check; `pages` is the page listener's. Fails
  // when the program ends first or has not answered within `within` ms, naming its start error.
  async serveUi(program, extraEnv = {}, within = startBoundMs) {
    const [uiPort, pagePort] = [await freePort(), await freePort()];
    const server = this.spawn(
      program,
      {
        VORLAN__SERVER_CONFIG__PORT: String(pagePort),
        MEETWISP_UI_SITE_ADDR: `127.0.0.1:${uiPort}`,
        MEETWISP_UI_SITE_ROOT: path.join(this.root, "target/site"),
        MEETWISP_UI_ENV: "dev",
        MEETWISP_CDN_BASE: "",
        MEETWISP_CLERK_FRONTEND: "/stub",
        ...extraEnv,
      },
      "SIGTERM",
    );
    const ui = `http://127.0.0.1:${uiPort}`;
    this.pages = `http://127.0.0.1:${pagePort}`;
    let health = "";
    let waiting = true;
    const healthy = (async () => {
      while (waiting) {
        health = await fetch(`${ui}/health`).then(
          async (r) => (r.ok ? "ok" : `${r.status} ${(await r.text()).trim()}`),
          () => "",
        );
        if (health === "ok") return ui;
        await sleep(100);
      }
    })();
    try {
      return await started(server, "the server", healthy, within, () =>
        health ? ` (its /health answers ${health})` : "",
      );
    } finally {
      waiting = false;
    }
  }

  // The rows of a statement on the stack's database: a line each, columns joined by "|".
  query(sql) {
    return psql(this.database, "-c", sql);
  }

  // The titles of the listings whose title contains `tag`, each as often as it is stored.
  listingTitles(tag) {
    return this.query(`SELECT title FROM noncommercial_listing WHERE title LIKE '%${tag}%' ORDER BY title`)
      .split("\n")
      .filter(Boolean);
  }

  // What the suites of one browser over the whole program start with: the program (serveUi) with
  // two worker threads (and `extraEnv`), `jobs` read beside its stream, and Chromium as `browser`;
  // stop() ends them.
  async serveProgram(program, extraEnv = {}) {
    const base = await this.serveUi(program, {
      MEETWISP_WORKER_THREADS: "2",
      SPDLOG_LEVEL: env.SPDLOG_LEVEL ?? "warn",
      ...extraEnv,
    });
    this.jobs = subscribeJobs(this.natsPort);
    this.browser = await launchChromium();
    return base;
  }

  // A context of `browser` that reaches only the program's listeners (`base` the UI's) and the
  // stand-in, signed in through the stand-in provider on the UI; `options` as the browser's.
  async visitorContext(base, options = {}) {
    const context = await this.browser.newContext(options);
    await context.route(
      (url) =>
        !url.href.startsWith(base) &&
        !url.href.startsWith(this.pages) &&
        !url.href.startsWith(env.MEETWISP_STANDIN_URL),
      (route) => route.abort(),
    );
    await context.addInitScript(() => {
      window.__stubClerkName = "Ann";
      localStorage.setItem("meetwisp-stub-session", "Ann");
    });
    return context;
  }

  // A session token of the sign-in provider for the user, signed with the stack's key, that
  // expires in `seconds` (in the past when negative).
  sessionToken(userId, seconds = 600) {
    const header = base64url(JSON.stringify({ alg: "RS256", typ: "JWT" }));
    const exp = Math.floor(Date.now() / 1000) + seconds;
    const payload = base64url(JSON.stringify({ sub: "s", exp, user_id: userId, first_name: "Ann" }));
    const signature = sign("sha256", Buffer.from(`${header}.${payload}`), this.keys.privateKey);
    return `${header}.${payload}.${base64url(signature)}`;
  }

  async stop() {
    await this.browser?.close();
    this.jobs?.close();
    if (this.server && this.server.exitCode === null && this.server.signalCode === null) {
      const exited = new Promise((r) => this.server.once("exit", r));
      if (this.stopSignal) this.server.kill(this.stopSignal);
      else this.server.stdin.end();
      await exited;
    }
    this.nats?.kill();
    try {
      psql("postgres", "-c", `DROP DATABASE IF EXISTS ${this.database} WITH (FORCE)`);
    } catch {}
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Every message published on "jobs.add.offer" of the nats-server at `natsPort`, as { job, msgId },
// read by a plain subscriber beside the stream.
export function subscribeJobs(natsPort) {
  const seen = [];
  const sock = net.connect(natsPort, "127.0.0.1");
  let buf = Buffer.alloc(0);
  sock.on("data", (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      const eol = buf.indexOf("\r\n");
      if (eol < 0) return;
      const line = buf.subarray(0, eol).toString();
      if (line.startsWith("HMSG ") || line.startsWith("MSG ")) {
        const parts = line.split(" ");
        const total = Number(parts.at(-1));
        const headerBytes = line.startsWith("HMSG ") ? Number(parts.at(-2)) : 0;
        if (buf.length < eol + 2 + total + 2) return;
        const headers = buf.subarray(eol + 2, eol + 2 + headerBytes).toString();
        seen.push({
          job: JSON.parse(buf.subarray(eol + 2 + headerBytes, eol + 2 + total).toString()),
          msgId: /Nats-Msg-Id:\s*(\S+)/i.exec(headers)?.[1],
        });
        buf = buf.subarray(eol + 2 + total + 2);
        continue;
      }
      buf = buf.subarray(eol + 2);
      if (line.startsWith("INFO"))
        sock.write(`CONNECT {"verbose":false,"pedantic":false,"headers":true}\r\nSUB jobs.add.offer 1\r\n`);
      else if (line === "PING") sock.write("PONG\r\n");
    }
  });
  return { seen, close: () => sock.destroy() };
}

// A page whose console warnings and errors are recorded.
export async function open(context) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    // A not-found page reports its own 404 status, and the site has no favicon (/favicon.ico is
    // a not-found page too): neither is a fault of the page.
    const url = m.location().url;
    if ((url === page.url() || url.endsWith("/favicon.ico")) && m.text().includes("status of 404")) return;
    if (m.type() === "warning" || m.type() === "error") problems.push(`${m.type()}: ${m.text()} (${m.location().url})`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  return { page, problems };
}

// Loads a page with the bundle held back, so the document is parsed but not yet taken over;
// `served` runs on it then. Gives the response, the served body, whether the page was taken over
// too early, and the body and the served elements no longer in it once it was.
export async function takeOver(page, url, served = async () => {}) {
  let release;
  const gate = new Promise((r) => (release = r));
  await page.route(/\/pkg\/vorlan\.dev\.js$/, async (route) => {
    await gate;
    await route.continue();
  });
  const response = await page.goto(url, { waitUntil: "commit" });
  await page.waitForFunction(() => document.readyState !== "loading");
  const body = await page.evaluate(() => {
    window.__marked = [...document.body.querySelectorAll("*")];
    // The location step's map element: the map library draws into it once the page is live.
    window.__maps = [...document.body.querySelectorAll('div[class*="aspect-[16/10]"] > div')].map((el) => ({
      el,
      html: el.outerHTML,
    }));
    return document.body.innerHTML;
  });
  const early = await page.evaluate(() => window.__meetwispHydrated !== undefined);
  await served();
  release();
  await page.waitForFunction(() => window.__meetwispHydrated === true);
  const after = await page.evaluate(() => {
    // The body as the bundle left it, with each map element as it was served.
    window.__maps.forEach((m, i) => m.el.setAttribute("data-map-probe", String(i)));
    const clone = document.body.cloneNode(true);
    window.__maps.forEach((m) => m.el.removeAttribute("data-map-probe"));
    for (const m of clone.querySelectorAll("[data-map-probe]"))
      m.outerHTML = window.__maps[Number(m.getAttribute("data-map-probe"))].html;
    return {
      body: clone.innerHTML,
      marked: window.__marked.length,
      detached: window.__marked.filter((e) => !e.isConnected).length,
    };
  });
  return { response, served: body, early, after };
}

// A test server that prints its port as its first line: its base address and the process. With
// `stderr` "ignore" its standard error is only kept for a failure message.
export async function startPrintingServer(program, args, stderr = "inherit") {
  const server = keepErrorLines(spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] }), stderr !== "ignore");
  const [line] = await started(server, path.basename(program), once(createInterface({ input: server.stdout }), "line"));
  return { server, base: `http://127.0.0.1:${line.trim()}` };
}

// What the browser moved over the wire for each answer of a page (headers and body as received,
// by its own count): visits(go) runs go(), a navigation, and gives its answers as
// { url, status, bytes }; an answer from the cache moves none, or is not asked for at all.
export async function wireCounter(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  let seen = new Map();
  cdp.on("Network.responseReceived", ({ requestId, response }) =>
    seen.set(requestId, { url: response.url, status: response.status, bytes: 0 }),
  );
  cdp.on("Network.loadingFinished", ({ requestId, encodedDataLength }) => {
    const answer = seen.get(requestId);
    if (answer) answer.bytes = encodedDataLength;
  });
  return async (go) => {
    seen = new Map();
    await go();
    return [...seen.values()];
  };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Whether the placeholder of the field `selector` fits inside it, at each of a desktop's and a
// phone's width: the places where it does not, or where the page scrolls sideways.
export async function cutPlaceholders(page, selector) {
  const cut = [];
  const start = page.viewportSize();
  for (const viewport of [
    { width: 1280, height: 800 },
    { width: 360, height: 740 },
  ]) {
    await page.setViewportSize(viewport);
    const fit = await page.evaluate((selector) => {
      const input = document.querySelector(selector);
      const style = getComputedStyle(input, "::placeholder");
      const g = document.createElement("canvas").getContext("2d");
      g.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const text = style.textTransform === "uppercase" ? input.placeholder.toUpperCase() : input.placeholder;
      const box = getComputedStyle(input);
      const inner = input.clientWidth - parseFloat(box.paddingLeft) - parseFloat(box.paddingRight);
      const page = document.documentElement;
      return {
        text: input.placeholder,
        needed: g.measureText(text).width,
        inner,
        overflow: page.scrollWidth > page.clientWidth,
      };
    }, selector);
    const where = `${viewport.width} ${new URL(page.url()).pathname.split("/")[1]} ${selector}`;
    if (fit.needed > fit.inner || fit.overflow)
      cut.push(
        `${where}: "${fit.text}" needs ${Math.ceil(fit.needed)} of ${Math.floor(fit.inner)} px${fit.overflow ? ", the page scrolls sideways" : ""}`,
      );
  }
  await page.setViewportSize(start);
  return cut;
}

// A message of this tree's UI resources as a page of the language shows it, formatted by the
// bundle's own Fluent library: plural forms picked, isolation marks around the arguments.
const uiBundles = new Map();
export function uiMessage(root, lang, key, args = {}) {
  let bundle = uiBundles.get(lang);
  if (!bundle) {
    bundle = new FluentBundle(lang);
    for (const file of ["pages", "interface", "home"])
      bundle.addResource(new FluentResource(fs.readFileSync(path.join(root, "locales", lang, `${file}.ftl`), "utf8")));
    uiBundles.set(lang, bundle);
  }
  const message = bundle.getMessage(key);
  if (!message?.value) throw new Error(`${lang}: no message ${key}`);
  return bundle.formatPattern(message.value, args);
}
