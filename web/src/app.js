// Quillmar control panel: connection, temperatures, motion, files, print job,
// console and help, plus the commands the application's menus run.

import { api } from './api.js';
import { post, CommandReporter } from './bridge.js';
import { Help } from './help.js';

const $ = (id) => document.getElementById(id);

const PRESETS = { pla: [200, 60], petg: [235, 80], abs: [245, 100], off: [0, 0] };
const SAMPLE_URL = '/src/sample.gcode';
const SAMPLE_NAME = 'Quillmar sample.gcode';
const GCODE_DOCS = 'https://marlinfw.org/meta/gcode/';
const SUPPORT_MAIL = 'mailto:support@quillmar.example?subject=Quillmar%20help';
const PANELS = ['dashboard', 'files', 'console', 'help'];

const view = { panel: 'dashboard', compact: false, hideTemps: true, chartMinutes: 10, port: null, speedPort: null };
let status = null;
let relayVersion = '';
let files = [];
let selected = null;
let consoleSeq = 0;
let consoleLines = [];
const tempHistory = [];

const reporter = new CommandReporter();
const help = new Help({ list: $('help-list'), topic: $('help-topic'), search: $('help-search') });

// ---------------------------------------------------------------- state helpers

const connState = () => status?.connection?.state || 'disconnected';
const connected = () => connState() === 'operational';
const jobState = () => status?.job?.state || 'idle';
const running = () => jobState() === 'printing' || jobState() === 'paused';
const printingFile = () => (running() ? status.job.file : null);
const canMove = () => connected() && jobState() !== 'printing';
// Ports as the relay lists them: name (the key), device, title, label and
// the speed chosen for it; an older relay gives only names.
const portList = () => {
  const conn = status?.connection || {};
  if (Array.isArray(conn.port_list)) return conn.port_list;
  return (conn.ports || []).map((name) => ({ name, title: name, label: name, speed: 'auto' }));
};
// Titles stay known while a port is away, so that a lost printer keeps its name.
const knownTitles = new Map();
const portTitle = (name) => {
  for (const p of portList()) knownTitles.set(p.name, p.title);
  return knownTitles.get(name) || name;
};
const selectedEditable = () => selected !== null && selected !== printingFile();

// Runs an action, shows a failure in an alert, then refreshes what it changed.
async function act(fn) {
  try {
    await fn();
  } catch (err) {
    alert(err && err.message ? err.message : String(err));
  } finally {
    render();
  }
}

// ---------------------------------------------------------------- commands

function jog(axis, distance) {
  return () => act(() => api.jog({ [axis]: distance }));
}

function preheat(name) {
  return () => act(async () => {
    const [hotend, bed] = PRESETS[name];
    await api.temperature('hotend', hotend);
    await api.temperature('bed', bed);
  });
}

function setFan(speed) {
  return () => act(() => api.fan(speed));
}

function showPanel(name) {
  view.panel = name;
  render();
}

function textFieldFocused() {
  const el = document.activeElement;
  if (!el) return false;
  if (el.isContentEditable) return true;
  if (el.tagName === 'TEXTAREA') return !el.readOnly;
  return el.tagName === 'INPUT' && /^(text|search|number|email|url)$/i.test(el.type) && !el.readOnly;
}

