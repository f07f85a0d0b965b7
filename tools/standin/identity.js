'use strict';
// The identity provider's part for the dev run: POST /session with a display name (text/plain, so
// that a browser sends it without a preflight) answers {"jwt": ..., "user_id": ...}, a session
// token signed RS256 with the dev key pair that scripts/setup makes (config/dev-clerk-private.pem,
// or MEETWISP_DEV_CLERK_KEY): the claims tools/sign-session-token writes, valid for an hour. The
// same name is always the same user. Pages on loopback may call it from the browser.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const keyFile = process.env.MEETWISP_DEV_CLERK_KEY || path.join(__dirname, '../../config/dev-clerk-private.pem');
const lifetimeSeconds = 3600;

function b64url(data) {
  return Buffer.from(data).toString('base64').replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
}

function corsHeaders(origin) {
  // Only pages served from this machine get the token back.
  if (!origin || !/^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?$/.test(origin)) return {};
  return { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' };
}

function session({ method, path: p, headers, body }) {
  const cors = corsHeaders(headers.origin);
  if (method === 'OPTIONS') {
    return { status: 204, body: '', headers: { ...cors, 'Access-Control-Allow-Methods': 'POST', 'Access-Control-Allow-Headers': 'Content-Type' } };
  }
  if (p !== '/session') return { status: 404, body: { error: 'unknown path' }, headers: cors };
  if (method !== 'POST') return { status: 405, body: { error: 'method not allowed' }, headers: cors };
  const name = body.toString('utf8').trim();
  if (!name || name.length > 200 || /[\u0000-\u001f\u007f]/.test(name)) {
    return { status: 400, body: { error: 'a display name of 1 to 200 characters without control characters' }, headers: cors };
  }
  let key;
  try {
    key = fs.readFileSync(keyFile, 'utf8');
  } catch (e) {
    return { status: 503, body: { error: `no dev key at ${keyFile}: run scripts/setup` }, headers: cors };
  }
  const userId = 'user_dev_' + crypto.createHash('sha256').update(name).digest('hex').slice(0, 16);
  const header = { alg: 'RS256', typ: 'JWT' };
  const claims = { sub: userId, exp: Math.floor(Date.now() / 1000) + lifetimeSeconds, user_id: userId, first_name: name };
  const input = `${b64url(JSON.stringify(header))}.${b64url(JSON.stringify(claims))}`;
  const signature = crypto.sign('sha256', Buffer.from(input), key);
  return { status: 200, body: { jwt: `${input}.${b64url(signature)}`, user_id: userId }, headers: cors };
}

module.exports = { session };
