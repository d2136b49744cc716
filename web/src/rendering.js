// Drawing the page from its state: panels, connection area, readings, print job, file list,
// console and temperature chart. Each render also reports the command states.

import { api } from './api.js';
import {
  $, PANELS, view, state, tempHistory, connected, running, printingFile, canMove, portList, portTitle, selectedEditable,
} from './state.js';
import { act, selectFile, startSelected } from './actions.js';
import { reportCommands } from './commands.js';

function fmtTemp(t) {
  if (!t || typeof t.actual !== 'number') return '–';
  return t.target > 0 ? `${t.actual.toFixed(1)} / ${t.target.toFixed(0)} °C` : `${t.actual.toFixed(1)} °C`;
}

function fmtDuration(seconds) {
  if (typeof seconds !== 'number' || !isFinite(seconds)) return '–';
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h ? `${h} h ${m} min` : `${m} min ${s % 60} s`;
}

function setDisabled(ids, disabled) {
  for (const id of ids) $(id).disabled = disabled;
}

export function render() {
  document.body.classList.toggle('compact', view.compact);
  for (const p of PANELS) $(`panel-${p}`).classList.toggle('hidden', view.panel !== p);
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.panel === view.panel);

  const conn = state.status?.connection || { state: 'disconnected', ports: [] };
  const pill = $('conn-pill');
  pill.textContent = conn.port && conn.state !== 'disconnected' ? `${conn.state} · ${portTitle(conn.port)}` : conn.state;
  pill.className = `pill ${conn.state}`;
  $('conn-message').textContent = connectionNote(conn);
  renderProblem(conn);
  const select = $('port-select');
  const ports = portList();
  const shown = JSON.stringify(ports.map((p) => [p.name, p.label]));
  if (select.dataset.ports !== shown) {
    // The port the user picked stays picked while it is away and when it
    // comes back, also as another device.
    const keep = view.port || select.value;
    select.replaceChildren(...ports.map((p) => new Option(p.label, p.name)));
    if (ports.some((p) => p.name === keep)) select.value = keep;
    select.dataset.ports = shown;
  }
  const speed = $('speed-select');
  if (select.value && view.speedPort !== select.value) {
    // Each port comes with the speed chosen for it last time.
    const chosen = ports.find((p) => p.name === select.value)?.speed ?? 'auto';
    speed.value = String(chosen);
    if (!speed.value) speed.value = 'auto';
    view.speedPort = select.value;
  }
  const isConn = connected();
  $('connect-btn').textContent = isConn || conn.state === 'connecting' ? 'Disconnect' : 'Connect';
  $('connect-btn').disabled = !isConn && conn.state !== 'connecting' && ports.length === 0;
  select.disabled = isConn;
  speed.disabled = isConn || conn.state === 'connecting';

  const temps = state.status?.printer?.temps || {};
  $('hotend-reading').textContent = fmtTemp(temps.hotend);
  $('bed-reading').textContent = fmtTemp(temps.bed);
  const pos = state.status?.printer?.position || {};
  $('position').textContent = typeof pos.x === 'number'
    ? `X ${pos.x.toFixed(2)}  Y ${pos.y.toFixed(2)}  Z ${pos.z.toFixed(2)}` : 'Position unknown';
  const fan = state.status?.printer?.fan ?? 0;
  if (document.activeElement !== $('fan-speed')) $('fan-speed').value = fan;
  $('fan-value').textContent = `${fan} %`;

  const movable = canMove();
  for (const b of document.querySelectorAll('[data-jog], [data-home]')) b.disabled = !movable;
  setDisabled(['motors-off', 'extrude', 'retract'], !movable);
  for (const b of document.querySelectorAll('.set-temp, [data-preset]')) b.disabled = !isConn;
  setDisabled(['fan-speed', 'estop'], !isConn);

  const job = state.status?.job || { state: 'idle' };
  $('job-file').textContent = running() || job.state === 'finished' || job.state === 'cancelled' || job.state === 'error'
    ? job.file || '' : state.selected ? `Selected: ${state.selected}` : 'No file selected';
  $('job-state').textContent = job.message ? `${job.state} – ${job.message}` : job.state;
  $('job-state').className = `job-state ${job.state}`;
  const pct = Math.round((job.progress || 0) * 1000) / 10;
  $('job-bar').style.width = `${pct}%`;
  $('job-times').textContent = running() || job.state === 'finished'
    ? `${pct}% · elapsed ${fmtDuration(job.elapsed)}${job.remaining != null ? ` · about ${fmtDuration(job.remaining)} left` : ''}`
    : '';
  $('job-start').disabled = !(isConn && state.selected !== null && !running());
  $('job-pause').disabled = job.state !== 'printing';
  $('job-resume').disabled = job.state !== 'paused';
  $('job-cancel').disabled = !running();

  const hasSel = state.selected !== null;
  $('file-print').disabled = !(isConn && hasSel && !running());
  setDisabled(['file-rename', 'file-delete'], !selectedEditable());
  $('file-duplicate').disabled = !hasSel;
  const link = $('file-download');
  link.classList.toggle('disabled', !hasSel);
  if (hasSel) {
    link.href = api.downloadUrl(state.selected);
    link.setAttribute('download', state.selected);
  } else {
    link.removeAttribute('href');
  }
  $('hide-temps').checked = view.hideTemps;
  drawChart();
  reportCommands();
}

