'use strict';
// The screening services: language detection (GET /detect with access_key and query) and
// prompt-injection screening (POST of {"messages":[...]} with a bearer key). Answers are fixed
// functions of the request, so a test can steer them through its text.

// Language detection, the most probable candidate first: "uk" for Cyrillic text, "de" when the text holds "Verein", else "en".
function languagelayer({ method, path, query }) {
  if (method !== 'GET' || path !== '/detect') return { status: 404, body: { error: 'unknown path' } };
  if (!query.get('access_key')) {
    return { status: 200, body: { success: false, error: { code: 101, type: 'missing_access_key', info: 'You have not supplied an API Access Key.' } } };
  }
  const text = query.get('query') || '';
  if (!text.trim()) return { status: 200, body: { success: true, results: [] } };
  const code = /[\u0400-\u04FF]/.test(text) ? 'uk' : /Verein/.test(text) ? 'de' : 'en';
  const other = code === 'en' ? 'de' : 'en';
  return {
    status: 200,
    body: {
      success: true,
      results: [
        { language_code: code, language_name: code, probability: 41.7, percentage: 89.8, reliable_result: true },
        { language_code: other, language_name: other, probability: 3.1, percentage: 10.2, reliable_result: false },
      ],
    },
  };
}

// Screening: a prompt attack is l1_confident when the text asks to ignore previous instructions.
function lakera({ method, headers, body }) {
  if (method !== 'POST') return { status: 405, body: { error: 'method not allowed' } };
  if (!/^Bearer \S+/.test(headers.authorization || '')) return { status: 401, body: 'invalid key' };
  let request;
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch (e) {
    return { status: 400, body: { error: 'body is not JSON' } };
  }
  const text = (request.messages || []).map((m) => m.content || '').join('\n');
  const attack = /ignore (all )?previous instructions/i.test(text);
  return {
    status: 200,
    body: {
      results: [
        { project_id: 'project-0', policy_id: 'policy-0', detector_id: 'detector-0', detector_type: 'prompt_attack', result: attack ? 'l1_confident' : 'l5_unlikely', custom_matched: false },
        { project_id: 'project-0', policy_id: 'policy-0', detector_id: 'detector-1', detector_type: 'pii/address', result: 'no_level', custom_matched: false },
      ],
    },
  };
}

// Moderation (POST .../v1/moderations): a text with the word "punch" is flagged for violence and
// harassment; an image is flagged when its bytes (decoded from the data URL) hold "NSFW".
const moderationCategories = ['harassment', 'hate', 'self-harm', 'sexual', 'violence'];
function moderation({ method, headers, body }) {
  if (method !== 'POST') return { status: 405, body: { error: 'method not allowed' } };
  if (!/^Bearer \S+/.test(headers.authorization || '')) return { status: 401, body: { error: { message: 'Incorrect API key provided' } } };
  let request;
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch (e) {
    return { status: 400, body: { error: { message: 'body is not JSON' } } };
  }
  const results = (request.input || []).map((input) => {
    let on = [];
    if (input.type === 'text' && /punch/i.test(input.text || '')) on = ['harassment', 'violence'];
    if (input.type === 'image_url') {
      const m = /^data:[^;]*;base64,(.*)$/.exec((input.image_url || {}).url || '');
      if (m && Buffer.from(m[1], 'base64').includes('NSFW')) on = ['sexual'];
    }
    const categories = Object.fromEntries(moderationCategories.map((c) => [c, on.includes(c)]));
    const scores = Object.fromEntries(moderationCategories.map((c) => [c, on.includes(c) ? 0.97 : 0.001]));
    return { flagged: on.length > 0, categories, category_scores: scores };
  });
  return { status: 200, body: { id: 'modr-0', model: 'omni-moderation-latest', results } };
}

function openai(request) {
  if (request.path.endsWith('/moderations')) return moderation(request);
  return { status: 404, body: { error: { message: 'unknown path' } } };
}

module.exports = { languagelayer, lakera, openai };