const commands = {
  'app.about': showAbout,
  'file.upload': () => { showPanel('files'); $('upload-input').click(); },
  'file.sample': () => act(openSample),
  'file.download': downloadSelected,
  'file.refresh': () => act(loadFiles),
  'edit.rename': () => act(renameSelected),
  'edit.duplicate': () => act(duplicateSelected),
  'edit.delete': () => {
    // The Delete key edits text where text is being typed.
    if (textFieldFocused()) { document.execCommand('delete'); return; }
    act(deleteSelected);
  },
  'edit.clearConsole': clearConsole,
  'edit.copyPosition': copyPosition,
  'view.dashboard': () => showPanel('dashboard'),
  'view.files': () => showPanel('files'),
  'view.console': () => showPanel('console'),
  'view.help': () => showPanel('help'),
  'view.compact': () => { view.compact = !view.compact; render(); },
  'view.hideTemps': () => { view.hideTemps = !view.hideTemps; renderConsole(); render(); },
  'view.chart.2': () => { view.chartMinutes = 2; render(); },
  'view.chart.10': () => { view.chartMinutes = 10; render(); },
  'view.chart.30': () => { view.chartMinutes = 30; render(); },
  'make.start': () => act(startSelected),
  'make.pause': () => act(() => api.job('pause')),
  'make.resume': () => act(() => api.job('resume')),
  'make.cancel': () => act(cancelPrint),
  'make.preheat.pla': preheat('pla'),
  'make.preheat.petg': preheat('petg'),
  'make.preheat.abs': preheat('abs'),
  'make.cooldown': preheat('off'),
  'make.level': () => act(() => api.send('G29')),
  'make.pidTune': () => act(async () => {
    if (!confirm('Tune the hotend PID at 210 °C? The hotend heats up and cycles eight times.')) return;
    await api.send('M303 E0 S210 C8');
    showPanel('console');
  }),
  'make.test.sample': () => act(async () => {
    await openSample();
    await startSelected();
  }),
  'printer.connect': () => { if (!connected()) act(connectPrinter); },
  'printer.disconnect': () => act(disconnectPrinter),
  'printer.home': () => act(() => api.home('xyz')),
  'printer.jog.xPlus10': jog('x', 10),
  'printer.jog.xMinus10': jog('x', -10),
  'printer.jog.xPlus1': jog('x', 1),
  'printer.jog.xMinus1': jog('x', -1),
  'printer.jog.yPlus10': jog('y', 10),
  'printer.jog.yMinus10': jog('y', -10),
  'printer.jog.yPlus1': jog('y', 1),
  'printer.jog.yMinus1': jog('y', -1),
  'printer.jog.zPlus1': jog('z', 1),
  'printer.jog.zMinus1': jog('z', -1),
  'printer.jog.zPlus01': jog('z', 0.1),
  'printer.jog.zMinus01': jog('z', -0.1),
  'printer.fan.full': setFan(100),
  'printer.fan.half': setFan(50),
  'printer.fan.off': setFan(0),
  'printer.motorsOff': () => act(() => api.motorsOff()),
  'printer.emergencyStop': () => act(emergencyStop),
  'help.show': () => showPanel('help'),
  'help.levelling': () => showHelp('Bed levelling'),
  'help.troubleshooting': () => showHelp('Troubleshooting checklist'),
  'help.gcodeReference': () => { window.open(GCODE_DOCS, '_blank', 'noopener'); },
  'help.contact': () => { window.location.href = SUPPORT_MAIL; },
};

function commandStates() {
  const s = new Map();
  const on = (id, enabled, extra = {}) => s.set(id, { enabled: Boolean(enabled), ...extra });
  const conn = connected();
  const job = jobState();
  on('app.about', true);
  on('app.checkUpdates', true);
  on('printer.relayLog', true);
  on('file.upload', true);
  on('file.sample', true);
  on('file.download', selected !== null);
  on('file.refresh', true);
  on('edit.rename', selectedEditable());
  on('edit.duplicate', selected !== null);
  on('edit.delete', selectedEditable());
  on('edit.clearConsole', consoleLines.length > 0);
  on('edit.copyPosition', typeof status?.printer?.position?.x === 'number');
  for (const p of PANELS) on(`view.${p}`, true, { checked: view.panel === p });
  on('view.compact', true, { checked: view.compact });
  on('view.hideTemps', true, { checked: view.hideTemps });
  for (const m of [2, 10, 30]) on(`view.chart.${m}`, true, { checked: view.chartMinutes === m });
  const canStart = conn && selected !== null && !running();
  on('make.start', canStart, selected ? { title: `Print “${selected}”` } : {});
  on('make.pause', job === 'printing');
  on('make.resume', job === 'paused');
  on('make.cancel', running());
  for (const p of ['pla', 'petg', 'abs']) on(`make.preheat.${p}`, conn);
  on('make.cooldown', conn);
  on('make.level', canMove());
  on('make.pidTune', canMove());
  on('make.test.sample', conn && !running());
  const port = $('port-select').value || portList()[0]?.name;
  on('printer.connect', !conn && connState() !== 'connecting' && Boolean(port),
    port ? { title: `Connect to ${portTitle(port)}` } : {});
  on('printer.disconnect', conn || connState() === 'connecting');
  on('printer.home', canMove());
  for (const id of Object.keys(commands)) {
    if (id.startsWith('printer.jog.')) on(id, canMove());
  }
  const fan = status?.printer?.fan ?? 0;
  on('printer.fan.full', conn, { checked: conn && fan === 100 });
  on('printer.fan.half', conn, { checked: conn && fan === 50 });
  on('printer.fan.off', conn, { checked: conn && fan === 0 });
  on('printer.motorsOff', canMove());
  on('printer.emergencyStop', conn);
  for (const id of ['help.show', 'help.levelling', 'help.troubleshooting', 'help.gcodeReference', 'help.contact']) on(id, true);
  return s;
}

