// alarms.js - the alarm banner, the list of alarms as they stand (severity,
// state, time, value, message; acknowledge and shelve) and the alarm history.
// The list is fetched again at every alarm event of the stream and at every
// fresh snapshot (a reconnect), so the page never shows a state it missed.
import { call } from './api.js';

const history_rows = 200;

// Severity 1-1000 as the configuration names it (docs/alarms.md).
export function severityLevel(severity) {
  if (severity >= 900) return 'critical';
  if (severity >= 700) return 'high';
  if (severity >= 500) return 'medium';
  return 'low';
}

const waiting = new Set(['active-unacknowledged', 'cleared-unacknowledged']);
const active = new Set(['active-unacknowledged', 'active-acknowledged']);

function time(ms) {
  if (!ms) return '';
  const d = new Date(ms);
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

function cell(tr, text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  tr.append(td);
  return td;
}

function headRow(names) {
  const tr = document.createElement('tr');
  for (const n of names) { const th = document.createElement('th'); th.textContent = n; tr.append(th); }
  return tr;
}

function button(text, className, title, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.className = className;
  b.title = title;
  b.addEventListener('click', onClick);
  return b;
}

export class AlarmPanel {
  // elements: { banner, list, history, message, historyFilter }
  constructor(elements) {
    this.e = elements;
    this.alarms = [];
    this.transitions = [];
    this.loading = null;
    this.again = false;
    this.listNote = false;  // the message speaks of the list itself (none configured, state unknown)
    this.e.historyFilter.addEventListener('input', () => this.showHistory());
  }

  // Fetches the list and the history; calls that arrive while one runs
  // are folded into one more after it.
  reload() {
    if (this.loading) { this.again = true; return this.loading; }
    this.loading = (async () => {
      do {
        this.again = false;
        const [list, past] = await Promise.all([
          call('GET', '/api/alarms'), call('GET', `/api/alarms/history?limit=${history_rows}`)]);
        // Drawn again only when something changed: a redraw under the
        // pointer would swallow a click on a button of the old list.
        if (list.ok) {
          const text = JSON.stringify(list.data.alarms);
          if (text !== this.shownList || this.listNote) { this.shownList = text; this.alarms = list.data.alarms; this.showList(); }
        } else {
          this.say(list.error, true);
        }
        if (past.ok) {
          const text = JSON.stringify(past.data.transitions);
          if (text !== this.shownHistory) { this.shownHistory = text; this.transitions = past.data.transitions; this.showHistory(); }
        }
      } while (this.again);
      this.loading = null;
    })();
    return this.loading;
  }

  // The stream is lost: what the list showed may no longer hold.
  lost() {
    this.alarms = [];
    this.shownList = null;
    this.e.list.textContent = '';
    this.e.banner.hidden = true;
    this.say('the alarms\' state is unknown while plc-host is not reachable', true);
    this.listNote = true;  // said until the list is back
  }

  // An alarm event of the stream: a transition just stored.
  transition() { this.reload(); }

  say(text, error) {
    this.e.message.textContent = text || '';
    this.e.message.className = 'message' + (error ? ' error' : '');
  }

  async act(method, path, body) {
    const r = await call(method, path, body);
    // 403: the signed-in user's role may not do this; the server's text says so.
    this.say(r.ok ? r.data.message : r.error, !r.ok);
    this.reload();
  }

  ack(name) { return this.act('POST', `/api/alarms/${encodeURIComponent(name)}/ack`, {}); }
  shelve(name, duration) {
    return this.act('POST', `/api/alarms/${encodeURIComponent(name)}/shelve`, { for: duration });
  }

  showBanner() {
    const b = this.e.banner;
    b.textContent = '';
    const shown = this.alarms.filter((a) => waiting.has(a.state) || a.state === 'active-acknowledged');
    if (!shown.length) { b.hidden = true; return; }
    const worst = shown.reduce((w, a) => (a.severity > w.severity ? a : w));
    const unacked = shown.filter((a) => waiting.has(a.state)).length;
    b.hidden = false;
    b.className = 'alarm-banner severity-' + severityLevel(worst.severity) + (unacked ? ' unacknowledged' : '');
    const text = document.createElement('span');
    const counts = [];
    const activeCount = shown.filter((a) => active.has(a.state)).length;
    if (activeCount) counts.push(`${activeCount} active`);
    if (unacked) counts.push(`${unacked} to acknowledge`);
    text.textContent = `${counts.join(', ')}: ${worst.name}: ${worst.message}`;
    b.append(text);
    if (unacked) b.append(button('ack all', 'ack-all', 'acknowledge every alarm waiting', () => this.ack('all')));
  }

  showList() {
    const table = this.e.list;
    table.textContent = '';
    this.showBanner();
    if (!this.alarms.length) {
      this.say('no alarms are configured ([[alarm]] in the configuration file)');
      this.listNote = true;
      return;
    }
    table.append(headRow(['severity', 'name', 'state', 'since', 'value', 'message', '', '']));
    for (const a of this.alarms) {
      const tr = document.createElement('tr');
      tr.className = 'alarm ' + a.state + (active.has(a.state) ? ' severity-' + severityLevel(a.severity) : '');
      tr.dataset.name = a.name;
      cell(tr, String(a.severity), 'severity severity-' + severityLevel(a.severity)).title = severityLevel(a.severity);
      cell(tr, a.name, 'name');
      cell(tr, a.state, 'state');
      cell(tr, time(a.since_ms), 'since').title = 'tick ' + a.tick;
      cell(tr, a.value, 'value');
      const who = [];
      if (a.ack_user) who.push('acknowledged by ' + a.ack_user);
      if (a.shelved_until_ms) who.push(`shelved until ${time(a.shelved_until_ms)} by ${a.shelved_by}`);
      cell(tr, a.message + (who.length ? ' (' + who.join('; ') + ')' : ''), 'message');
      const ack = cell(tr, '', 'ack');
      if (waiting.has(a.state)) ack.append(button('ack', 'ack', 'acknowledge ' + a.name, () => this.ack(a.name)));
      const shelve = cell(tr, '', 'shelve');
      if (a.shelved_until_ms) {
        shelve.append(button('unshelve', 'unshelve', 'end the shelving', () => this.shelve(a.name, '0')));
      } else {
        const pick = document.createElement('select');
        pick.className = 'shelve-for';
        for (const d of ['15m', '1h', '8h', '24h']) pick.append(new Option(d, d, d === '1h', d === '1h'));
        shelve.append(pick, button('shelve', 'shelve', 'shelve (an engineer\'s call): raises are acknowledged at once until the time is up',
          () => this.shelve(a.name, pick.value)));
      }
      table.append(tr);
    }
    if (this.listNote) { this.say(''); this.listNote = false; }
  }

  showHistory() {
    const table = this.e.history;
    table.textContent = '';
    const filter = this.e.historyFilter.value.trim().toUpperCase();
    table.append(headRow(['time', 'name', 'event', 'state', 'value', 'message', 'who']));
    for (const t of this.transitions) {
      if (filter && !t.name.toUpperCase().includes(filter)) continue;
      const tr = document.createElement('tr');
      tr.className = 'transition ' + t.event;
      tr.dataset.name = t.name;
      cell(tr, time(t.time_ms), 'time').title = 'tick ' + t.tick + (t.gap_cycles ? `, ${t.gap_cycles} cycles unseen before it` : '');
      cell(tr, t.name, 'name');
      cell(tr, t.event, 'event' + (t.gap_cycles ? ' gap' : ''));
      cell(tr, t.state, 'state');
      cell(tr, t.value, 'value');
      cell(tr, t.message, 'message');
      cell(tr, t.who, 'who');
      table.append(tr);
    }
  }
}
