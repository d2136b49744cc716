// What the page does: the actions behind its buttons and the application's commands.

import { api } from './api.js';
import {
  $, SAMPLE_URL, SAMPLE_NAME, view, state, help, connState, connected, running, selectedEditable,
} from './state.js';
import { render, renderFiles, renderConsole } from './rendering.js';

// Runs an action, shows a failure in an alert, then refreshes what it changed.
export async function act(fn) {
  try {
    await fn();
  } catch (err) {
    alert(err && err.message ? err.message : String(err));
  } finally {
    render();
  }
}

export function showAbout() {
  $('about-version').textContent = state.relayVersion ? `Relay version ${state.relayVersion}` : '';
  const dialog = $('about-dialog');
  if (typeof dialog.showModal === 'function') dialog.showModal();
  else alert(`Quillmar\nRelay version ${state.relayVersion || 'unknown'}`);
}

export async function loadFiles() {
  const data = await api.files();
  state.files = Array.isArray(data?.files) ? data.files : [];
  if (state.selected !== null && !state.files.some((f) => f.name === state.selected)) state.selected = null;
  renderFiles();
}

export async function selectFile(name) {
  state.selected = name;
  renderFiles();
  render();
  const pre = $('file-preview');
  pre.textContent = '';
  if (name === null) return;
  try {
    const text = await api.fileText(name, 4096);
    if (state.selected === name) pre.textContent = text.split('\n').slice(0, 60).join('\n');
  } catch (err) {
    pre.textContent = `Preview unavailable: ${err.message}`;
  }
}

export async function uploadFiles(list) {
  let last = null;
  const failed = [];
  for (const file of list) {
    try {
      const stored = await api.upload(file.name, file);
      last = stored.name;
    } catch (err) {
      failed.push(`${file.name}: ${err.message}`);
    }
  }
  await loadFiles();
  if (last) await selectFile(last);
  if (failed.length) alert(`Some files were not uploaded:\n${failed.join('\n')}`);
}

export async function openSample() {
  const response = await fetch(SAMPLE_URL, { cache: 'no-store' });
  if (!response.ok) throw new Error('The sample file is missing from the web interface.');
  const blob = await response.blob();
  await loadFiles();
  let name = state.files.find((f) => f.name === SAMPLE_NAME && f.size === blob.size)?.name;
  if (!name) name = (await api.upload(SAMPLE_NAME, blob)).name;
  await loadFiles();
  view.panel = 'files';
  await selectFile(name);
}

export function downloadSelected() {
  if (state.selected === null) return;
  const a = document.createElement('a');
  a.href = api.downloadUrl(state.selected);
  a.download = state.selected;
  document.body.append(a);
  a.click();
  a.remove();
}

export async function renameSelected() {
  if (!selectedEditable()) return;
  const wanted = prompt(`New name for “${state.selected}”:`, state.selected);
  if (wanted === null || wanted.trim() === '' || wanted === state.selected) return;
  const result = await api.rename(state.selected, wanted.trim());
  await loadFiles();
  await selectFile(result.name);
}

export async function duplicateSelected() {
  if (state.selected === null) return;
  const blob = await api.fileBlob(state.selected);
  const result = await api.upload(state.selected, blob);
  await loadFiles();
  await selectFile(result.name);
}

export async function deleteSelected() {
  if (!selectedEditable()) return;
  const name = state.selected;
  if (!confirm(`Delete “${name}”? This cannot be undone.`)) return;
  await api.remove(name);
  state.selected = null;
  await loadFiles();
  await selectFile(null);
}

export async function startSelected() {
  if (state.selected === null) throw new Error('Select a file to print first.');
  if (!connected()) throw new Error('Connect the printer first.');
  state.status = await api.job('start', state.selected);
  view.panel = 'dashboard';
}

export async function cancelPrint() {
  if (!running()) return;
  if (!confirm(`Cancel the print of “${state.status.job.file}”? The heaters, fan and motors will be switched off.`)) return;
  state.status = await api.job('cancel');
}

export async function connectPrinter() {
  const port = $('port-select').value || undefined;
  if (port) view.port = port;
  try {
    state.status = await api.connect(port, $('speed-select').value);
  } catch (err) {
    // A port that cannot be had is explained beside the connection area.
    try { state.status = await api.status(); } catch { throw err; }
    if (connState() !== 'error' || !state.status.connection.message) throw err;
  }
}

export async function disconnectPrinter() {
  if (running() && !confirm('A print is running. Disconnecting cancels it and switches the heaters, fan and motors off. Disconnect anyway?')) return;
  state.status = await api.disconnect();
}

export async function emergencyStop() {
  if (!confirm('Emergency stop halts the printer at once. It must be reset and reconnected afterwards. Stop now?')) return;
  state.status = await api.emergencyStop();
  alert('Emergency stop sent. Reset the printer, then connect again.');
}

export function clearConsole() {
  state.consoleLines = [];
  renderConsole();
  render();
}

export async function copyPosition() {
  const p = state.status?.printer?.position;
  if (!p || typeof p.x !== 'number') return;
  const text = `X${p.x} Y${p.y} Z${p.z}`;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
}

export function showHelp(title) {
  view.panel = 'help';
  render();
  help.show(title);
}