function connectionNote(conn) {
  if (conn.state === 'connecting') return conn.message || '';
  if (conn.state !== 'operational') return '';
  const speed = conn.speed ? `${conn.speed} baud${conn.auto ? ' (found by Auto)' : ''}` : '';
  return [conn.firmware, speed].filter(Boolean).join(' · ');
}

// Why the printer could not be reached or was lost, in full: these messages
// say what to do, and a command to run is set apart so it can be copied.
function renderProblem(conn) {
  const box = $('conn-problem');
  const message = conn.state === 'error' ? conn.message || '' : '';
  if (box.dataset.shown === `${message}\n${conn.command || ''}`) return;
  box.dataset.shown = `${message}\n${conn.command || ''}`;
  box.classList.toggle('hidden', !message);
  const at = conn.command ? message.indexOf(conn.command) : -1;
  if (at < 0) {
    box.textContent = message;
    return;
  }
  const code = document.createElement('code');
  code.textContent = conn.command;
  box.replaceChildren(message.slice(0, at), code, message.slice(at + conn.command.length));
}

export function renderFiles() {
  const list = $('file-list');
  list.replaceChildren();
  if (!state.files.length) {
    const li = document.createElement('li');
    li.className = 'empty';
    li.textContent = 'No files yet. Upload G-code or open the sample file.';
    list.append(li);
    return;
  }
  for (const f of state.files) {
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = f.name === state.selected ? 'file active' : 'file';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = f.name + (f.name === printingFile() ? ' (printing)' : '');
    const meta = document.createElement('span');
    meta.className = 'meta';
    meta.textContent = `${(f.size / 1024).toFixed(1)} KB · ${new Date(f.modified * 1000).toLocaleString()}`;
    button.append(name, meta);
    button.addEventListener('click', () => selectFile(f.name));
    button.addEventListener('dblclick', () => act(startSelected));
    li.append(button);
    list.append(li);
  }
}

const TEMP_REPORT = /^(ok )?T:|^ ?T:|^M105/;

export function renderConsole() {
  const pre = $('console-log');
  const atBottom = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  const shown = state.consoleLines.filter((l) => !(view.hideTemps && TEMP_REPORT.test(l.text)));
  pre.textContent = shown.slice(-500).map((l) => `${l.dir === 'send' ? '>' : l.dir === 'recv' ? '<' : '·'} ${l.text}`).join('\n');
  if (atBottom) pre.scrollTop = pre.scrollHeight;
}

function drawChart() {
  const canvas = $('temp-chart');
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const w = canvas.width;
  const h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  const span = view.chartMinutes * 60 * 1000;
  const now = Date.now();
  const points = tempHistory.filter((p) => now - p.t <= span);
  const maxT = Math.max(60, ...points.flatMap((p) => [p.h, p.ht, p.b, p.bt].filter((v) => typeof v === 'number'))) * 1.1;
  ctx.strokeStyle = '#2a3140';
  ctx.lineWidth = 1;
  for (let v = 50; v < maxT; v += 50) {
    const y = h - (v / maxT) * h;
    ctx.beginPath(); ctx.moveTo(0, y); ctx.lineTo(w, y); ctx.stroke();
  }
  const line = (key, color, dashed) => {
    ctx.strokeStyle = color;
    ctx.setLineDash(dashed ? [4, 4] : []);
    ctx.lineWidth = 2;
    ctx.beginPath();
    let started = false;
    for (const p of points) {
      if (typeof p[key] !== 'number') continue;
      const x = w - ((now - p.t) / span) * w;
      const y = h - (p[key] / maxT) * h;
      if (started) ctx.lineTo(x, y); else { ctx.moveTo(x, y); started = true; }
    }
    ctx.stroke();
  };
  line('h', '#ff7a59', false);
  line('ht', '#ff7a59', true);
  line('b', '#4fb3ff', false);
  line('bt', '#4fb3ff', true);
  ctx.setLineDash([]);
}
