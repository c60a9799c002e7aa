// The official openai SDK through `mirefold serve` to a chat-completions backend on the Responses
// route: responses.create and responses.stream() must read every backend answer as the Responses
// object it means (the stream's accumulator finishing without a throw, sequence numbers without
// gaps), and failures must reach the SDK as the error class, status and code a Responses client
// expects.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';
import * as C from './lib/fake-chat.js';
import { chatBackend, startEngine } from './lib/engine.js';
import { presentedKey } from './lib/shapes.js';

const tools = [
  {
    type: 'function',
    name: 'get_weather',
    description: 'Weather for a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
    strict: false,
  },
  { type: 'custom', name: 'apply_patch', description: 'Apply a patch to files' },
];
const ask = { model: 'main-model', input: 'Weather in Paris?', tools };
const patch = '*** Begin Patch\n*** Add File: a.txt\n+hello\n*** End Patch\n';
const cityFormat = {
  format: {
    type: 'json_schema',
    name: 'city',
    schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'], additionalProperties: false },
    strict: true,
  },
};

async function failure(promise) {
  return promise.then(
    (v) => assert.fail(`expected an error, got ${JSON.stringify(v)}`),
    (e) => e,
  );
}

// Runs responses.stream() to its end and gives the final response and every event.
async function streamed(client, params) {
  const stream = client.responses.stream(params);
  const events = [];
  stream.on('event', (e) => events.push(e));
  const final = await stream.finalResponse();
  return { final, events };
}

function assertSequence(events) {
  assert.deepEqual(
    events.map((e) => e.sequence_number),
    events.map((_, i) => i),
    'sequence numbers run from 0 without gaps',
  );
  assert.equal(events[0].type, 'response.created');
  assert.equal(events[1].type, 'response.in_progress');
}

// The members a client reads of an output item, without the generated ids.
function shapeOf(item) {
  switch (item.type) {
    case 'message':
      return { type: 'message', role: item.role, status: item.status, text: item.content.map((c) => c.text).join('') };
    case 'reasoning':
      return { type: 'reasoning', summary: item.summary.map((s) => s.text), content: item.content.map((c) => c.text) };
    case 'function_call':
      return { type: 'function_call', call_id: item.call_id, name: item.name, arguments: JSON.parse(item.arguments), status: item.status };
    case 'custom_tool_call':
      return { type: 'custom_tool_call', call_id: item.call_id, name: item.name, input: item.input };
    case 'web_search_call':
      return { type: 'web_search_call', status: item.status, query: item.action?.query };
    default:
      return { type: item.type };
  }
}

