// Which screen a window shows, from its address's fragment ("/#/launch/codex" and the like).
import { ClaudeCode, Codex } from './constants';

export type Screen = 'settings' | 'launch' | 'install' | 'update';

export interface Route {
  screen: Screen;
  tool: string;
}

export function parseRoute(hash: string): Route {
  let path = hash;
  if (path.startsWith('#/')) path = '/' + path.slice(2);
  else if (path.startsWith('#')) path = '/' + path.slice(1);
  const pieces = path.split('/');
  const name = pieces[1] ?? '';
  const screen: Screen = name === 'launch' || name === 'install' || name === 'update' ? name : 'settings';
  const tool = pieces[2] === Codex ? Codex : ClaudeCode;
  return { screen, tool };
}
