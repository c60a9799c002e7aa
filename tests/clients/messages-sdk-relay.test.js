// The Anthropic SDK through `mirefold serve` to an Anthropic-native backend: the request reaches
// the backend unchanged but for the model name and the credentials, the reply comes back as the
// backend sent it, and backend failures keep their Anthropic status and type where they may.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import * as A from './lib/fake-anthropic.js';
import { sseReply } from './lib/fake-http.js';
import { anthropicBackend, startEngine } from './lib/engine.js';
import { wireMessage } from './lib/shapes.js';

const ask = { model: 'main-model', max_tokens: 512, messages: [{ role: 'user', content: 'Weather in Paris?' }] };

async function failure(promise) {
  return promise.then(
    (v) => assert.fail(`expected an error, got ${JSON.stringify(v)}`),
    (e) => e,
  );
}

const rich = () =>
  A.message({
    content: [
      A.thinking('The user wants the weather.', 'sig-upstream-1'),
      A.text('Let me check Paris.'),
      A.toolUse('get_weather', { city: 'Paris', days: 3, units: ['C'] }, 'toolu_up_1'),
    ],
    usage: { input_tokens: 41, output_tokens: 19, cache_read_input_tokens: 8, cache_creation_input_tokens: 2 },
  });

describe('Messages through mirefold relayed to an Anthropic backend', { timeout: 120000 }, () => {
  let fake;
  let engine;
  let client;
  const sent = [];
  const backendKey = 'sk-ant-backend-key';
  before(async () => {
    fake = await A.startAnthropicFake();
    engine = await startEngine({
      backends: [anthropicBackend(fake, 'anthropic', backendKey)],
      models: [{ id: 'main-model', backend: 'anthropic', upstream: 'claude-up' }],
      roles: { main: 'main-model' },
    });
    client = new Anthropic({
      baseURL: engine.url,
      apiKey: engine.token,
      maxRetries: 0,
      timeout: 30000,
      fetch: (url, init) => {
        sent.push({ url: String(url), body: init?.body, headers: new Headers(init?.headers) });
        return fetch(url, init);
      },
    });
  });
  after(async () => {
    await engine?.stop();
    await fake?.close();
    assert.deepEqual(fake?.unexpected ?? [], [], 'the backend got requests nobody scripted');
  });

  test('a whole message comes back as the backend sent it; the request only changes its model', async () => {
    const msg = rich();
    fake.reply(A.jsonMessage(msg, { headers: { 'request-id': 'req_up_42', 'set-cookie': 'session=secret', 'x-backend-internal': 'yes' } }));
    const { data, response } = await client.messages.create(ask, { headers: { 'anthropic-beta': 'test-beta-2025-01-01' } }).withResponse();
    assert.deepEqual(wireMessage(data), { ...msg, model: 'claude-up' });
    assert.equal(response.headers.get('request-id'), 'req_up_42');
    assert.equal(response.headers.get('set-cookie'), null);
    assert.equal(response.headers.get('x-backend-internal'), null);

    const rec = fake.requests.at(-1);
    const clientSent = sent.at(-1);
    assert.equal(rec.path, '/v1/messages');
    assert.equal(rec.raw, clientSent.body.replace('"model":"main-model"', '"model":"claude-up"'));
    assert.equal(rec.headers['x-api-key'], backendKey);
    assert.equal(rec.headers.authorization, undefined, 'the client token never reaches the backend');
    assert.equal(rec.headers['anthropic-version'], clientSent.headers.get('anthropic-version'));
    assert.equal(rec.headers['anthropic-beta'], 'test-beta-2025-01-01');
  });

  test('a stream is relayed so that the SDK rebuilds the same message, tool input included', async () => {
    for (const pieces of [1, 5]) {
      const msg = rich();
      fake.reply(A.streamMessage(msg, { pieces }));
      const final = await client.messages.stream(ask).finalMessage();
      assert.deepEqual(wireMessage(final), { ...msg, model: 'claude-up' }, `pieces=${pieces}`);
      assert.equal(fake.requests.at(-1).body.stream, true);
    }
  });

  test('count_tokens is relayed, and estimated when the backend does not offer it', async () => {
    fake.replyOnceWhen(A.isCountTokens, A.countTokens(4242));
    const relayed = await client.messages.countTokens({ model: 'main-model', messages: ask.messages });
    assert.deepEqual(relayed, { input_tokens: 4242 });
    const rec = fake.requests.at(-1);
    assert.equal(rec.path, '/v1/messages/count_tokens');
    assert.equal(rec.body.model, 'claude-up');

    for (const status of [404, 405, 501]) {
      fake.replyOnceWhen(A.isCountTokens, A.error(status, 'not_found_error', 'no such route'));
      const local = await client.messages.countTokens({ model: 'main-model', messages: ask.messages });
      assert.ok(Number.isInteger(local.input_tokens) && local.input_tokens > 0, `${status}: ${JSON.stringify(local)}`);
    }

    fake.replyOnceWhen(A.isCountTokens, A.error(500, 'api_error', 'counting broke'));
    const err = await failure(client.messages.countTokens({ model: 'main-model', messages: ask.messages }));
    assert.ok(err instanceof Anthropic.InternalServerError);
    assert.equal(err.apiMessage, 'counting broke');
  });

  test('backend errors keep their status and, where allowed, their type', async () => {
    const cases = [
      { name: '429 with retry headers', reply: A.error(429, 'rate_limit_error', 'Number of requests exceeded', { 'retry-after': '7', 'anthropic-ratelimit-requests-remaining': '0' }), cls: Anthropic.RateLimitError, status: 429, type: 'rate_limit_error', message: 'Number of requests exceeded', headers: { 'retry-after': '7', 'anthropic-ratelimit-requests-remaining': '0' } },
      { name: '529', reply: A.error(529, 'overloaded_error', 'Overloaded'), cls: Anthropic.OverloadedError, status: 529, type: 'overloaded_error', message: 'Overloaded' },
      { name: 'prompt too long', reply: A.error(400, 'invalid_request_error', 'prompt is too long: 250000 tokens > 200000 maximum'), cls: Anthropic.BadRequestError, status: 400, type: 'invalid_request_error', message: 'prompt is too long: 250000 tokens > 200000 maximum' },
      { name: '413', reply: A.error(413, 'request_too_large', 'Request exceeds the maximum size'), cls: Anthropic.ContentTooLargeError, status: 413, type: 'request_too_large', message: 'Request exceeds the maximum size' },
      { name: '404', reply: A.error(404, 'not_found_error', 'model: claude-up'), cls: Anthropic.NotFoundError, status: 404, type: 'not_found_error', message: 'model: claude-up' },
      { name: '500', reply: A.error(500, 'api_error', 'Internal server error'), cls: Anthropic.InternalServerError, status: 500, type: 'api_error', message: 'Internal server error' },
      { name: '401 (type not kept)', reply: A.error(401, 'authentication_error', 'invalid x-api-key'), cls: Anthropic.InternalServerError, status: 502, type: 'api_error', message: "the model backend rejected mirefold's credentials: invalid x-api-key" },
      { name: '403 (type not kept)', reply: A.error(403, 'permission_error', 'not allowed'), cls: Anthropic.InternalServerError, status: 502, type: 'api_error', message: "the model backend rejected mirefold's credentials: not allowed" },
      { name: '400 of an unknown type', reply: A.error(400, 'billing_error', 'no credit'), cls: Anthropic.BadRequestError, status: 400, type: 'invalid_request_error', message: 'no credit' },
    ];
    for (const c of cases) {
      fake.reply(c.reply);
      const err = await failure(client.messages.create(ask));
      assert.ok(err instanceof c.cls, `${c.name}: got ${err?.constructor?.name} ${err?.message}`);
      assert.equal(err.status, c.status, c.name);
      assert.equal(err.type, c.type, c.name);
      assert.equal(err.apiMessage, c.message, c.name);
      for (const [h, v] of Object.entries(c.headers ?? {})) assert.equal(err.headers.get(h), v, `${c.name}: ${h}`);
    }
  });

  test('an error event of the backend stream reaches the SDK', async () => {
    fake.reply(A.streamError('overloaded_error', 'Overloaded', { after: A.events(rich()).slice(0, 3) }));
    const err = await failure(client.messages.stream(ask).finalMessage());
    assert.ok(err instanceof Anthropic.APIError);
    assert.equal(err.status, undefined);
    assert.equal(err.type, 'overloaded_error');
    assert.equal(err.apiMessage, 'Overloaded');
  });

  test('a backend stream that breaks off mid-body reaches the SDK as an error, never as a whole message', async () => {
    const frames = A.events(rich()).map(A.frame);
    // Cut between events, the SDK reads the relay's error event. Cut inside an event's data,
    // the blank line before that event hands the SDK the broken half first, which it cannot
    // parse: an error all the same.
    const cases = [
      { name: 'after whole events', frames: frames.slice(0, 4), errorEvent: true },
      { name: 'inside an event', frames: [...frames.slice(0, 4), frames[4].slice(0, 45)], errorEvent: false },
    ];
    // Its logger would print the half event it could not parse.
    const quiet = new Anthropic({ baseURL: engine.url, apiKey: engine.token, maxRetries: 0, timeout: 30000, logLevel: 'off' });
    for (const c of cases) {
      fake.reply(sseReply(c.frames, { abort: true }));
      const err = await failure(quiet.messages.stream(ask).finalMessage());
      if (c.errorEvent) {
        assert.ok(err instanceof Anthropic.APIError, `${c.name}: got ${err?.constructor?.name} ${err?.message}`);
        assert.equal(err.type, 'overloaded_error', c.name);
        assert.equal(err.apiMessage, "the backend's stream ended before it was complete", c.name);
      } else {
        assert.ok(err instanceof Error, `${c.name}: got ${err}`);
      }

      // Beneath the SDK, the reply itself ends cut off: no client can take it for complete.
      fake.reply(sseReply(c.frames, { abort: true }));
      const res = await fetch(`${engine.url}/v1/messages`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-api-key': engine.token, 'anthropic-version': '2023-06-01' },
        body: JSON.stringify({ ...ask, stream: true }),
      });
      assert.equal(res.status, 200, c.name);
      await assert.rejects(res.text(), /terminated/, `${c.name}: the body must end in a broken transfer`);
    }
  });
});
