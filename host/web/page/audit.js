// audit.js - the audit trail panel, for the roles that may read it
// (engineers; login.js shows it only to them, and /api/audit refuses the
// rest anyway): the newest records with their time, front end, who, action,
// variable, old and new value and result, filtered by user, variable and a
// time range, and whether the records shown verify against their MACs
// (`plc-host audit verify` checks the whole chain).
//
// Fetched when shown, when a filter changes, on refresh, when the page sees
// a force or release (main.js), and every few seconds while the page is in
// view; an answer older than the last request is dropped.
import { call } from './api.js';
import { localTime } from './values.js';

const shown_rows = 200;
const poll_ms = 5000;

function cell(tr, text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  td.title = text;
  if (className) td.className = className;
  tr.append(td);
  return td;
}

// A datetime-local field's value (local time) as milliseconds since 1970, or ''.
function ms(input) {
  if (!input.value) return '';
  const t = new Date(input.value).getTime();
  return Number.isNaN(t) ? '' : String(t);
}

export class AuditPanel {
  // elements: { panel, table, user, variable, since, until, refresh, chain, message }
  constructor(elements) {
    this.e = elements;
    this.asked = 0;
    this.shownText = null;
    this.timer = null;
    for (const field of [this.e.user, this.e.variable]) field.addEventListener('input', () => this.reload());
    for (const field of [this.e.since, this.e.until]) field.addEventListener('change', () => this.reload());
    this.e.refresh.addEventListener('click', () => this.reload());
  }

  // For a role that may read the trail: the panel, kept up to date.
  show() {
    this.e.panel.hidden = false;
    this.reload();
    this.timer = setInterval(() => { if (!document.hidden) this.reload(); }, poll_ms);
  }

  get shown() { return !this.e.panel.hidden; }

  // Something was done that the trail records (a force, a release).
  changed() { if (this.shown) this.reload(); }

  query() {
    const q = new URLSearchParams({ limit: String(shown_rows) });
    const user = this.e.user.value.trim(), name = this.e.variable.value.trim().toUpperCase();
    if (user) q.set('user', user);
    if (name) q.set('name', name);
    if (ms(this.e.since)) q.set('since', ms(this.e.since));
    if (ms(this.e.until)) q.set('until', ms(this.e.until));
    return q.toString();
  }

  async reload() {
    if (!this.shown) return;
    const asked = ++this.asked;
    const r = await call('GET', '/api/audit?' + this.query());
    if (asked !== this.asked) return;  // a newer request is on its way
    if (!r.ok) {
      this.say(r.error, true);
      return;
    }
    this.say(r.data.records.length ? '' : 'no records match');
    this.showChain(r.data.chain);
    // Drawn again only when something changed (a redraw would lose a selection).
    const text = JSON.stringify(r.data.records);
    if (text === this.shownText) return;
    this.shownText = text;
    this.showRecords(r.data.records);
  }

  say(text, error) {
    this.e.message.textContent = text || '';
    this.e.message.className = 'message' + (error ? ' error' : '');
  }

  showChain(chain) {
    const c = this.e.chain;
    if (!chain || !chain.checked) { c.textContent = ''; c.className = 'message'; return; }
    if (chain.intact) {
      c.textContent = `the ${chain.checked} records shown verify`;
      c.title = 'each record\'s MAC matches its fields and chains on the record before it; ' +
        'plc-host audit verify checks the whole trail';
      c.className = 'message chain-intact';
    } else {
      c.textContent = `record ${chain.first_broken} does not verify: ${chain.why}`;
      c.title = 'the database was changed outside plc-host: run plc-host audit verify';
      c.className = 'message error chain-broken';
    }
  }

  showRecords(records) {
    const table = this.e.table;
    table.textContent = '';
    const head = document.createElement('tr');
    for (const n of ['time', 'front end', 'who', 'action', 'variable', 'old', 'new', 'result']) {
      const th = document.createElement('th');
      th.scope = 'col';
      th.textContent = n;
      head.append(th);
    }
    table.append(head);
    // Newest first, as the log is.
    for (const rec of [...records].reverse()) {
      const tr = document.createElement('tr');
      tr.className = 'record' + (rec.intact ? '' : ' broken') + (rec.result.startsWith('ok') ? '' : ' not-ok');
      tr.dataset.seq = rec.seq;
      // Month, day and time in the browser's zone; the whole UTC stamp on hover.
      cell(tr, (localTime(rec.time_ms) || rec.time).slice(5), 'time').title = `${rec.time} (record ${rec.seq})`;
      cell(tr, rec.front_end, 'front-end');
      cell(tr, rec.who, 'who');
      cell(tr, rec.action, 'action');
      cell(tr, rec.variable, 'variable');
      cell(tr, rec.old, 'old');
      cell(tr, rec.new, 'new');
      cell(tr, rec.result, 'result');
      if (!rec.intact) tr.title = 'does not verify: ' + rec.broken;
      table.append(tr);
    }
  }
}
