import { describe, expect, it } from 'vitest';
import { parseRoute } from '../../src/lib/route';
import {
  installButtons,
  installHeading,
  installLog,
  updateButtons,
  updateHeading,
  updateSteps,
  endedNoteLevel,
} from '../../src/lib/windows';
import type { JobView, UpdateState } from '../../src/lib/types';

describe('routing by the window address', () => {
  it.each([
    ['', 'settings', 'claude'],
    ['#/', 'settings', 'claude'],
    ['#/launch/claude', 'launch', 'claude'],
    ['#/launch/codex', 'launch', 'codex'],
    ['#launch/codex', 'launch', 'codex'],
    ['#/launch/Codex', 'launch', 'claude'],
    ['#/launch/', 'launch', 'claude'],
    ['#/install/codex', 'install', 'codex'],
    ['#/update', 'update', 'claude'],
    ['#/settings', 'settings', 'claude'],
    ['#/other/codex', 'settings', 'codex'],
  ])('%s', (hash, screen, tool) => {
    expect(parseRoute(hash)).toEqual({ screen, tool });
  });
});

const jobView = (j: Partial<JobView>): JobView => ({
  tool: 'codex', name: 'Codex', verb: 'install', lines: [], running: false, done: false, ok: false, message: '', tail: null,
  version: '', ...j,
});

describe('the install window', () => {
  it.each([
    { name: 'installing', j: jobView({ running: true }), heading: 'Installing Codex…', buttons: 'cancel' },
    { name: 'updating', j: jobView({ verb: 'update', running: true }), heading: 'Updating Codex…', buttons: 'cancel' },
    { name: 'idle', j: jobView({ verb: '' }), heading: 'Installing Codex…', buttons: 'close' },
    { name: 'succeeded', j: jobView({ done: true, ok: true, message: 'Codex 0.5.0 is installed.' }), heading: 'Codex 0.5.0 is installed.', buttons: 'success' },
    { name: 'failed', j: jobView({ verb: 'update', done: true, message: 'npm failed.' }), heading: "Couldn't update Codex", buttons: 'close' },
  ])('$name', ({ j, heading, buttons }) => {
    expect(installHeading(j)).toBe(heading);
    expect(installButtons(j)).toBe(buttons);
  });

  it('shows the last 200 lines, or one blank without any', () => {
    const lines = Array.from({ length: 400 }, (_, i) => `line ${i}`);
    const shown = installLog(jobView({ lines })).split('\n');
    expect(shown).toHaveLength(200);
    expect(shown[0]).toBe('line 200');
    expect(shown[199]).toBe('line 399');
    expect(installLog(jobView({ lines: null }))).toBe(' ');
  });
});

const upd = (job: Partial<UpdateState['job']>, s: Partial<UpdateState> = {}): UpdateState => ({
  current: '0.2.1', disabled: '', checking: false, checkedAt: '', error: '', latest: '0.3.0', notes: '', available: false,
  restartNeeded: false,
  job: { version: '0.3.0', phase: '', running: false, cancellable: false, received: 0, total: 0, message: '', detail: '', ...job },
  ...s,
});

describe('the update window', () => {
  it.each([
    { name: 'no job yet', s: upd({ version: '' }), heading: 'Update mirefold', buttons: 'close' },
    { name: 'downloading', s: upd({ phase: 'download', running: true, cancellable: true }), heading: 'Updating mirefold to 0.3.0…', buttons: 'cancel' },
    { name: 'verifying', s: upd({ phase: 'verify', running: true }), heading: 'Updating mirefold to 0.3.0…', buttons: 'cancel' },
    { name: 'installing', s: upd({ phase: 'install', running: true }), heading: 'Updating mirefold to 0.3.0…', buttons: 'cancel' },
    { name: 'restart while running', s: upd({ phase: 'restart', running: true }), heading: 'Updating mirefold to 0.3.0…', buttons: 'cancel' },
    { name: 'waiting for the restart', s: upd({ phase: 'restart' }), heading: 'Restarting mirefold…', buttons: 'none' },
    { name: 'cancelled, update still there', s: upd({ phase: 'cancelled' }, { available: true }), heading: 'Update cancelled', buttons: 'retry', level: 'idle' },
    { name: 'cancelled, nothing available', s: upd({ phase: 'cancelled' }), heading: 'Update cancelled', buttons: 'close', level: 'idle' },
    { name: 'failed', s: upd({ phase: 'failed' }, { available: true }), heading: "Couldn't update mirefold", buttons: 'retry', level: 'error' },
    { name: 'failed but installed', s: upd({ phase: 'failed' }, { restartNeeded: true }), heading: 'mirefold 0.3.0 is installed', buttons: 'quit', level: 'warn' },
  ])('$name', ({ s, heading, buttons, level }) => {
    expect(updateHeading(s)).toBe(heading);
    expect(updateButtons(s)).toBe(buttons);
    if (level) expect(endedNoteLevel(s)).toBe(level);
  });

  it.each([
    { phase: 'download', received: 5_300_000, total: 25_000_000, dots: ['warn', 'idle', 'idle'], amount: '5.3 of 25 MB' },
    { phase: 'download', received: 100, total: 0, dots: ['warn', 'idle', 'idle'], amount: '' },
    { phase: 'verify', received: 25_000_000, total: 25_000_000, dots: ['ok', 'warn', 'idle'], amount: '' },
    { phase: 'install', received: 0, total: 0, dots: ['ok', 'ok', 'warn'], amount: '' },
    { phase: 'restart', received: 0, total: 0, dots: ['ok', 'ok', 'warn'], amount: '' },
    { phase: 'failed', received: 0, total: 0, dots: ['idle', 'idle', 'idle'], amount: '' },
  ])('steps during $phase', ({ phase, received, total, dots, amount }) => {
    const steps = updateSteps(upd({ phase, received, total }).job);
    expect(steps.map((s) => s.label)).toEqual(['Download', 'Check the download', 'Restart mirefold']);
    expect(steps.map((s) => s.dot)).toEqual(dots);
    expect(steps[0].amount).toBe(amount);
    expect(steps[1].amount + steps[2].amount).toBe('');
  });
});
