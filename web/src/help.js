// The help panel: topics from help.json, searched the way the application's
// Help menu searches them (title words weigh most, then keywords, then text).

export class Help {
  constructor({ list, topic, search }) {
    this.listEl = list;
    this.topicEl = topic;
    this.searchEl = search;
    this.topics = [];
    this.current = null;
    this.searchEl.addEventListener('input', () => this.renderList());
  }

  async load() {
    try {
      const response = await fetch('/src/help.json', { cache: 'no-store' });
      const rows = await response.json();
      this.topics = Array.isArray(rows)
        ? rows.filter((r) => r && typeof r.title === 'string' && typeof r.text === 'string')
        : [];
    } catch {
      this.topics = [];
    }
    this.renderList();
    if (!this.current && this.topics.length) this.show(this.topics[0].title);
  }

  static score(topic, words, phrase) {
    const title = topic.title.toLowerCase();
    const keywords = (topic.keywords || '').toLowerCase();
    const text = topic.text.toLowerCase();
    const atStart = (s, w) => s.startsWith(w) || s.includes(' ' + w);
    let score = 0;
    for (const w of words) {
      if (title.includes(w)) score += atStart(title, w) ? 150 : 100;
      else if (keywords.includes(w)) score += atStart(keywords, w) ? 50 : 35;
      else if (text.includes(w)) score += 8;
      else return -1;
    }
    if (title === phrase) score += 600;
    else if (title.startsWith(phrase)) score += 250;
    else if (title.includes(phrase)) score += 150;
    if (words.length > 1) {
      if (keywords.includes(phrase)) score += 30;
      if (text.includes(phrase)) score += 5;
    }
    return score;
  }

  search(query) {
    const words = query.toLowerCase().split(/\s+/).filter(Boolean);
    if (!words.length) return this.topics;
    const phrase = words.join(' ');
    const found = [];
    this.topics.forEach((t, i) => {
      const s = Help.score(t, words, phrase);
      if (s >= 0) found.push({ s, i, t });
    });
    found.sort((a, b) => b.s - a.s || a.i - b.i);
    if (!found.length) return [];
    const cut = found[0].s >= 100 ? Math.floor(found[0].s / 4) : 0;
    return found.filter((f) => f.s >= cut).map((f) => f.t);
  }

  renderList() {
    const results = this.search(this.searchEl.value);
    this.listEl.replaceChildren();
    if (!results.length) {
      const li = document.createElement('li');
      li.className = 'empty';
      li.textContent = this.topics.length ? 'No topic matches.' : 'Help topics could not be loaded.';
      this.listEl.append(li);
      return;
    }
    for (const t of results) {
      const li = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = t.title;
      if (this.current && t.title === this.current.title) button.classList.add('active');
      button.addEventListener('click', () => this.show(t.title));
      li.append(button);
      this.listEl.append(li);
    }
  }

  // Shows the topic with exactly this title; an unknown title is searched for.
  show(title) {
    const wanted = String(title);
    let topic = this.topics.find((t) => t.title === wanted)
      || this.topics.find((t) => t.title.toLowerCase() === wanted.toLowerCase());
    if (!topic) {
      this.searchEl.value = wanted;
      this.renderList();
      topic = this.search(wanted)[0];
      if (!topic) {
        this.topicEl.replaceChildren();
        const p = document.createElement('p');
        p.textContent = `No help topic is called “${wanted}”.`;
        this.topicEl.append(p);
        return false;
      }
    }
    this.current = topic;
    const h = document.createElement('h3');
    h.textContent = topic.title;
    const p = document.createElement('p');
    p.textContent = topic.text;
    this.topicEl.replaceChildren(h, p);
    this.renderList();
    return true;
  }
}
