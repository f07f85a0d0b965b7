#!/usr/bin/env node
// Development stand-in for the hosted outside services named in config/app.yml. It answers their
// documented requests with deterministic answers, so the dev run and the tests need no network.
// Production configuration points at the real hosts.
//
//   node tools/standin/server.js --host 127.0.0.1 --port 54600
//
// Each service lives under its own first path segment (/mapsco/search, /nominatim/reverse,
// /tiles/{z}/{x}/{y}.png, ...);
// a service is one entry in `services` below: a function of {method, path (below the segment),
// query (URLSearchParams), headers, body (Buffer)} that returns {status, body, headers}, where an
// object body is sent as JSON. Tests that run at the same time keep apart by a
// case prefix: /case/<id>/mapsco/search is the same service, with the rules and the request log
// of case <id>. The control endpoint programs a case:
//
//   POST   /__control/cases/<id>/rules     {"path": "/mapsco/search", "status": 503, "body": "...",
//                                            "json": {...}, "body_base64": "...", "headers": {...},
//                                            "delay_ms": 500, "cut": "head" | "body", "times": 1,
//                                            "skip": 2}
//          (every member optional; "path" matches as a prefix, the newest rule wins, "skip" lets
//           that many matching requests pass by it first, "times" limits how often it applies;
//           without status/body/json the service answers itself)
//   GET    /__control/cases/<id>/requests  the requests the case received, oldest first
//   GET    /__control/cases/<id>/counts    per service, the requests the case received and the
//                                          most it had open at once: {"mapsco": {"calls": 5,
//                                          "peak_in_flight": 2}} (not capped as the log is)
//   DELETE /__control/cases/<id>           forgets the case's rules and requests
//   GET    /__control/health               "ok"
'use strict';

const http = require('node:http');

const services = {
  mapsco: require('./geocoder').handler({ requireKey: true }),
  nominatim: require('./geocoder').handler({ requireKey: false }),
  languagelayer: require('./screening').languagelayer,
  lakera: require('./screening').lakera,
  openai: (request) =>
    request.path.endsWith('/chat/completions') ? require('./hobbies').chat(request) : require('./screening').openai(request),
  together: require('./hobbies').embeddings,
  nlpcloud: require('./hobbies').translation,
  clerk: require('./identity').session,
  gemini: require('./relevance').relevance,
  tiles: require('./tiles').tiles,
};

const cases = new Map();
function caseOf(id) {
  let c = cases.get(id);
  if (!c) {
    c = { rules: [], requests: [], counts: {} };
    cases.set(id, c);
  }
  return c;
}

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  const type = typeof body === 'string' || Buffer.isBuffer(body) ? 'text/plain; charset=utf-8' : 'application/json';
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function control(req, res, path, body) {
  if (path === '/__control/health') return send(res, 200, 'ok');
  const m = /^\/__control\/cases\/([^/]+)(\/rules|\/requests|\/counts)?$/.exec(path);
  if (!m) return send(res, 404, { error: 'unknown control path' });
  const id = decodeURIComponent(m[1]);
  if (req.method === 'DELETE' && !m[2]) {
    cases.delete(id);
    return send(res, 200, { ok: true });
  }
  if (req.method === 'GET' && m[2] === '/requests') return send(res, 200, caseOf(id).requests);
  if (req.method === 'GET' && m[2] === '/counts') {
    const counts = {};
    for (const [name, n] of Object.entries(caseOf(id).counts)) counts[name] = { calls: n.calls, peak_in_flight: n.peak };
    return send(res, 200, counts);
  }
  if (req.method === 'POST' && m[2] === '/rules') {
    let rule;
    try {
      rule = JSON.parse(body.toString('utf8'));
    } catch (e) {
      return send(res, 400, { error: 'rule is not JSON' });
    }
    if (typeof rule !== 'object' || rule === null) return send(res, 400, { error: 'rule is not an object' });
    caseOf(id).rules.unshift(rule);
    return send(res, 200, { ok: true });
  }
  return send(res, 405, { error: 'method not allowed' });
}

function takeRule(c, path) {
  for (const rule of c.rules) {
    if (rule.path !== undefined && !path.startsWith(rule.path)) continue;
    if (rule.skip !== undefined && rule.skip > 0) {
      rule.skip -= 1;
      continue;
    }
    if (rule.times !== undefined) {
      if (rule.times <= 0) continue;
      rule.times -= 1;
    }
    return rule;
  }
  return null;
}

function answer(req, res, rule, produced) {
  if (rule && rule.cut === 'head') {
    req.socket.destroy();
    return;
  }
  let status = produced.status;
  let body = produced.body;
  let headers = produced.headers || {};
  if (rule && (rule.status !== undefined || rule.body !== undefined || rule.json !== undefined || rule.body_base64 !== undefined)) {
    status = rule.status !== undefined ? rule.status : 200;
    if (rule.body_base64 !== undefined) body = Buffer.from(rule.body_base64, 'base64');
    else body = rule.json !== undefined ? rule.json : rule.body !== undefined ? rule.body : '';
    headers = {};
  }
  if (rule && rule.headers) headers = { ...headers, ...rule.headers };
  if (rule && rule.cut === 'body') {
    const text = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': text.length + 100, ...headers });
    res.write(text.subarray(0, Math.floor(text.length / 2)), () => req.socket.destroy());
    return;
  }
  send(res, status, body, headers);
}

function handle(req, res, body) {
  const url = new URL(req.url, 'http://standin');
  let path = url.pathname;
  if (path.startsWith('/__control/')) return control(req, res, path, body);

  let id = 'default';
  const m = /^\/case\/([^/]+)(\/.*)$/.exec(path);
  if (m) {
    id = decodeURIComponent(m[1]);
    path = m[2];
  }
  const c = caseOf(id);
  c.requests.push({
    method: req.method,
    path,
    target: req.url.slice(m ? req.url.indexOf(path) : 0),
    headers: req.headers,
    body: body.toString('utf8'),
  });
  if (c.requests.length > 1000) c.requests.shift();

  const name = path.split('/')[1];
  const n = c.counts[name] || (c.counts[name] = { calls: 0, open: 0, peak: 0 });
  n.calls += 1;
  n.open += 1;
  n.peak = Math.max(n.peak, n.open);
  res.once('close', () => (n.open -= 1));
  const service = services[name];
  const produced = service
    ? service({ method: req.method, path: path.slice(path.indexOf('/', 1)), query: url.searchParams, headers: req.headers, body })
    : { status: 404, body: { error: 'no such service' } };
  const rule = takeRule(c, path);
  const delay = rule && rule.delay_ms ? rule.delay_ms : 0;
  if (delay > 0) setTimeout(() => answer(req, res, rule, produced), delay);
  else answer(req, res, rule, produced);
}

function main() {
  const args = process.argv.slice(2);
  const opt = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
  };
  const host = opt('--host', '127.0.0.1');
  const port = Number(opt('--port', '54600'));
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      try {
        handle(req, res, Buffer.concat(chunks));
      } catch (e) {
        send(res, 500, { error: String(e) });
      }
    });
  });
  server.keepAliveTimeout = 30000;
  server.listen(port, host, () => process.stdout.write(`stand-in listening on http://${host}:${port}\n`));
}

main();
