// The openai SDK's chat completions through `mirefold serve` to a chat-completions backend: the
// request reaches the backend with only its model name changed, the backend's completion and
// chunks come back exactly as it sent them, its JSON error bodies are relayed unchanged (but for
// credential failures, which are translated), its Retry-After reaches the SDK's retry logic, and
// a context-window overflow in any wording we recognise becomes "context_length_exceeded".
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';
import * as C from './lib/fake-chat.js';
import { rawReply, sseReply } from './lib/fake-http.js';
import { chatBackend, startEngine } from './lib/engine.js';
import { presentedKey } from './lib/shapes.js';

const ask = { model: 'main-model', messages: [{ role: 'user', content: 'Weather in Paris?' }] };

async function failure(promise) {
  return promise.then(
    (v) => assert.fail(`expected an error, got ${JSON.stringify(v)}`),
    (e) => e,
  );
}

const plain = (v) => JSON.parse(JSON.stringify(v));

describe('chat completions through mirefold passed through to a chat-completions backend', { timeout: 120000 }, () => {
  let fake;
  let engine;
  // What the SDK sent and what it got back, as bytes, for the last call of `client`.
  const wire = [];
  const backendKey = 'sk-chat-pass-backend-key';
  const newClient = (opts = {}) =>
    new OpenAI({
      baseURL: `${engine.url}/v1`,
      apiKey: engine.token,
      maxRetries: 0,
      timeout: 20000,
      fetch: async (url, init) => {
        const res = await fetch(url, init);
        wire.push({ body: init?.body, status: res.status, text: res.clone().text() });
        return res;
      },
      ...opts,
    });
  let client;
  before(async () => {
    fake = await C.startChatFake();
    engine = await startEngine({
      backends: [chatBackend(fake, 'chat', backendKey)],
      models: [{ id: 'main-model', backend: 'chat', upstream: 'up-model' }],
      roles: { main: 'main-model' },
    });
    client = newClient();
  });
  after(async () => {
    await engine?.stop();
    await fake?.close();
    assert.deepEqual(fake?.unexpected ?? [], [], 'the backend got requests nobody scripted');
  });

  function checkForwarded(rec, { stream }) {
    const sent = JSON.parse(wire.at(-1).body);
    assert.equal(rec.path, '/v1/chat/completions');
    assert.deepEqual(rec.body, { ...sent, model: 'up-model' }, 'only the model name changes on the way');
    assert.equal(presentedKey(rec.headers), backendKey);
    assert.equal(rec.headers.accept, stream ? 'text/event-stream' : 'application/json');
    assert.ok(!JSON.stringify(rec.headers).includes(engine.token), 'the client token never reaches the backend');
    for (const h of Object.keys(rec.headers)) assert.ok(!h.startsWith('x-stainless'), `client header ${h} is not passed on`);
  }

  test('a whole completion comes back exactly as the backend sent it', async () => {
    const body = C.completion({
      content: 'Checking the weather.',
      reasoning: 'The user wants weather.',
      toolCalls: [{ id: 'call_w', name: 'get_weather', arguments: { city: 'Paris' } }, { id: 'call_t', name: 'get_time', arguments: '{}' }],
      model: 'up-model-2025',
      usage: { prompt_tokens: 31, completion_tokens: 12, total_tokens: 43, prompt_tokens_details: { cached_tokens: 4 } },
    });
    body.system_fingerprint = 'fp_backend';
    fake.reply(C.json(body, { headers: { 'x-request-id': 'req_up_7', 'set-cookie': 'session=secret', 'x-backend-internal': 'yes' } }));
    const { data, response } = await client.chat.completions
      .create({ ...ask, temperature: 0.3, tools: [{ type: 'function', function: { name: 'get_weather', parameters: { type: 'object' } } }], stream_options: null })
      .withResponse();
    assert.deepEqual(plain(data), body, 'the backend model name is kept as the backend wrote it');
    assert.equal(await wire.at(-1).text, JSON.stringify(body), 'the body bytes are relayed unchanged');
    assert.equal(response.headers.get('x-request-id'), 'req_up_7');
    assert.equal(data._request_id, 'req_up_7');
    assert.equal(response.headers.get('set-cookie'), null);
    assert.equal(response.headers.get('x-backend-internal'), null);
    checkForwarded(fake.requests.at(-1), { stream: false });
  });

  // One long piece with multi-byte characters makes the relay carry a chunk across several reads.
  const long = 'Grüße aus Köln ☀ '.repeat(3000);
  const streams = [
    {
      name: 'reasoning, text, two tool calls and usage',
      chunks: () => C.chunks({
        reasoning: 'Think about Paris.',
        content: 'Looking it up.',
        toolCalls: [
          { id: 'call_p', name: 'get_weather', arguments: { city: 'Paris', days: 3 } },
          { id: 'call_r', name: 'get_weather', arguments: '{"city": "Rome"}', argumentPieces: ['{"ci', 'ty": "Ro', 'me"}'] },
        ],
        usage: { prompt_tokens: 11, completion_tokens: 9, total_tokens: 20 },
        pieces: 4,
      }),
      content: 'Looking it up.',
      calls: [{ id: 'call_p', name: 'get_weather', arguments: '{"city":"Paris","days":3}' }, { id: 'call_r', name: 'get_weather', arguments: '{"city": "Rome"}' }],
      finish: 'tool_calls',
    },
    {
      name: 'a piece larger than one relay read',
      chunks: () => C.chunks({ content: ['Start. ', long, 'End.'], usage: null }),
      content: `Start. ${long}End.`,
      calls: [],
      finish: 'stop',
    },
  ];

  for (const s of streams) {
    for (const mode of ['stream chunks', 'stream helper']) {
      test(`the SDK sees exactly the backend's chunks: ${s.name} (${mode})`, async () => {
        const scripted = s.chunks();
        fake.reply(C.stream(scripted));
        const params = { ...ask, stream_options: { include_usage: true } };
        const got = [];
        if (mode === 'stream helper') {
          const st = client.chat.completions.stream(params);
          st.on('chunk', (k) => got.push(plain(k)));
          const final = await st.finalChatCompletion();
          const m = final.choices[0].message;
          assert.equal(m.content, s.content);
          assert.deepEqual((m.tool_calls ?? []).map((c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments })), s.calls);
          assert.equal(final.choices[0].finish_reason, s.finish);
        } else {
          const st = await client.chat.completions.create({ ...params, stream: true });
          for await (const k of st) got.push(plain(k));
        }
        assert.deepEqual(got, scripted);
        const rec = fake.requests.at(-1);
        assert.deepEqual(rec.body.stream_options, { include_usage: true }, 'stream_options reach the backend unchanged');
        assert.equal(rec.body.stream, true);
        checkForwarded(rec, { stream: true });
      });
    }
  }

  test('a backend stream that ends early, cleanly, just ends after the chunks it sent', async () => {
    const scripted = C.chunks({ content: 'This answer never ends properly.' });
    fake.reply(C.stream(scripted, { cutAfter: 3 }));
    const st = await client.chat.completions.create({ ...ask, stream: true });
    const got = [];
    for await (const k of st) got.push(plain(k));
    assert.deepEqual(got, scripted.slice(0, 3));
  });

  test('a backend stream that breaks off mid-body reaches the SDK as an error after the chunks it sent', async () => {
    const scripted = C.chunks({ content: 'This answer never ends properly.' });
    const frames = scripted.map((k) => `data: ${JSON.stringify(k)}\n\n`);
    // Cut between chunks, the SDK reads the relay's error line. Cut inside a chunk, the blank
    // line before that error hands the SDK the broken half first, which it cannot parse: an
    // error all the same.
    const cases = [
      { name: 'after whole chunks', frames: frames.slice(0, 3), errorLine: true },
      { name: 'inside a chunk', frames: [...frames.slice(0, 3), frames[3].slice(0, 25)], errorLine: false },
    ];
    // The wire recorder's copy of the body would fail on its own at the cut, and the logger
    // would print the half chunk the SDK could not parse.
    const bare = newClient({ fetch: (url, init) => fetch(url, init), logLevel: 'off' });
    for (const c of cases) {
      fake.reply(sseReply(c.frames, { abort: true }));
      const st = await bare.chat.completions.create({ ...ask, stream: true });
      const got = [];
      const err = await failure((async () => {
        for await (const k of st) got.push(plain(k));
      })());
      if (c.errorLine) {
        assert.ok(err instanceof OpenAI.APIError, `${c.name}: got ${err?.constructor?.name} ${err?.message}`);
        assert.equal(err.type, 'server_error', c.name);
        assert.equal(err.code, 'upstream_error', c.name);
        assert.equal(err.error.message, "the backend's stream ended before it was complete", c.name);
      } else {
        assert.ok(err instanceof Error, `${c.name}: got ${err}`);
      }
      assert.deepEqual(got, scripted.slice(0, 3), c.name);

      // Beneath the SDK, the reply itself ends cut off, with no "[DONE]".
      fake.reply(sseReply(c.frames, { abort: true }));
      const res = await fetch(`${engine.url}/v1/chat/completions`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: `Bearer ${engine.token}` },
        body: JSON.stringify({ ...ask, stream: true }),
      });
      assert.equal(res.status, 200, c.name);
      await assert.rejects(res.text(), /terminated/, `${c.name}: the body must end in a broken transfer`);
    }
  });

  test('a JSON error body with an "error" member is relayed unchanged', async () => {
    const cases = [
      { name: '400 with extra members', status: 400, body: { error: { message: 'bad temperature', type: 'invalid_request_error', param: 'temperature', code: 'invalid_value', extra_hint: 'x' }, request_id: 'r1' }, cls: OpenAI.BadRequestError },
      { name: '404 unknown model', status: 404, body: { error: { message: 'The model up-model does not exist', type: 'invalid_request_error', param: null, code: 'model_not_found' } }, cls: OpenAI.NotFoundError },
      { name: '422 with a string error', status: 422, body: { error: 'unprocessable' }, cls: OpenAI.UnprocessableEntityError },
      // The relay does not look inside: a llama.cpp overflow keeps the backend's own code.
      { name: 'llama.cpp overflow', status: C.overflows.llamaCpp.status, body: C.overflows.llamaCpp.body, cls: OpenAI.BadRequestError },
      { name: '500 whose text holds an address', status: 500, body: { error: { message: 'crashed at http://10.1.2.3:8000/v1', type: 'server_error', code: null } }, cls: OpenAI.InternalServerError },
    ];
    for (const c of cases) {
      fake.reply(C.json(c.body, { status: c.status }));
      const err = await failure(client.chat.completions.create(ask));
      assert.ok(err instanceof c.cls, `${c.name}: got ${err?.constructor?.name} ${err?.message}`);
      assert.equal(err.status, c.status, c.name);
      assert.deepEqual(plain(err.error), c.body.error, c.name);
      assert.equal(await wire.at(-1).text, JSON.stringify(c.body), `${c.name}: the same bytes`);
    }
  });

  test('a 401 or 403 of the backend is translated, never relayed', async () => {
    for (const status of [401, 403]) {
      const secret = 'Incorrect API key provided: sk-chat-pass-backend-key';
      fake.reply(C.error(status, secret, { type: 'invalid_request_error', code: 'invalid_api_key' }));
      const err = await failure(client.chat.completions.create(ask));
      assert.ok(err instanceof OpenAI.InternalServerError, `${status}: got ${err?.constructor?.name}`);
      assert.equal(err.status, 502, String(status));
      assert.equal(err.type, 'server_error');
      assert.equal(err.code, 'upstream_auth_error');
      assert.equal(err.error.message, "backend rejected the proxy's credentials");
      assert.ok(!(await wire.at(-1).text).includes('sk-chat'), 'the backend text does not reach the client');
    }
  });

  test("the backend's Retry-After reaches the SDK's retry logic", async () => {
    const success = C.completion({ content: 'Second time lucky.' });
    const cases = [
      { name: '429 with an error body', first: C.error(429, 'slow down', { type: 'rate_limit_error', code: 'rate_limit_exceeded', headers: { 'retry-after': '1' } }), status: 429 },
      { name: '503 with an HTML body', first: rawReply(503, '<html><body>Service Unavailable</body></html>', { 'content-type': 'text/html', 'retry-after': '1' }), status: 503 },
    ];
    for (const c of cases) {
      // Without retries the header shows on the error the SDK raises.
      fake.reply(c.first);
      const err = await failure(client.chat.completions.create(ask));
      assert.equal(err.status, c.status, c.name);
      assert.equal(err.headers.get('retry-after'), '1', c.name);

      // With one retry the SDK waits what the header says and asks again. The SDK's own backoff
      // for a first retry is at most 500 ms, so a wait of 1000 ms can only come from the header.
      fake.reply(c.first, C.json(success));
      const seen = fake.requests.length;
      const waits = [];
      const realSetTimeout = globalThis.setTimeout;
      globalThis.setTimeout = (fn, ms, ...rest) => {
        waits.push(ms);
        return realSetTimeout(fn, ms, ...rest);
      };
      let got;
      try {
        got = await newClient({ maxRetries: 1 }).chat.completions.create(ask);
      } finally {
        globalThis.setTimeout = realSetTimeout;
      }
      assert.deepEqual(plain(got), success, c.name);
      assert.equal(fake.requests.length - seen, 2, `${c.name}: one retry`);
      assert.ok(waits.includes(1000), `${c.name}: the SDK slept ${JSON.stringify(waits)}`);
    }
  });

  test('a context-window overflow reaches the SDK as 400 context_length_exceeded', async () => {
    const cases = [
      { name: 'vLLM', reply: C.overflowReply('vllm'), message: C.overflows.vllm.body.message },
      { name: 'SGLang', reply: C.overflowReply('sglang'), message: C.overflows.sglang.body.message },
      { name: 'plain text', reply: rawReply(400, 'Error: context length exceeded (9000 > 8192)'), message: 'Error: context length exceeded (9000 > 8192)' },
      { name: '413 naming the context window', reply: rawReply(413, 'request exceeds the context window'), message: 'request exceeds the context window' },
    ];
    for (const c of cases) {
      for (const stream of [false, true]) {
        const label = `${c.name}${stream ? ' (stream)' : ''}`;
        fake.reply(c.reply);
        const err = await failure(stream ? client.chat.completions.stream(ask).finalChatCompletion() : client.chat.completions.create(ask));
        assert.ok(err instanceof OpenAI.BadRequestError, `${label}: got ${err?.constructor?.name} ${err?.message}`);
        assert.equal(err.status, 400, label);
        assert.equal(err.type, 'invalid_request_error', label);
        assert.equal(err.code, 'context_length_exceeded', label);
        assert.equal(err.error.message, c.message, label);
      }
    }
    // An error body that is no overflow keeps the backend's status with our own envelope.
    fake.reply(rawReply(418, "I'm a teapot"));
    const err = await failure(client.chat.completions.create(ask));
    assert.equal(err.status, 418);
    assert.equal(err.code, null);
    assert.equal(err.error.message, "I'm a teapot");
  });
});
