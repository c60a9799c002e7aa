// Names shared with the program: tools, tool actions and the self-update phases.

export const ClaudeCode = 'claude';
export const Codex = 'codex';

export const ActLaunch = 'launch';
export const ActInstall = 'install';
export const ActUpdate = 'update';

export const PhaseDownload = 'download';
export const PhaseVerify = 'verify';
export const PhaseInstall = 'install';
export const PhaseRestart = 'restart';
export const PhaseFailed = 'failed';
export const PhaseCancelled = 'cancelled';

// The activity list keeps this many entries; the page draws the first kActivityShown.
export const kActivityKept = 200;
export const kActivityShown = 50;

// How long the footer says "Saved" after a save without a note.
export const kSavedMessageMS = 2500;