describe('Responses through mirefold to a chat-completions backend', { timeout: 120000 }, () => {
  let fake;
  let engine;
  let client;
  const backendKey = 'sk-chat-backend-key';
  before(async () => {
    fake = await C.startChatFake();
    engine = await startEngine({
      backends: [chatBackend(fake, 'chat', backendKey)],
      models: [{ id: 'main-model', backend: 'chat', upstream: 'up-model', contextWindow: 200000 }],
      roles: { main: 'main-model' },
    });
    client = new OpenAI({ baseURL: `${engine.url}/v1`, apiKey: engine.token, maxRetries: 0, timeout: 30000 });
  });
  after(async () => {
    await engine?.stop();
    await fake?.close();
    assert.deepEqual(fake?.unexpected ?? [], [], 'the backend got requests nobody scripted');
  });

  // Each case is one backend answer and the output it must become; each runs as
  // responses.create, as responses.stream() over a backend stream, and as responses.stream()
  // over a backend that answered with one JSON body.
  const cases = [
    {
      name: 'text',
      desc: { content: ['Hello ', 'from ', 'Paris.'] },
      output: [{ type: 'message', role: 'assistant', status: 'completed', text: 'Hello from Paris.' }],
      text: 'Hello from Paris.',
    },
    {
      name: 'reasoning and text',
      desc: { reasoning: ['Let me ', 'think.'], content: ['Sunny.'] },
      output: [
        { type: 'reasoning', summary: ['**Thinking**\n\nLet me think.'], content: ['Let me think.'] },
        { type: 'message', role: 'assistant', status: 'completed', text: 'Sunny.' },
      ],
      text: 'Sunny.',
    },
    {
      name: 'function calls whose arguments arrive in pieces',
      desc: {
        content: ['Checking.'],
        toolCalls: [
          { id: 'call_w1', name: 'get_weather', arguments: { city: 'Paris' } },
          { id: 'call_w2', name: 'get_weather', arguments: { city: 'Lyon' } },
        ],
      },
      output: [
        { type: 'message', role: 'assistant', status: 'completed', text: 'Checking.' },
        { type: 'function_call', call_id: 'call_w1', name: 'get_weather', arguments: { city: 'Paris' }, status: 'completed' },
        { type: 'function_call', call_id: 'call_w2', name: 'get_weather', arguments: { city: 'Lyon' }, status: 'completed' },
      ],
      text: 'Checking.',
    },
    {
      name: 'a custom tool call',
      desc: { content: [], toolCalls: [{ id: 'call_p1', name: 'apply_patch', arguments: { input: patch } }] },
      output: [{ type: 'custom_tool_call', call_id: 'call_p1', name: 'apply_patch', input: patch }],
      text: '',
    },
    {
      name: 'JSON output wrapped in a code fence',
      params: { text: cityFormat },
      desc: { content: ['```json\n{"city": ', '"Paris"}\n```'] },
      output: [{ type: 'message', role: 'assistant', status: 'completed', text: '{"city": "Paris"}' }],
      text: '{"city": "Paris"}',
      parsed: { city: 'Paris' },
    },
  ];

  for (const c of cases) {
    for (const mode of ['create', 'stream', 'stream of a JSON reply']) {
      test(`${c.name} (${mode})`, async () => {
        const seen = fake.requests.length;
        fake.reply(mode === 'stream of a JSON reply' ? C.json(C.completionOf(c.desc)) : C.answer(c.desc));
        const params = { ...ask, ...(c.params ?? {}) };
        let got;
        if (mode === 'create') {
          got = await client.responses.create(params);
        } else {
          const { final, events } = await streamed(client, params);
          assertSequence(events);
          const last = events.at(-1);
          assert.equal(last.type, 'response.completed');
          assert.equal(last.response.id, final.id);
          assert.equal(events[0].response.id, final.id, 'one response id from start to end');
          got = final;
        }
        assert.match(got.id, /^resp_[A-Za-z0-9]{24}$/);
        assert.equal(got.status, 'completed');
        assert.equal(got.model, 'main-model');
        assert.deepEqual(got.output.map(shapeOf), c.output);
        assert.equal(got.output_text, c.text);
        assert.deepEqual(got.usage, {
          input_tokens: 20,
          input_tokens_details: { cached_tokens: 0 },
          output_tokens: 6,
          output_tokens_details: { reasoning_tokens: 0 },
          total_tokens: 26,
        });
        if (c.parsed) assert.deepEqual(JSON.parse(got.output_text), c.parsed);

        assert.equal(fake.requests.length, seen + 1);
        const rec = fake.requests.at(-1);
        assert.equal(rec.body.model, 'up-model');
        assert.equal(rec.body.stream, mode !== 'create');
        assert.equal(presentedKey(rec.headers), backendKey);
        assert.deepEqual(rec.body.tools.map((t) => t.function.name), ['get_weather', 'apply_patch']);
        if (c.params?.text) assert.equal(rec.body.response_format.type, 'json_schema');
      });
    }
  }

  // The backend's output limit: the response is incomplete, not an error, and only the item the
  // model was writing says so; the SDK reads every mode to its end.
  const cutCases = [
    {
      name: 'text',
      desc: { content: ['Once upon ', 'a time'], finish: 'length' },
      output: [{ type: 'message', status: 'incomplete', text: 'Once upon a time' }],
      text: 'Once upon a time',
    },
    {
      name: 'reasoning',
      desc: { reasoning: ['Let me ', 'thi'], content: [], finish: 'length' },
      output: [{ type: 'reasoning', status: 'incomplete', content: ['Let me thi'] }],
      text: '',
    },
    {
      name: 'the last function call, its arguments cut-off JSON',
      desc: {
        content: ['Checking.'],
        toolCalls: [
          { id: 'call_w1', name: 'get_weather', arguments: { city: 'Paris' } },
          { id: 'call_w2', name: 'get_weather', arguments: '{"city": "Ly' },
        ],
        finish: 'length',
      },
      output: [
        { type: 'message', status: 'completed', text: 'Checking.' },
        { type: 'function_call', status: 'completed', call_id: 'call_w1', arguments: '{"city":"Paris"}' },
        { type: 'function_call', status: 'incomplete', call_id: 'call_w2', arguments: '{"city": "Ly' },
      ],
      text: 'Checking.',
    },
  ];
  const cutShape = (item) => {
    switch (item.type) {
      case 'message':
        return { type: item.type, status: item.status, text: item.content.map((c) => c.text).join('') };
      case 'reasoning':
        return { type: item.type, status: item.status, content: item.content.map((c) => c.text) };
      default:
        return { type: item.type, status: item.status, call_id: item.call_id, arguments: item.arguments };
    }
  };
  for (const c of cutCases) {
    for (const mode of ['create', 'stream', 'stream of a JSON reply']) {
      test(`an answer cut by the length limit in ${c.name} is incomplete, not an error (${mode})`, async () => {
        fake.reply(mode === 'stream of a JSON reply' ? C.json(C.completionOf(c.desc)) : C.answer(c.desc));
        let got;
        if (mode === 'create') {
          got = await client.responses.create(ask);
        } else {
          const { final, events } = await streamed(client, ask);
          assertSequence(events);
          assert.equal(events.at(-1).type, 'response.incomplete');
          assert.ok(!events.some((e) => e.type === 'response.completed' || e.type === 'response.failed'));
          // Each item's done event already says what the final response says of it.
          const done = events.filter((e) => e.type === 'response.output_item.done');
          assert.deepEqual(
            done.sort((a, b) => a.output_index - b.output_index).map((e) => cutShape(e.item)),
            c.output,
          );
          got = final;
        }
        assert.equal(got.status, 'incomplete');
        assert.deepEqual(got.incomplete_details, { reason: 'max_output_tokens' });
        assert.deepEqual(got.output.map(cutShape), c.output);
        assert.equal(got.output_text, c.text);
      });
    }
  }

  test('a backend stream that stops early ends in response.failed, and the accumulator still finishes', async () => {
    const partial = C.chunks({ content: 'This answer never ends', toolCalls: [{ id: 'call_x', name: 'get_weather', arguments: { city: 'Rome' } }] });
    const cases = [
      { name: 'connection broken mid-stream', reply: C.stream(partial, { cutAfter: 4, abort: true }), code: 'stream_truncated' },
      { name: '[DONE] without a finish reason', reply: C.stream(partial.slice(0, 5)), code: 'stream_truncated' },
      { name: 'an error chunk', reply: C.streamError('out of memory', { after: partial.slice(0, 2) }), code: 'upstream_error' },
      { name: 'an overflow reported inside the stream', reply: C.streamError(C.overflows.vllmInputOnly.body.error.message, { after: partial.slice(0, 2), code: 400 }), code: 'context_length_exceeded' },
    ];
    for (const c of cases) {
      fake.reply(c.reply);
      const { final, events } = await streamed(client, ask);
      assertSequence(events);
      assert.equal(events.at(-1).type, 'response.failed', c.name);
      assert.equal(final.status, 'failed', c.name);
      assert.equal(final.error.code, c.code, c.name);
      assert.ok(!events.some((e) => e.type === 'response.completed'), c.name);
    }
  });

  test('the hosted web-search tool is run by the engine (unavailable here) and shown as web_search_call items', async () => {
    const seen = fake.requests.length;
    fake.reply(
      C.answer({ content: ['Let me look.'], toolCalls: [{ id: 'call_s1', name: 'web_search', arguments: { query: 'paris weather' } }] }),
      C.answer({ content: ['I could not search.'] }),
    );
    const params = { model: 'main-model', input: 'Weather in Paris today?', tools: [{ type: 'web_search' }] };
    const { final, events } = await streamed(client, params);
    assertSequence(events);
    assert.equal(final.status, 'completed');
    assert.deepEqual(final.output.map(shapeOf), [
      { type: 'message', role: 'assistant', status: 'completed', text: 'Let me look.' },
      { type: 'web_search_call', status: 'failed', query: 'paris weather' },
      { type: 'message', role: 'assistant', status: 'completed', text: 'I could not search.' },
    ]);
    assert.equal(final.output_text, 'Let me look.I could not search.');
    assert.equal(final.usage.input_tokens, 40);
    assert.equal(fake.requests.length, seen + 2);
    const [first, second] = fake.requests.slice(seen);
    assert.deepEqual(first.body.tools.map((t) => t.function.name), ['web_search']);
    const toolMsg = second.body.messages.at(-1);
    assert.equal(toolMsg.role, 'tool');
    assert.equal(toolMsg.tool_call_id, 'call_s1');
    assert.match(toolMsg.content, /Web search is unavailable/);
  });

  test('refusals and backend failures reach the SDK as the matching APIError', async () => {
    const cases = [
      { name: 'store', params: { store: true }, cls: OpenAI.BadRequestError, status: 400, code: 'store_not_supported' },
      { name: 'previous_response_id', params: { previous_response_id: 'resp_123' }, cls: OpenAI.BadRequestError, status: 400, code: 'previous_response_id_not_supported' },
      { name: 'no input', params: { input: [] }, cls: OpenAI.BadRequestError, status: 400, code: 'invalid_prompt' },
      ...Object.keys(C.overflows).map((name) => ({ name: `overflow (${name})`, reply: C.overflowReply(name), cls: OpenAI.BadRequestError, status: 400, code: 'context_length_exceeded' })),
      { name: '429', reply: C.error(429, 'slow down', { headers: { 'retry-after': '7' } }), cls: OpenAI.RateLimitError, status: 429, code: 'rate_limit_exceeded' },
      { name: '401', reply: C.error(401, 'bad key'), cls: OpenAI.InternalServerError, status: 502, code: 'upstream_auth_error' },
      { name: 'no choices', reply: C.json({ choices: [] }), cls: OpenAI.InternalServerError, status: 502, code: 'invalid_upstream_response' },
    ];
    for (const c of cases) {
      for (const mode of ['create', 'stream']) {
        const seen = fake.requests.length;
        if (c.reply) fake.reply(c.reply);
        const params = { ...ask, ...(c.params ?? {}) };
        const err = await failure(mode === 'create' ? client.responses.create(params) : streamed(client, params));
        assert.ok(err instanceof c.cls, `${c.name} ${mode}: got ${err?.constructor?.name} ${err?.message}`);
        assert.equal(err.status, c.status, `${c.name} ${mode}`);
        assert.equal(err.code, c.code, `${c.name} ${mode}`);
        assert.equal(fake.requests.length, seen + (c.reply ? 1 : 0), `${c.name} ${mode}`);
      }
    }
  });
});