function reportCommands(force = false) {
  reporter.report(commandStates(), force);
}

// ---------------------------------------------------------------- actions

function showAbout() {
  $('about-version').textContent = relayVersion ? `Relay version ${relayVersion}` : '';
  const dialog = $('about-dialog');
  if (typeof dialog.showModal === 'function') dialog.showModal();
  else alert(`Quillmar\nRelay version ${relayVersion || 'unknown'}`);
}

async function loadFiles() {
  const data = await api.files();
  files = Array.isArray(data?.files) ? data.files : [];
  if (selected !== null && !files.some((f) => f.name === selected)) selected = null;
  renderFiles();
}

async function selectFile(name) {
  selected = name;
  renderFiles();
  render();
  const pre = $('file-preview');
  pre.textContent = '';
  if (name === null) return;
  try {
    const text = await api.fileText(name, 4096);
    if (selected === name) pre.textContent = text.split('\n').slice(0, 60).join('\n');
  } catch (err) {
    pre.textContent = `Preview unavailable: ${err.message}`;
  }
}

async function uploadFiles(list) {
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

async function openSample() {
  const response = await fetch(SAMPLE_URL, { cache: 'no-store' });
  if (!response.ok) throw new Error('The sample file is missing from the web interface.');
  const blob = await response.blob();
  await loadFiles();
  let name = files.find((f) => f.name === SAMPLE_NAME && f.size === blob.size)?.name;
  if (!name) name = (await api.upload(SAMPLE_NAME, blob)).name;
  await loadFiles();
  view.panel = 'files';
  await selectFile(name);
}

function downloadSelected() {
  if (selected === null) return;
  const a = document.createElement('a');
  a.href = api.downloadUrl(selected);
  a.download = selected;
  document.body.append(a);
  a.click();
  a.remove();
}

async function renameSelected() {
  if (!selectedEditable()) return;
  const wanted = prompt(`New name for “${selected}”:`, selected);
  if (wanted === null || wanted.trim() === '' || wanted === selected) return;
  const result = await api.rename(selected, wanted.trim());
  await loadFiles();
  await selectFile(result.name);
}

async function duplicateSelected() {
  if (selected === null) return;
  const blob = await api.fileBlob(selected);
  const result = await api.upload(selected, blob);
  await loadFiles();
  await selectFile(result.name);
}

async function deleteSelected() {
  if (!selectedEditable()) return;
  const name = selected;
  if (!confirm(`Delete “${name}”? This cannot be undone.`)) return;
  await api.remove(name);
  selected = null;
  await loadFiles();
  await selectFile(null);
}

async function startSelected() {
  if (selected === null) throw new Error('Select a file to print first.');
  if (!connected()) throw new Error('Connect the printer first.');
  status = await api.job('start', selected);
  view.panel = 'dashboard';
}

async function cancelPrint() {
  if (!running()) return;
  if (!confirm(`Cancel the print of “${status.job.file}”? The heaters, fan and motors will be switched off.`)) return;
  status = await api.job('cancel');
}

async function connectPrinter() {
  const port = $('port-select').value || undefined;
  if (port) view.port = port;
  try {
    status = await api.connect(port, $('speed-select').value);
  } catch (err) {
    // A port that cannot be had is explained beside the connection area.
    try { status = await api.status(); } catch { throw err; }
    if (connState() !== 'error' || !status.connection.message) throw err;
  }
}

async function disconnectPrinter() {
  if (running() && !confirm('A print is running. Disconnecting cancels it and switches the heaters, fan and motors off. Disconnect anyway?')) return;
  status = await api.disconnect();
}

async function emergencyStop() {
  if (!confirm('Emergency stop halts the printer at once. It must be reset and reconnected afterwards. Stop now?')) return;
  status = await api.emergencyStop();
  alert('Emergency stop sent. Reset the printer, then connect again.');
}

function clearConsole() {
  consoleLines = [];
  renderConsole();
  render();
}

async function copyPosition() {
  const p = status?.printer?.position;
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

function showHelp(title) {
  view.panel = 'help';
  render();
  help.show(title);
}

// ---------------------------------------------------------------- rendering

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

function render() {
  document.body.classList.toggle('compact', view.compact);
  for (const p of PANELS) $(`panel-${p}`).classList.toggle('hidden', view.panel !== p);
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.panel === view.panel);

  const conn = status?.connection || { state: 'disconnected', ports: [] };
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

  const temps = status?.printer?.temps || {};
  $('hotend-reading').textContent = fmtTemp(temps.hotend);
  $('bed-reading').textContent = fmtTemp(temps.bed);
  const pos = status?.printer?.position || {};
  $('position').textContent = typeof pos.x === 'number'
    ? `X ${pos.x.toFixed(2)}  Y ${pos.y.toFixed(2)}  Z ${pos.z.toFixed(2)}` : 'Position unknown';
  const fan = status?.printer?.fan ?? 0;
  if (document.activeElement !== $('fan-speed')) $('fan-speed').value = fan;
  $('fan-value').textContent = `${fan} %`;

  const movable = canMove();
  for (const b of document.querySelectorAll('[data-jog], [data-home]')) b.disabled = !movable;
  setDisabled(['motors-off', 'extrude', 'retract'], !movable);
  for (const b of document.querySelectorAll('.set-temp, [data-preset]')) b.disabled = !isConn;
  setDisabled(['fan-speed', 'estop'], !isConn);

  const job = status?.job || { state: 'idle' };
  $('job-file').textContent = running() || job.state === 'finished' || job.state === 'cancelled' || job.state === 'error'
    ? job.file || '' : selected ? `Selected: ${selected}` : 'No file selected';
  $('job-state').textContent = job.message ? `${job.state} – ${job.message}` : job.state;
  $('job-state').className = `job-state ${job.state}`;
  const pct = Math.round((job.progress || 0) * 1000) / 10;
  $('job-bar').style.width = `${pct}%`;
  $('job-times').textContent = running() || job.state === 'finished'
    ? `${pct}% · elapsed ${fmtDuration(job.elapsed)}${job.remaining != null ? ` · about ${fmtDuration(job.remaining)} left` : ''}`
    : '';
  $('job-start').disabled = !(isConn && selected !== null && !running());
  $('job-pause').disabled = job.state !== 'printing';
  $('job-resume').disabled = job.state !== 'paused';
  $('job-cancel').disabled = !running();

  const hasSel = selected !== null;
  $('file-print').disabled = !(isConn && hasSel && !running());
  setDisabled(['file-rename', 'file-delete'], !selectedEditable());
  $('file-duplicate').disabled = !hasSel;
  const link = $('file-download');
  link.classList.toggle('disabled', !hasSel);
  if (hasSel) {
    link.href = api.downloadUrl(selected);
    link.setAttribute('download', selected);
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

function renderFiles() {
  const list = $('file-list');
  list.replaceChildren();
  if (!files.length) {
    const li = document.createElement('li');
    li.className = 'empty';
    li.textContent = 'No files yet. Upload G-code or open the sample file.';
    list.append(li);
    return;
  }
  for (const f of files) {
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = f.name === selected ? 'file active' : 'file';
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

function renderConsole() {
  const pre = $('console-log');
  const atBottom = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  const shown = consoleLines.filter((l) => !(view.hideTemps && TEMP_REPORT.test(l.text)));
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

// ---------------------------------------------------------------- live updates

function applyStatus(next) {
  if (!next || typeof next !== 'object' || !next.job) return;
  const before = status?.job?.state;
  status = next;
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

function applyConsole(lines) {
  if (!Array.isArray(lines) || !lines.length) return;
  consoleLines.push(...lines);
  consoleSeq = Math.max(consoleSeq, lines[lines.length - 1].n);
  if (consoleLines.length > 2000) consoleLines = consoleLines.slice(-1500);
  renderConsole();
}

function startLiveUpdates() {
  if (typeof EventSource === 'function') {
    const source = new EventSource(`/api/events?console=${consoleSeq}`);
    source.addEventListener('status', (e) => {
      try { applyStatus(JSON.parse(e.data)); } catch { /* a torn event is skipped */ }
    });
    source.addEventListener('console', (e) => {
      try { applyConsole(JSON.parse(e.data)); } catch { /* a torn event is skipped */ }
    });
    source.addEventListener('error', () => {
      if (status) status = { ...status, connection: { ...status.connection, state: 'relay unreachable', ports: [], port_list: [] } };
      render();
    });
    return;
  }
  const poll = async () => {
    try {
      applyStatus(await api.status());
      const c = await api.console(consoleSeq);
      applyConsole(c.lines);
    } catch { /* the next poll tries again */ }
    setTimeout(poll, 1000);
  };
  poll();
}

// ---------------------------------------------------------------- wiring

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
  $('file-download').addEventListener('click', (e) => { if (selected === null) e.preventDefault(); });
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
    relayVersion = (await api.info())?.version || '';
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
