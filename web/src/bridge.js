// The channel to the Quillmar application. In a plain browser there is no
// channel and posting is skipped.

export function post(message) {
  const handler = window.webkit?.messageHandlers?.quillmar;
  if (!handler) return false;
  try {
    handler.postMessage(message);
    return true;
  } catch {
    return false;
  }
}

// Reports command states: the whole list each time it changes, and on demand
// (after a load). `catalogTitles` maps id to the catalog title, so a title is
// only sent where it differs.
export class CommandReporter {
  constructor() {
    this.catalogTitles = new Map();
    this.loaded = false;
    this.last = null;
  }

  setCatalog(catalog) {
    this.loaded = true;
    this.catalogTitles = new Map();
    const walk = (items) => {
      for (const entry of items || []) {
        if (entry && typeof entry === 'object') {
          if (Array.isArray(entry.items) && typeof entry.submenu === 'string') walk(entry.items);
          else if (typeof entry.id === 'string' && typeof entry.title === 'string'
                   && !this.catalogTitles.has(entry.id)) this.catalogTitles.set(entry.id, entry.title);
        }
      }
    };
    for (const menu of catalog?.menus || []) walk(menu.items);
  }

  ids() {
    return [...this.catalogTitles.keys()];
  }

  // states: Map id -> {enabled, checked?, title?}
  report(states, force = false) {
    // Nothing is reported before the catalog says which commands exist.
    if (!this.loaded) return false;
    const list = [];
    for (const id of this.ids()) {
      const s = states.get(id) || { enabled: false };
      const item = { id, enabled: Boolean(s.enabled) };
      if (typeof s.checked === 'boolean') item.checked = s.checked;
      if (typeof s.title === 'string' && s.title !== this.catalogTitles.get(id)) item.title = s.title;
      list.push(item);
    }
    const text = JSON.stringify(list);
    if (!force && text === this.last) return false;
    this.last = text;
    post({ type: 'commands', list });
    return true;
  }
}
