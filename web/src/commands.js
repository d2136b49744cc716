// The commands the application's menus run, by catalog id, and the states (enabled,
// checked, title) the page reports for them.

import { api } from './api.js';
import {
  $, PRESETS, GCODE_DOCS, SUPPORT_MAIL, PANELS, view, state, reporter,
  connState, connected, jobState, running, canMove, portList, portTitle, selectedEditable,
} from './state.js';
import {
  act, showAbout, openSample, downloadSelected, loadFiles, renameSelected, duplicateSelected, deleteSelected,
  clearConsole, copyPosition, startSelected, cancelPrint, connectPrinter, disconnectPrinter, emergencyStop, showHelp,
} from './actions.js';
import { render, renderConsole } from './rendering.js';

function jog(axis, distance) {
  return () => act(() => api.jog({ [axis]: distance }));
}

export function preheat(name) {
  return () => act(async () => {
    const [hotend, bed] = PRESETS[name];
    await api.temperature('hotend', hotend);
    await api.temperature('bed', bed);
  });
}

function setFan(speed) {
  return () => act(() => api.fan(speed));
}

export function showPanel(name) {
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

export const commands = {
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
  on('file.download', state.selected !== null);
  on('file.refresh', true);
  on('edit.rename', selectedEditable());
  on('edit.duplicate', state.selected !== null);
  on('edit.delete', selectedEditable());
  on('edit.clearConsole', state.consoleLines.length > 0);
  on('edit.copyPosition', typeof state.status?.printer?.position?.x === 'number');
  for (const p of PANELS) on(`view.${p}`, true, { checked: view.panel === p });
  on('view.compact', true, { checked: view.compact });
  on('view.hideTemps', true, { checked: view.hideTemps });
  for (const m of [2, 10, 30]) on(`view.chart.${m}`, true, { checked: view.chartMinutes === m });
  const canStart = conn && state.selected !== null && !running();
  on('make.start', canStart, state.selected ? { title: `Print “${state.selected}”` } : {});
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
  const fan = state.status?.printer?.fan ?? 0;
  on('printer.fan.full', conn, { checked: conn && fan === 100 });
  on('printer.fan.half', conn, { checked: conn && fan === 50 });
  on('printer.fan.off', conn, { checked: conn && fan === 0 });
  on('printer.motorsOff', canMove());
  on('printer.emergencyStop', conn);
  for (const id of ['help.show', 'help.levelling', 'help.troubleshooting', 'help.gcodeReference', 'help.contact']) on(id, true);
  return s;
}

export function reportCommands(force = false) {
  reporter.report(commandStates(), force);
}
