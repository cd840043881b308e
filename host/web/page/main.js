// main.js - the page: one stream in; the rows, the watch list, the Forces
// panel, the scope, the log, the alarms, the trend and the task monitor kept
// up to date from it.
import { call, follow } from './api.js';
import { buildList, buildWatchRows, showValue, showForced, clearNotices, setChecked, setHooks, applyFilter } from './vars.js';
import { ForcesPanel } from './forces.js';
import { Staleness } from './stale.js';
import { WatchLists } from './watch.js';
import { keyboard } from './keyboard.js';
import { Scope, download } from './scope.js';
import { LogView } from './log.js';
import { showStatus } from './monitor.js';
import { AlarmPanel } from './alarms.js';
import { TrendView } from './trends.js';
import { signedIn } from './login.js';
import { AuditPanel } from './audit.js';

const $ = (id) => document.getElementById(id);
const state = { vars: [], numbers: new Map(), snapshotTick: -1, built: false, plcState: null, forcedKey: '' };
const scope = new Scope({ lanes: $('scope-lanes'), analog: $('scope'), message: $('scope-message'),
  cursors: $('scope-cursors'), triggerState: $('trigger-state') });
scope.onHold = () => { $('scope-pause').textContent = 'resume'; };
const log = new LogView($('log'), $('log-missed'));
const alarms = new AlarmPanel({ banner: $('alarm-banner'), list: $('alarms'), history: $('alarm-history'),
  message: $('alarms-message'), historyFilter: $('alarm-history-filter') });
const trends = new TrendView({ chart: $('trend'), add: $('trend-add'), picked: $('trend-picked'), range: $('trend-range'),
  from: $('trend-from'), to: $('trend-to'), show: $('trend-show'), back: $('trend-back'), forward: $('trend-forward'),
  out: $('trend-out'), live: $('trend-live'), shown: $('trend-shown'), message: $('trend-message') }, call);
const stale = new Staleness($('staleness'));
const forces = new ForcesPanel({ body: document.querySelector('#forces tbody'), none: $('forces-none'),
  count: $('forces-count'), releaseAll: $('release-all'), message: $('forces-message') });
const watch = new WatchLists();
const audit = new AuditPanel({ panel: $('audit-panel'), table: $('audit'), user: $('audit-user'), variable: $('audit-variable'),
  since: $('audit-since'), until: $('audit-until'), refresh: $('audit-refresh'), chain: $('audit-chain'),
  message: $('audit-message') });

setHooks({
  onScope(index, on) { setChecked(index, 'scope', on); scope.toggle(state.vars[index], on); },
  onWatch(index, on) { watch.toggle(state.vars[index].name, on); showWatch(); },
  isScoped: (index) => scope.picked.some((p) => p.index === index),
  isWatched: (index) => watch.has(state.vars[index].name),
});

function showWatch() {
  const select = $('watch-list');
  select.textContent = '';
  if (!watch.names().length) {
    const o = document.createElement('option');
    o.value = '';
    o.textContent = '(none: tick a row\'s watch box)';
    select.append(o);
  }
  for (const name of watch.names()) {
    const o = document.createElement('option');
    o.value = o.textContent = name;
    o.selected = name === watch.picked;
    select.append(o);
  }
  const list = watch.current();
  $('watch-delete').disabled = $('watch-link').disabled = !list;
  const byName = new Map(state.vars.map((v) => [v.name, v]));
  buildWatchRows($('watch-rows'), list ? list.map((n) => byName.get(n)).filter(Boolean) : null);
  filter();
  for (const v of state.vars) setChecked(v.index, 'watch', watch.has(v.name));
}

// Who forced what: the stream says which rows are forced, /api/vars by whom.
async function refreshForces() {
  const r = await call('GET', '/api/vars');
  if (!r.ok) return;
  for (const v of r.data.vars) {
    state.vars[v.index].forced = v.forced;
    state.vars[v.index].forced_by = v.forced_by;
    state.vars[v.index].forced_since = v.forced_since;
  }
  forces.set(state.vars);
  audit.changed();  // a force or release: its record is there
}

const session = await signedIn();  // the login form first, when plc-host has users
if (session && session.may && session.may.audit) audit.show();  // engineers only

