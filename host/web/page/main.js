// main.js - the page: one stream in, the list, the scope, the log, the
// alarms, the trend and the task monitor kept up to date from it.
import { call, follow } from './api.js';
import { buildList, showValue, showForced, applyFilter } from './vars.js';
import { Scope, download } from './scope.js';
import { LogView } from './log.js';
import { showStatus } from './monitor.js';
import { AlarmPanel } from './alarms.js';
import { TrendView } from './trends.js';

const $ = (id) => document.getElementById(id);
const state = { vars: [], numbers: new Map(), snapshotTick: -1, built: false };
const scope = new Scope($('scope'), $('scope-message'));
const log = new LogView($('log'), $('log-missed'));
const alarms = new AlarmPanel({ banner: $('alarm-banner'), list: $('alarms'), history: $('alarm-history'),
  message: $('alarms-message'), historyFilter: $('alarm-history-filter') });
const trends = new TrendView({ chart: $('trend'), add: $('trend-add'), picked: $('trend-picked'), range: $('trend-range'),
  from: $('trend-from'), to: $('trend-to'), show: $('trend-show'), back: $('trend-back'), forward: $('trend-forward'),
  out: $('trend-out'), live: $('trend-live'), shown: $('trend-shown'), message: $('trend-message') }, call);

follow({
  snapshot(s) {
    state.snapshotTick = s.tick;
    state.vars = s.vars;
    for (const v of s.vars) state.numbers.set(v.index, v.number);
    if (!state.built) {
      buildList($('vars'), s.vars, (index, on) => scope.toggle(state.vars[index], on));
      applyFilter($('vars'), $('filter').value);
      state.built = true;
    } else {
      for (const v of s.vars) { showValue(v.index, v.value); showForced(v.index, v.forced); }
    }
    trends.setVariables(s.vars);
    alarms.reload();  // what changed while the stream was away
    // The log of before this connection, and what this page missed meanwhile.
    call('GET', '/api/log?limit=500').then((r) => { if (r.ok) for (const e of r.data.messages) log.add(e); });
  },
  sample(s) {
    if (s.tick <= state.snapshotTick) return;  // already in the snapshot
    for (const [index, literal, number] of s.changes) {
      showValue(index, literal);
      state.vars[index].value = literal;
      state.numbers.set(index, number);
    }
    if (s.forced) {
      const forced = new Set(s.forced);
      for (const v of state.vars) { v.forced = forced.has(v.index); showForced(v.index, v.forced); }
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
    scope.setPeriod(s.period_ns / 1e9);
    showStatus(s);
    log.setLost(Object.values(s.log).reduce((n, l) => n + l.lost, 0));
  },
  connection(kind, text) {
    const c = $('connection');
    c.textContent = text;
    c.className = 'connection ' + kind;
    if (kind === 'lost') { $('state').textContent = 'PLC state unknown'; $('state').className = 'state'; alarms.lost(); }
  },
});

$('filter').addEventListener('input', (e) => applyFilter($('vars'), e.target.value));
$('release-all').addEventListener('click', async () => {
  const r = await call('DELETE', '/api/forces');
  $('vars-message').textContent = r.ok ? r.data.message : r.error;
  $('vars-message').className = 'message' + (r.ok ? '' : ' error');
});
$('scope-window').addEventListener('change', (e) => scope.setWindow(Number(e.target.value)));
$('scope-pause').addEventListener('click', (e) => {
  scope.pause(!scope.paused);
  e.target.textContent = scope.paused ? 'resume' : 'pause';
});
$('scope-csv').addEventListener('click', () => { const t = scope.csv(); if (t) download('scope.csv', t, 'text/csv'); });
$('scope-vcd').addEventListener('click', () => { const t = scope.vcd(); if (t) download('scope.vcd', t, 'text/plain'); });
$('log-level').addEventListener('change', (e) => log.setLevel(Number(e.target.value)));
