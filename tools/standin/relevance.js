'use strict';
// The generate-content service (POST .../models/<model>:generateContent, key in the
// x-goog-api-key header) as the hobby-relevance check asks it: the answer's text is the JSON
// object of the requested schema. An offer whose title or description holds the word "unrelated"
// is judged not relevant, with a reason; everything else is relevant.

function relevance({ method, path, headers, body }) {
  if (method !== 'POST') return { status: 405, body: { error: { code: 405, message: 'method not allowed', status: 'UNIMPLEMENTED' } } };
  if (!/\/models\/[^/:]+:generateContent$/.test(path)) return { status: 404, body: { error: { code: 404, message: 'unknown path', status: 'NOT_FOUND' } } };
  if (!headers['x-goog-api-key']) {
    return { status: 403, body: { error: { code: 403, message: 'Method doesn\'t allow unregistered callers.', status: 'PERMISSION_DENIED' } } };
  }
  let request;
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch (e) {
    return { status: 400, body: { error: { code: 400, message: 'Invalid JSON payload received.', status: 'INVALID_ARGUMENT' } } };
  }
  const prompt = (((request.contents || [])[0] || {}).parts || []).map((p) => p.text || '').join('\n');
  const hobby = (/^Hobby: (.*)$/m.exec(prompt) || [])[1] || '';
  const offer = prompt.slice(prompt.indexOf('Offer Title: '));
  const verdict = /unrelated/i.test(offer)
    ? { is_relevant: false, reason: `The offer does not concern ${hobby}` }
    : { is_relevant: true, reason: `The offer concerns ${hobby}` };
  return {
    status: 200,
    body: {
      candidates: [{ content: { parts: [{ text: JSON.stringify(verdict) }], role: 'model' }, finishReason: 'STOP', index: 0 }],
      usageMetadata: { promptTokenCount: 90, candidatesTokenCount: 12, totalTokenCount: 102 },
      modelVersion: 'gemini-1.5-flash',
    },
  };
}

module.exports = { relevance };
