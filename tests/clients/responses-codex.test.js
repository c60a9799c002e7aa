// The real `codex exec`, wired to `mirefold serve` with a chat-completions backend behind the
// engine: it must get the backend's answer, run the shell and apply_patch tools the backend asks
// for and send their results back, carry reasoning across requests, and understand a
// context-window overflow.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as C from './lib/fake-chat.js';
import { runCodex, sandboxDirs } from './lib/clis.js';
import { chatBackend, startEngine } from './lib/engine.js';

// A model name Codex knows: with it Codex offers its apply_patch tool and asks for reasoning.
// The engine has no model of that id and serves it with the main model.
const knownModel = 'gpt-5.5';

function said(r) {
  return r.events.filter((e) => e.type === 'item.completed' && e.item?.type === 'agent_message').map((e) => e.item.text);
}

function explain(r) {
  return `exit ${r.code}${r.timedOut ? ' (timed out)' : ''}\nstderr: ${r.stderr.slice(-3000)}\nevents: ${JSON.stringify(r.events).slice(-4000)}`;
}

describe('codex exec through mirefold', { timeout: 300000 }, () => {
  let chat;
  let engine;
  before(async () => {
    chat = await C.startChatFake();
    engine = await startEngine({
      backends: [chatBackend(chat)],
      models: [{ id: 'main-model', backend: 'chat', upstream: 'up-model', contextWindow: 200000 }],
      roles: { main: 'main-model' },
    });
  });
  after(async () => {
    await engine?.stop();
    await chat?.close();
    assert.deepEqual(chat?.unexpected.map((r) => r.body?.messages?.at(-1)) ?? [], [], 'the backend got requests nobody scripted');
  });

  const codex = (opts) => runCodex({ baseURL: `${engine.url}/v1`, token: engine.token, ...opts });

  test('answers a plain prompt with the text the backend streamed', async () => {
    const seen = chat.requests.length;
    chat.reply(C.answer({ content: ['Hello from ', 'the chat ', 'backend.'] }));
    const r = await codex({ prompt: 'Say hello.' });
    r.dirs.cleanup();
    assert.equal(r.code, 0, explain(r));
    assert.deepEqual(said(r), ['Hello from the chat backend.']);
    const done = r.events.find((e) => e.type === 'turn.completed');
    assert.ok(done, explain(r));
    assert.equal(done.usage.input_tokens, 20);
    assert.equal(done.usage.output_tokens, 6);

    assert.equal(chat.requests.length, seen + 1);
    const body = chat.requests.at(-1).body;
    assert.equal(body.model, 'up-model');
    assert.equal(body.stream, true);
    assert.equal(body.messages[0].role, 'system');
    assert.ok(body.messages.some((m) => m.role === 'user' && JSON.stringify(m.content).includes('Say hello.')));
    // Codex's hosted web-search tool is offered as the engine's own function.
    const names = body.tools.map((t) => t.function.name);
    assert.ok(names.includes('exec_command'), names.join(', '));
    assert.ok(names.includes('web_search'), names.join(', '));
    for (const k of ['store', 'include', 'prompt_cache_key', 'client_metadata', 'input', 'instructions']) {
      assert.ok(!(k in body), `${k} is not sent to a chat-completions backend`);
    }
  });

  // The backend asks for one tool call (reasoning in front when given); Codex runs it and sends
  // the result back. Returns the second request's messages and the run.
  async function roundTrip({ call, reasoning, model, files = {}, final = 'All done.' }) {
    const dirs = sandboxDirs('codex');
    const seen = chat.requests.length;
    chat.reply(
      C.answer({ reasoning: reasoning ? [reasoning.slice(0, 10), reasoning.slice(10)] : [], content: [], toolCalls: [call] }),
      C.answer({ content: [final] }),
    );
    const r = await codex({ prompt: 'Do the task.', model, files, dirs, args: ['--sandbox', 'workspace-write'] });
    try {
      assert.equal(r.code, 0, explain(r));
      assert.deepEqual(said(r).at(-1), final, explain(r));
      assert.equal(chat.requests.length, seen + 2, explain(r));
      return { messages: chat.requests.at(-1).body.messages, first: chat.requests.at(-2).body, r, dirs };
    } catch (e) {
      dirs.cleanup();
      throw e;
    }
  }

  test('runs the shell command the backend asks for and sends its output back', async () => {
    const { messages, dirs } = await roundTrip({
      call: { id: 'call_sh_1', name: 'exec_command', arguments: { cmd: 'cat note.txt' } },
      files: { 'note.txt': 'marker-7f3a through mirefold\n' },
    });
    dirs.cleanup();
    const assistant = messages.findLast((m) => m.role === 'assistant');
    assert.deepEqual(assistant.tool_calls.map((t) => [t.id, t.function.name]), [['call_sh_1', 'exec_command']]);
    assert.deepEqual(JSON.parse(assistant.tool_calls[0].function.arguments), { cmd: 'cat note.txt' });
    const result = messages.find((m) => m.role === 'tool');
    assert.equal(result?.tool_call_id, 'call_sh_1');
    assert.match(JSON.stringify(result.content), /marker-7f3a through mirefold/);
  });

  test('applies the patch of an apply_patch call to the file on disk', async () => {
    const patch = [
      '*** Begin Patch',
      '*** Update File: greeting.txt',
      '@@',
      '-hello',
      '+hello through mirefold',
      '*** Add File: docs/new.txt',
      '+a new file',
      '*** End Patch',
      '',
    ].join('\n');
    const { messages, first, dirs } = await roundTrip({
      model: knownModel,
      call: { id: 'call_patch_1', name: 'apply_patch', arguments: { input: patch } },
      files: { 'greeting.txt': 'hello\n' },
    });
    try {
      assert.equal(fs.readFileSync(path.join(dirs.work, 'greeting.txt'), 'utf8'), 'hello through mirefold\n');
      assert.equal(fs.readFileSync(path.join(dirs.work, 'docs/new.txt'), 'utf8'), 'a new file\n');
    } finally {
      dirs.cleanup();
    }
    // The custom tool is offered as a function taking its input, and its call comes back as one.
    const offered = first.tools.find((t) => t.function.name === 'apply_patch');
    assert.ok(offered, 'apply_patch is offered');
    assert.deepEqual(offered.function.parameters.required, ['input']);
    assert.equal(first.reasoning_effort, 'medium');
    const assistant = messages.findLast((m) => m.role === 'assistant');
    assert.equal(assistant.tool_calls[0].id, 'call_patch_1');
    assert.equal(JSON.parse(assistant.tool_calls[0].function.arguments).input, patch);
    const result = messages.find((m) => m.role === 'tool');
    assert.equal(result?.tool_call_id, 'call_patch_1');
  });

  test("a reasoning backend's reasoning comes back to it in the next request", async () => {
    const reasoning = 'I should read the note before answering.';
    const { messages, dirs } = await roundTrip({
      model: knownModel,
      reasoning,
      call: { id: 'call_sh_2', name: 'exec_command', arguments: { cmd: 'cat note.txt' } },
      files: { 'note.txt': 'note\n' },
    });
    dirs.cleanup();
    const assistant = messages.findLast((m) => m.role === 'assistant' && m.tool_calls);
    assert.equal(assistant.tool_calls[0].id, 'call_sh_2');
    assert.equal(assistant.reasoning_content, reasoning);
    assert.equal(assistant.reasoning, reasoning);
  });

  // The backend's output limit: the engine answers response.incomplete with the item the model
  // was writing marked incomplete. Codex must read it to its end: show what was written, report
  // the turn as cut short, not run a call whose arguments were cut off, and not ask again.
  test('an answer cut by the output limit ends the turn as incomplete without running the cut call', async () => {
    const cases = [
      { name: 'text', desc: { content: ['Once upon ', 'a time'], finish: 'length' }, said: 'Once upon a time' },
      {
        name: 'a shell call with cut-off arguments',
        desc: { content: ['Running.'], toolCalls: [{ id: 'call_cut_1', name: 'exec_command', arguments: '{"cmd": "touch cut-ran' }], finish: 'length' },
        said: 'Running.',
      },
    ];
    for (const c of cases) {
      const dirs = sandboxDirs('codex');
      const seen = chat.requests.length;
      chat.reply(C.answer(c.desc));
      const r = await codex({ prompt: 'Tell a story.', dirs, args: ['--sandbox', 'workspace-write'] });
      try {
        assert.ok(!r.timedOut && r.signal === null, `${c.name}: ${explain(r)}`);
        assert.equal(r.code, 1, `${c.name}: ${explain(r)}`);
        assert.deepEqual(said(r), [c.said], `${c.name}: ${explain(r)}`);
        const failed = r.events.find((e) => e.type === 'turn.failed');
        assert.match(failed?.error?.message ?? '', /max_output_tokens/, `${c.name}: ${explain(r)}`);
        assert.ok(!r.events.some((e) => e.item?.type === 'command_execution'), `${c.name}: ${explain(r)}`);
        assert.ok(!fs.existsSync(path.join(dirs.work, 'cut-ran')), `${c.name}: the cut call did not run`);
        assert.equal(chat.requests.length, seen + 1, `${c.name}: no retry`);
      } finally {
        dirs.cleanup();
      }
    }
  });

  test('a context-window overflow reaches Codex as context_length_exceeded', async () => {
    const partial = C.chunks({ content: 'Summarising' }).slice(0, 2);
    const cases = [
      ...['llamaCpp', 'sglang', 'vllmInputOnly'].map((name) => ({ name, reply: C.overflowReply(name) })),
      { name: 'inside the stream', reply: C.streamError(C.overflows.vllmInputOnly.body.error.message, { after: partial, code: 400 }) },
    ];
    for (const c of cases) {
      const seen = chat.requests.length;
      chat.reply(c.reply);
      const r = await codex({ prompt: 'Summarise everything.' });
      r.dirs.cleanup();
      assert.notEqual(r.code, 0, `${c.name}: ${explain(r)}`);
      const failed = r.events.find((e) => e.type === 'turn.failed');
      // Codex's own sentence for the code context_length_exceeded, not the backend's wording.
      assert.match(failed?.error?.message ?? '', /ran out of room in the model's context window/, `${c.name}: ${explain(r)}`);
      assert.equal(chat.requests.length, seen + 1, `${c.name}: no retry`);
    }
  });
});