follow({
  snapshot(s) {
    state.snapshotTick = s.tick;
    state.vars = s.vars;
    for (const v of s.vars) state.numbers.set(v.index, v.number);
    if (!state.built) {
      watch.takeFromAddress(new Set(s.vars.map((v) => v.name)));
      buildList($('vars'), s.vars);
      filter();
      const trigger = $('trigger-var');
      for (const v of s.vars.filter((x) => x.type === 'BOOL')) {
        const o = document.createElement('option');
        o.value = v.index;
        o.textContent = v.name;
        trigger.append(o);
      }
      state.built = true;
    } else {
      // A new connection: what any notice said belongs to before it.
      clearNotices();
      for (const v of s.vars) { showValue(v.index, v.value, v.number); showForced(v.index, v.forced); }
    }
    trends.setVariables(s.vars);
    alarms.reload();  // what changed while the stream was away
    showWatch();
    state.forcedKey = s.vars.filter((v) => v.forced).map((v) => v.index).join(',');
    forces.set(s.vars);
    stale.live();
    // The log of before this connection, and what this page missed meanwhile.
    call('GET', '/api/log?limit=500').then((r) => { if (r.ok) for (const e of r.data.messages) log.add(e); });
  },
  sample(s) {
    if (s.tick <= state.snapshotTick && s.tick > state.snapshotTick - 10) return;  // already in the snapshot
    stale.sampled();
    for (const [index, literal, number] of s.changes) {
      showValue(index, literal, number);
      forces.value(index, literal, number);
      state.vars[index].value = literal;
      state.vars[index].number = number;
      state.numbers.set(index, number);
    }
    if (s.forced) {
      const forced = new Set(s.forced);
      for (const v of state.vars) { v.forced = forced.has(v.index); showForced(v.index, v.forced); }
      const key = s.forced.join(',');
      if (key !== state.forcedKey) { state.forcedKey = key; refreshForces(); }
    }
    scope.record(s.tick, (index) => (state.numbers.has(index) ? state.numbers.get(index) : null));
  },
  log(e) { log.add(e); },
  alarm() { alarms.transition(); },
  status(s) {
    $('plc-id').textContent = 'PLC ' + s.plc_id;
    const st = $('state');
    st.textContent = s.state === 'running' ? 'PLC running' : 'PLC stopped';
    st.className = 'state ' + s.state;
    // Stopped or started again: a notice of the other state no longer holds.
    if (state.plcState !== null && state.plcState !== s.state) clearNotices();
    state.plcState = s.state;
    stale.plcState(s.state);
    scope.setPeriod(s.period_ns / 1e9);
    showStatus(s);
    log.setLost(Object.values(s.log).reduce((n, l) => n + l.lost, 0));
  },
  connection(kind, text) {
    const c = $('connection');
    c.textContent = text;
    c.className = 'connection ' + kind;
    if (kind === 'lost') {
      $('state').textContent = 'PLC state unknown';
      $('state').className = 'state';
      state.plcState = null;
      stale.lost(text.replace(/: reconnecting…$/, ''));
      alarms.lost();
    }
  },
});

const filter = () => applyFilter([$('watch-rows'), $('vars')], $('filter').value);
$('filter').addEventListener('input', filter);
keyboard($('filter'));

$('watch-list').addEventListener('change', (e) => { watch.pick(e.target.value); showWatch(); });
$('watch-new').addEventListener('click', () => {
  const name = (prompt('name of the new watch list') || '').trim();
  if (name) { watch.create(name); showWatch(); }
});
$('watch-delete').addEventListener('click', () => {
  if (watch.picked && confirm(`delete the watch list "${watch.picked}"?`)) { watch.remove(watch.picked); showWatch(); }
});
$('watch-link').addEventListener('click', async () => {
  const url = $('watch-url');
  url.value = watch.link();
  url.hidden = false;
  url.select();
  try { await navigator.clipboard.writeText(url.value); } catch (e) { /* the field shows it */ }
});

$('scope-window').addEventListener('change', (e) => scope.setWindow(Number(e.target.value)));
$('scope-pause').addEventListener('click', (e) => {
  scope.pause(!scope.paused);
  e.target.textContent = scope.paused ? 'resume' : 'pause';
});
$('scope-zoom-in').addEventListener('click', () => scope.zoom(2));
$('scope-zoom-out').addEventListener('click', () => scope.zoom(0.5));
$('scope-pan-left').addEventListener('click', () => scope.pan(-0.25));
$('scope-pan-right').addEventListener('click', () => scope.pan(0.25));
$('scope-live').addEventListener('click', () => { scope.live(); $('scope-pause').textContent = 'pause'; });
const setTrigger = () => {
  const v = $('trigger-var').value;
  scope.setTrigger(v === '' ? null : Number(v), $('trigger-edge').value);
};
$('trigger-var').addEventListener('change', setTrigger);
$('trigger-edge').addEventListener('change', setTrigger);
$('trigger-arm').addEventListener('click', () => { scope.arm(); $('scope-pause').textContent = 'pause'; });
$('scope-csv').addEventListener('click', () => { const t = scope.csv(); if (t) download('scope.csv', t, 'text/csv'); });
$('scope-vcd').addEventListener('click', () => { const t = scope.vcd(); if (t) download('scope.vcd', t, 'text/plain'); });
$('log-level').addEventListener('change', (e) => log.setLevel(Number(e.target.value)));
