// Quillmar control panel: connection, temperatures, motion, files, print job,
// console and help, plus the commands the application's menus run. This module wires the
// page's controls, answers the application's calls and starts the page; the parts live in
// state.js, commands.js, actions.js, rendering.js and live.js.

import { api } from './api.js';
import { post } from './bridge.js';
import { $, view, state, reporter, help, connState, connected } from './state.js';
import { commands, preheat, reportCommands, showPanel } from './commands.js';
import {
  act, cancelPrint, clearConsole, connectPrinter, deleteSelected, disconnectPrinter, duplicateSelected,
  emergencyStop, loadFiles, openSample, renameSelected, showHelp, startSelected, uploadFiles,
} from './actions.js';
import { render, renderConsole } from './rendering.js';
import { applyConsole, applyStatus, startLiveUpdates } from './live.js';

function wire() {
  for (const b of document.querySelectorAll('#tabs button')) b.addEventListener('click', () => showPanel(b.dataset.panel));
  $('connect-btn').addEventListener('click', () => act(() => (connected() || connState() === 'connecting'
    ? disconnectPrinter() : connectPrinter())));
  $('port-select').addEventListener('change', () => { view.port = $('port-select').value; render(); });
  $('updates-btn').addEventListener('click', () => {
    if (!post({ type: 'checkUpdates' })) alert('Update checks are available in the Quillmar application.');
  });
  for (const b of document.querySelectorAll('.set-temp')) {
    b.addEventListener('click', () => act(async () => {
      const input = $(`${b.dataset.heater}-target`);
      const value = Number(input.value);
      if (input.value === '' || !Number.isFinite(value)) throw new Error('Enter a temperature in °C.');
      await api.temperature(b.dataset.heater, value);
      input.value = '';
    }));
  }
  for (const b of document.querySelectorAll('[data-preset]')) b.addEventListener('click', preheat(b.dataset.preset));
  const step = () => Number(document.querySelector('input[name="step"]:checked')?.value || 10);
  for (const b of document.querySelectorAll('[data-jog]')) {
    b.addEventListener('click', () => act(() => api.jog({ [b.dataset.jog]: step() * Number(b.dataset.dir) })));
  }
  for (const b of document.querySelectorAll('[data-home]')) b.addEventListener('click', () => act(() => api.home(b.dataset.home)));
  $('motors-off').addEventListener('click', () => act(() => api.motorsOff()));
  $('extrude').addEventListener('click', () => act(() => api.extrude(5)));
  $('retract').addEventListener('click', () => act(() => api.extrude(-5)));
  $('fan-speed').addEventListener('change', (e) => act(() => api.fan(Number(e.target.value))));
  $('estop').addEventListener('click', () => act(emergencyStop));
  $('job-start').addEventListener('click', () => act(startSelected));
  $('job-pause').addEventListener('click', () => act(() => api.job('pause')));
  $('job-resume').addEventListener('click', () => act(() => api.job('resume')));
  $('job-cancel').addEventListener('click', () => act(cancelPrint));
  $('upload-input').addEventListener('change', (e) => {
    const list = [...e.target.files];
    e.target.value = '';
    if (list.length) act(() => uploadFiles(list));
  });
  $('sample-btn').addEventListener('click', () => act(openSample));
  $('refresh-btn').addEventListener('click', () => act(loadFiles));
  $('file-print').addEventListener('click', () => act(startSelected));
  $('file-rename').addEventListener('click', () => act(renameSelected));
  $('file-duplicate').addEventListener('click', () => act(duplicateSelected));
  $('file-delete').addEventListener('click', () => act(deleteSelected));
  $('file-download').addEventListener('click', (e) => { if (state.selected === null) e.preventDefault(); });
  $('hide-temps').addEventListener('change', (e) => { view.hideTemps = e.target.checked; renderConsole(); render(); });
  $('console-clear').addEventListener('click', clearConsole);
  $('console-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = $('console-input');
    const text = input.value.trim();
    if (!text) return;
    act(async () => { await api.send(text); input.value = ''; });
  });
  window.addEventListener('pageshow', () => reportCommands(true));
}

// The application calls these; both are safe to call at any time.
window.__quillmar = {
  run(id) {
    const fn = typeof id === 'string' && Object.prototype.hasOwnProperty.call(commands, id) ? commands[id] : null;
    if (!fn) return false;
    fn();
    return true;
  },
  showHelp(title) {
    showHelp(typeof title === 'string' ? title : String(title));
  },
};

async function loadCatalog() {
  try {
    const response = await fetch('/src/commands.json', { cache: 'no-store' });
    reporter.setCatalog(await response.json());
  } catch {
    // Without the catalog the ids of the command table are reported.
    reporter.setCatalog({ menus: [{ menu: 'All', items: Object.keys(commands).map((id) => ({ id, title: id })) }] });
  }
}

async function init() {
  wire();
  render();
  await loadCatalog();
  reportCommands(true);
  help.load();
  try {
    state.relayVersion = (await api.info())?.version || '';
  } catch { /* shown as unknown in About */ }
  try {
    applyStatus(await api.status());
    applyConsole((await api.console(0)).lines);
  } catch { /* live updates will fill in */ }
  loadFiles().catch(() => {}).finally(render);
  startLiveUpdates();
  setInterval(() => { if (view.panel === 'files') loadFiles().catch(() => {}); }, 15000);
}

init();
