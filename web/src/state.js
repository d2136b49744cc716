// The page's state (what the relay last reported, the file selection, the console, the
// user's view choices) and what follows from it. The other modules read and change it here.

import { CommandReporter } from './bridge.js';
import { Help } from './help.js';

export const $ = (id) => document.getElementById(id);

export const PRESETS = { pla: [200, 60], petg: [235, 80], abs: [245, 100], off: [0, 0] };
export const SAMPLE_URL = '/src/sample.gcode';
export const SAMPLE_NAME = 'Quillmar sample.gcode';
export const GCODE_DOCS = 'https://marlinfw.org/meta/gcode/';
export const SUPPORT_MAIL = 'mailto:support@quillmar.example?subject=Quillmar%20help';
export const PANELS = ['dashboard', 'files', 'console', 'help'];

export const view = { panel: 'dashboard', compact: false, hideTemps: true, chartMinutes: 10, port: null, speedPort: null };
// What the relay last reported and what the page holds, in one object: an imported binding
// cannot be assigned, and every module must change the same values.
export const state = {
  status: null,
  relayVersion: '',
  files: [],
  selected: null,
  consoleSeq: 0,
  consoleLines: [],
};
export const tempHistory = [];

export const reporter = new CommandReporter();
export const help = new Help({ list: $('help-list'), topic: $('help-topic'), search: $('help-search') });

export const connState = () => state.status?.connection?.state || 'disconnected';
export const connected = () => connState() === 'operational';
export const jobState = () => state.status?.job?.state || 'idle';
export const running = () => jobState() === 'printing' || jobState() === 'paused';
export const printingFile = () => (running() ? state.status.job.file : null);
export const canMove = () => connected() && jobState() !== 'printing';
// Ports as the relay lists them: name (the key), device, title, label and
// the speed chosen for it; an older relay gives only names.
export const portList = () => {
  const conn = state.status?.connection || {};
  if (Array.isArray(conn.port_list)) return conn.port_list;
  return (conn.ports || []).map((name) => ({ name, title: name, label: name, speed: 'auto' }));
};
// Titles stay known while a port is away, so that a lost printer keeps its name.
const knownTitles = new Map();
export const portTitle = (name) => {
  for (const p of portList()) knownTitles.set(p.name, p.title);
  return knownTitles.get(name) || name;
};
export const selectedEditable = () => state.selected !== null && state.selected !== printingFile();
