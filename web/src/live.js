// Live updates from the relay: its event stream of status and console lines, or polling
// where the engine has no EventSource.

import { api } from './api.js';
import { state, tempHistory } from './state.js';
import { loadFiles } from './actions.js';
import { render, renderConsole } from './rendering.js';

export function applyStatus(next) {
  if (!next || typeof next !== 'object' || !next.job) return;
  const before = state.status?.job?.state;
  state.status = next;
  const temps = next.printer?.temps;
  if (temps) {
    const last = tempHistory[tempHistory.length - 1];
    const now = Date.now();
    if (!last || now - last.t >= 1000) {
      tempHistory.push({ t: now, h: temps.hotend?.actual, ht: temps.hotend?.target, b: temps.bed?.actual, bt: temps.bed?.target });
      while (tempHistory.length && now - tempHistory[0].t > 31 * 60 * 1000) tempHistory.shift();
    }
  }
  if (before !== next.job.state && (next.job.state === 'finished' || before === undefined)) {
    loadFiles().catch(() => {});
  }
  render();
}

export function applyConsole(lines) {
  if (!Array.isArray(lines) || !lines.length) return;
  state.consoleLines.push(...lines);
  state.consoleSeq = Math.max(state.consoleSeq, lines[lines.length - 1].n);
  if (state.consoleLines.length > 2000) state.consoleLines = state.consoleLines.slice(-1500);
  renderConsole();
}

export function startLiveUpdates() {
  if (typeof EventSource === 'function') {
    const source = new EventSource(`/api/events?console=${state.consoleSeq}`);
    source.addEventListener('status', (e) => {
      try { applyStatus(JSON.parse(e.data)); } catch { /* a torn event is skipped */ }
    });
    source.addEventListener('console', (e) => {
      try { applyConsole(JSON.parse(e.data)); } catch { /* a torn event is skipped */ }
    });
    source.addEventListener('error', () => {
      if (state.status) state.status = { ...state.status, connection: { ...state.status.connection, state: 'relay unreachable', ports: [], port_list: [] } };
      render();
    });
    return;
  }
  const poll = async () => {
    try {
      applyStatus(await api.status());
      const c = await api.console(state.consoleSeq);
      applyConsole(c.lines);
    } catch { /* the next poll tries again */ }
    setTimeout(poll, 1000);
  };
  poll();
}
