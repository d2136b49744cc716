// Requests to the relay. Every change carries the X-Quillmar marker the relay
// asks for; failures become Errors with the relay's own message.

async function request(method, path, body, headers = {}) {
  const init = { method, headers: { ...headers }, cache: 'no-store' };
  if (method !== 'GET') init.headers['X-Quillmar'] = '1';
  if (body !== undefined) {
    if (body instanceof Blob || body instanceof ArrayBuffer) {
      init.body = body;
      init.headers['Content-Type'] = 'application/octet-stream';
    } else {
      init.body = JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    throw new Error('The relay cannot be reached.');
  }
  const text = await response.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = null; }
  if (!response.ok) {
    const message = data && typeof data.error === 'string' ? data.error : `HTTP ${response.status}`;
    throw new Error(message);
  }
  return data;
}

export const api = {
  info: () => request('GET', '/api/info'),
  status: () => request('GET', '/api/status'),
  files: () => request('GET', '/api/files'),
  upload: (name, blob) => request('POST', '/api/files?name=' + encodeURIComponent(name), blob),
  remove: (name) => request('DELETE', '/api/files/' + encodeURIComponent(name)),
  rename: (name, to) => request('POST', '/api/files/' + encodeURIComponent(name) + '/rename', { name: to }),
  fileText: async (name, limit = 4096) => {
    const response = await fetch('/api/files/' + encodeURIComponent(name) + '?head=' + limit, { cache: 'no-store' });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const text = await response.text();
    return text.slice(0, limit);
  },
  fileBlob: async (name) => {
    const response = await fetch('/api/files/' + encodeURIComponent(name));
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return response.blob();
  },
  downloadUrl: (name) => '/api/files/' + encodeURIComponent(name),
  job: (action, file) => request('POST', '/api/job', file ? { action, file } : { action }),
  temperature: (heater, target) => request('POST', '/api/printer/temperature', { heater, target }),
  jog: (moves) => request('POST', '/api/printer/jog', moves),
  home: (axes) => request('POST', '/api/printer/home', { axes }),
  extrude: (amount) => request('POST', '/api/printer/extrude', { amount }),
  fan: (speed) => request('POST', '/api/printer/fan', { speed }),
  motorsOff: () => request('POST', '/api/printer/motors-off'),
  emergencyStop: () => request('POST', '/api/printer/emergency-stop'),
  connection: () => request('GET', '/api/connection'),
  connect: (port, speed) => request('POST', '/api/connection', {
    action: 'connect', ...(port ? { port } : {}), ...(speed ? { speed } : {}),
  }),
  disconnect: () => request('POST', '/api/connection', { action: 'disconnect' }),
  console: (after) => request('GET', '/api/console?after=' + after),
  send: (command) => request('POST', '/api/console', { command }),
};
