// watch.js - named watch lists of variables, kept in the browser's storage,
// the list picked shown above the full table; a link carries a list in its
// address (?watch=NAME:A,B,C) to share it.

const storageKey = 'plc-host.watch-lists';
const pickedKey = 'plc-host.watch-picked';

export class WatchLists {
  constructor() {
    this.lists = {};
    try { this.lists = JSON.parse(localStorage.getItem(storageKey) || '{}') || {}; } catch (e) { this.lists = {}; }
    this.picked = localStorage.getItem(pickedKey) || '';
    if (!this.lists[this.picked]) this.picked = Object.keys(this.lists)[0] || '';
  }

  save() {
    localStorage.setItem(storageKey, JSON.stringify(this.lists));
    localStorage.setItem(pickedKey, this.picked);
  }

  names() { return Object.keys(this.lists).sort(); }
  current() { return this.picked ? this.lists[this.picked] : null; }

  create(name) {
    if (!this.lists[name]) this.lists[name] = [];
    this.picked = name;
    this.save();
  }

  remove(name) {
    delete this.lists[name];
    this.picked = this.names()[0] || '';
    this.save();
  }

  pick(name) { if (this.lists[name]) { this.picked = name; this.save(); } }

  // Adds or takes away a variable (by name) of the list picked; a first
  // variable with no list makes one called "watch".
  toggle(name, on) {
    if (!this.picked) this.create('watch');
    const list = this.lists[this.picked];
    const at = list.indexOf(name);
    if (on && at < 0) list.push(name);
    if (!on && at >= 0) list.splice(at, 1);
    this.save();
  }

  has(name) { const l = this.current(); return !!l && l.includes(name); }

  // The address of the page with the list picked in it.
  link() {
    const url = new URL(location.href);
    url.search = '';
    url.hash = '';
    url.searchParams.set('watch', `${this.picked}:${(this.current() || []).join(',')}`);
    return url.toString();
  }

  // A list in the page's address is stored (under its name) and picked;
  // the address is then cleaned, so a reload keeps what the user changes.
  takeFromAddress(knownNames) {
    const url = new URL(location.href);
    const text = url.searchParams.get('watch');
    if (text === null) return;
    const colon = text.indexOf(':');
    const name = (colon < 0 ? 'shared' : text.slice(0, colon)).trim() || 'shared';
    const vars = (colon < 0 ? text : text.slice(colon + 1)).split(',').map((s) => s.trim().toUpperCase())
      .filter((s) => knownNames.has(s));
    this.lists[name] = [...new Set(vars)];
    this.picked = name;
    this.save();
    url.searchParams.delete('watch');
    history.replaceState(null, '', url.pathname + url.search + url.hash);
  }
}
