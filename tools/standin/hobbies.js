'use strict';
// The services that judge a new hobby name: embeddings (POST .../embeddings with {"model","input"}),
// chat completions with a JSON-schema answer (POST .../v1/chat/completions: the hobby validation and
// the borderline duplicate check, told apart by the schema's name) and translation
// (POST .../v1/{model}/translation with {"text","source","target"}).
//
// Answers are fixed functions of the texts. Names are compared by a canonical form: lower case,
// single blanks, and a few synonyms folded into one word (jogging = running, biking = cycling).
// - Embeddings: 768 numbers from the character trigrams of the canonical form (the
//   "Instruct: ...\nQuery: " prefix of a query dropped), so names with the same canonical form get
//   the same vector and unrelated names nearly orthogonal ones.
// - Validation: invalid when the name names a service or trade ("Pizza delivery"), a duplicate of
//   the first similar name with the same canonical form, else a valid new hobby.
// - Borderline check: a duplicate exactly when both names have the same canonical form.
// - Translation: "{text} ({target})".

const dimensions = 768;

const synonyms = new Map([
  ['jogging', 'running'],
  ['jog', 'running'],
  ['run', 'running'],
  ['biking', 'cycling'],
  ['bicycling', 'cycling'],
  ['bike', 'cycling'],
]);

function canonical(name) {
  return String(name)
    .toLowerCase()
    .trim()
    .split(/\s+/)
    .map((w) => synonyms.get(w) || w)
    .join(' ');
}

function hash(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

function embed(text) {
  const query = /^Instruct: [^\n]*\nQuery: ([\s\S]*)$/.exec(text);
  const c = canonical(query ? query[1] : text);
  const v = new Float64Array(dimensions);
  const padded = ` ${c} `;
  for (let i = 0; i + 3 <= padded.length; i++) {
    const h = hash(padded.slice(i, i + 3));
    v[h % dimensions] += h & 0x10000 ? 1 : -1;
  }
  // A little noise of the text's own, so that every number is written out as a real model's are.
  let seed = hash(c) || 1;
  for (let i = 0; i < dimensions; i++) {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    v[i] += ((seed >>> 0) / 4294967296 - 0.5) * 0.02;
  }
  let norm = 0;
  for (let i = 0; i < dimensions; i++) norm += v[i] * v[i];
  norm = Math.sqrt(norm) || 1;
  return Array.from(v, (x) => Math.round((x / norm) * 1e6) / 1e6);
}

function bearer(headers) {
  return /^Bearer \S+/.test(headers.authorization || '');
}

function parse(body) {
  try {
    return JSON.parse(body.toString('utf8'));
  } catch (e) {
    return undefined;
  }
}

function embeddings({ method, path, headers, body }) {
  if (method !== 'POST' || !path.endsWith('/embeddings')) return { status: 404, body: { error: 'unknown path' } };
  if (!bearer(headers)) return { status: 401, body: { error: { message: 'Invalid API key provided' } } };
  const request = parse(body);
  if (!request || !Array.isArray(request.input)) return { status: 400, body: { error: { message: 'input must be a list' } } };
  return {
    status: 200,
    body: {
      object: 'list',
      model: request.model,
      data: request.input.map((text, index) => ({ object: 'embedding', index, embedding: embed(text) })),
    },
  };
}

const trade = /\b(delivery|deliveries|repair|repairs|plumbing|wholesale|retail|shop|store|loans?|consulting|for sale|selling|cleaning service)\b/i;

function validation(user) {
  const m = /^New hobby: ([\s\S]*?)\n\nSimilar hobbies from DB \(trigram matched\):\n([\s\S]*?)(?:\n\nOffer (?:context|title|description)[\s\S]*)?\n\nPlease validate and compare\.$/.exec(user);
  if (!m) return null;
  const name = m[1];
  const similar = m[2] === '(none found)' ? [] : m[2].split(', ');
  if (trade.test(name)) {
    return { is_valid: false, is_duplicate: false, duplicate_name: null, confidence: 0.95, reason: `'${name}' is a commercial service, not a hobby` };
  }
  const same = similar.find((s) => canonical(s) === canonical(name));
  if (same !== undefined) {
    return { is_valid: true, is_duplicate: true, duplicate_name: same, confidence: 0.9, reason: `'${name}' means the same as '${same}'` };
  }
  return { is_valid: true, is_duplicate: false, duplicate_name: null, confidence: 0.9, reason: `'${name}' is a recreational activity` };
}

function borderline(user) {
  const m = /New hobby name: "([\s\S]*?)"\nExisting hobby name: "([\s\S]*?)"\n/.exec(user);
  if (!m) return null;
  const same = canonical(m[1]) === canonical(m[2]);
  return { is_duplicate: same, reason: same ? 'the names are synonyms' : 'the names are different activities', confidence: 0.8 };
}

function chat({ method, headers, body }) {
  if (method !== 'POST') return { status: 405, body: { error: { message: 'method not allowed' } } };
  if (!bearer(headers)) return { status: 401, body: { error: { message: 'Incorrect API key provided' } } };
  const request = parse(body);
  if (!request || !Array.isArray(request.messages)) return { status: 400, body: { error: { message: 'messages must be a list' } } };
  const user = (request.messages.find((m) => m.role === 'user') || {}).content || '';
  const schema = ((request.response_format || {}).json_schema || {}).name;
  const answer = schema === 'hobby_validation_response' ? validation(user) : schema === 'borderline_duplicate_validation' ? borderline(user) : null;
  if (!answer) return { status: 400, body: { error: { message: `cannot answer schema ${schema}` } } };
  return {
    status: 200,
    body: {
      id: 'chatcmpl-0',
      object: 'chat.completion',
      model: request.model,
      choices: [{ index: 0, message: { role: 'assistant', content: JSON.stringify(answer) }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
    },
  };
}

function translation({ method, path, headers, body }) {
  if (method !== 'POST' || !/^\/v1\/[^/]+\/translation$/.test(path)) return { status: 404, body: { detail: 'Not Found' } };
  if (!/^Token \S+/.test(headers.authorization || '')) return { status: 401, body: { detail: 'Invalid token.' } };
  const request = parse(body);
  if (!request || typeof request.text !== 'string') return { status: 400, body: { detail: 'text is required' } };
  const text = request.source === request.target ? request.text : `${request.text} (${request.target})`;
  return { status: 200, body: { translation_text: text } };
}

module.exports = { embeddings, chat, translation, canonical, embed };
