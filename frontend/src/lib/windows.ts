// What the install and update windows show for a job: headings, steps and buttons.
import type { JobView, UpdateState } from './types';
import {
  PhaseCancelled,
  PhaseDownload,
  PhaseFailed,
  PhaseInstall,
  PhaseRestart,
  PhaseVerify,
} from './constants';
import { megabytes } from './format';

export function installHeading(j: JobView): string {
  if (j.done) return j.ok ? j.message : `Couldn't ${j.verb} ${j.name}`;
  return j.verb === 'update' ? `Updating ${j.name}…` : `Installing ${j.name}…`;
}

export const kInstallLogLines = 200;

export function installLog(j: JobView): string {
  const lines = (j.lines ?? []).slice(-kInstallLogLines);
  return lines.length === 0 ? ' ' : lines.join('\n');
}

export type InstallButtons = 'cancel' | 'success' | 'close';

export function installButtons(j: JobView): InstallButtons {
  if (j.running) return 'cancel';
  if (j.done && j.ok) return 'success';
  return 'close';
}

export interface Step {
  label: string;
  phases: string[];
}

export const kUpdateSteps: Step[] = [
  { label: 'Download', phases: [PhaseDownload] },
  { label: 'Check the download', phases: [PhaseVerify] },
  { label: 'Restart mirefold', phases: [PhaseInstall, PhaseRestart] },
];

export function jobEnded(phase: string): boolean {
  return phase === PhaseFailed || phase === PhaseCancelled;
}

export function updateHeading(s: UpdateState): string {
  const j = s.job;
  if (!j.phase) return 'Update mirefold';
  if (j.phase === PhaseCancelled) return 'Update cancelled';
  if (j.phase === PhaseFailed) {
    return s.restartNeeded ? `mirefold ${j.version} is installed` : "Couldn't update mirefold";
  }
  if (j.phase === PhaseRestart && !j.running) return 'Restarting mirefold…';
  return `Updating mirefold to ${j.version}…`;
}

export function endedNoteLevel(s: UpdateState): 'idle' | 'warn' | 'error' {
  if (s.job.phase === PhaseCancelled) return 'idle';
  return s.restartNeeded ? 'warn' : 'error';
}

export interface StepView {
  label: string;
  dot: 'ok' | 'warn' | 'idle';
  amount: string;
}

export function updateSteps(j: UpdateState['job']): StepView[] {
  const current = kUpdateSteps.findIndex((s) => s.phases.includes(j.phase));
  return kUpdateSteps.map((s, i) => {
    const dot = current < 0 ? 'idle' : i < current ? 'ok' : i === current ? 'warn' : 'idle';
    let amount = '';
    if (i === 0 && i === current && j.total > 0) {
      amount = `${megabytes(j.received)} of ${megabytes(j.total)} MB`;
    }
    return { label: s.label, dot, amount };
  });
}

export type UpdateButtons = 'cancel' | 'quit' | 'retry' | 'close' | 'none';

// The first rule that fits; 'retry' is "Close" plus "Try again", 'quit' is "Close" plus
// "Quit mirefold", 'close' is "Close" alone.
export function updateButtons(s: UpdateState): UpdateButtons {
  const j = s.job;
  if (j.running) return 'cancel';
  if (jobEnded(j.phase)) {
    if (s.restartNeeded) return 'quit';
    return s.available ? 'retry' : 'close';
  }
  if (!j.phase) return 'close';
  return 'none';
}
