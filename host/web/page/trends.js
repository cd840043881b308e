// trends.js - the historian's data as a chart (uPlot): chosen variables over
// the last hour, day or week or a range from-to; zoom by dragging across the
// chart, pan and zoom out with the buttons; while the range ends now, it
// follows the newest rows. Points come from /api/history, reduced in the
// database to about one per pixel (the smallest and largest value of each
// bucket, each at its own time), so a spike of one cycle stays visible.

const ranges = { hour: 3600e3, day: 86400e3, week: 7 * 86400e3 };
const live_every_ms = 2000;
const colours = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b', '#e377c2'];

// "2026-12-24T08:30" (a datetime-local input's value, local time) <-> ms.
function localInput(ms) {
  const d = new Date(ms - new Date(ms).getTimezoneOffset() * 60e3);
  return d.toISOString().slice(0, 16);
}

function shortTime(ms) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export class TrendView {
  // elements: { chart, add, picked, range, from, to, show, back, forward, out, live, shown, message }; call: api.js call
  constructor(elements, call) {
    this.e = elements;
    this.call = call;
    this.vars = [];          // [{ name, type }] from the snapshot
    this.picked = [];        // [{ name, type }]
    this.span = ranges.hour; // ms on screen
    this.to = Date.now();
    this.live = true;        // the range ends now and follows it
    this.plot = null;
    this.timer = null;
    this.fetching = false;
    this.generation = 0;     // answers to an older request are dropped
    this.unconfirmed = null; // the variable picked last, until an answer shows it has history
    this.series = [];        // as last drawn: [{ name, points }]
    this.e.add.addEventListener('change', () => { this.pick(this.e.add.value); this.e.add.value = ''; });
    this.e.range.addEventListener('change', () => this.chooseRange());
    this.e.show.addEventListener('click', () => this.showFromTo());
    this.e.back.addEventListener('click', () => this.pan(-0.5));
    this.e.forward.addEventListener('click', () => this.pan(0.5));
    this.e.out.addEventListener('click', () => this.zoom(this.to - this.span * 1.5, this.to + this.span * 0.5));
    this.e.live.addEventListener('change', () => { if (this.e.live.checked) this.goLive(); else this.setLive(false); });
    this.setLive(true);
  }

  // The rows of the snapshot: the variables one may pick.
  setVariables(vars) {
    if (this.vars.length === vars.length) return;
    this.vars = vars.map((v) => ({ name: v.name, type: v.type }));
    this.e.add.textContent = '';
    this.e.add.append(new Option('add a variable…', ''));
    for (const v of this.vars) this.e.add.append(new Option(v.name, v.name));
  }

  // A variable the historian does not record (404) is taken off again, with
  // the server's word for it, so it does not hold up the others.
  pick(name) {
    const v = this.vars.find((x) => x.name === name);
    if (!v || this.picked.some((p) => p.name === name)) return;
    this.picked.push(v);
    this.unconfirmed = name;
    this.showPicked();
    this.fetch();
  }

  unpick(name) {
    this.picked = this.picked.filter((p) => p.name !== name);
    this.showPicked();
    this.fetch();
  }

  showPicked() {
    this.e.picked.textContent = '';
    for (const p of this.picked) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'picked';
      b.dataset.name = p.name;
      b.textContent = p.name + ' ×';
      b.title = 'remove ' + p.name + ' from the trend';
      b.addEventListener('click', () => this.unpick(p.name));
      this.e.picked.append(b);
    }
  }

  setLive(on) {
    this.live = on;
    this.e.live.checked = on;
    clearInterval(this.timer);
    this.timer = on ? setInterval(() => { this.to = Date.now(); if (!this.fetching) this.fetch(); }, live_every_ms) : null;
  }

  goLive() { this.to = Date.now(); this.setLive(true); this.fetch(); }

  chooseRange() {
    const r = this.e.range.value;
    const custom = r === 'custom';
    this.e.from.hidden = this.e.to.hidden = this.e.show.hidden = !custom;
    if (custom) {
      this.e.from.value = localInput(this.to - this.span);
      this.e.to.value = localInput(this.to);
      return;
    }
    this.span = ranges[r];
    this.goLive();
  }

  showFromTo() {
    const from = new Date(this.e.from.value).getTime(), to = new Date(this.e.to.value).getTime();
    if (!(from < to)) return this.say('from must come before to', true);
    this.zoom(from, to);
  }

  zoom(from, to) {
    const now = Date.now();
    this.span = Math.max(1000, to - from);
    this.to = Math.min(to, now);
    if (to >= now) this.goLive();
    else { this.setLive(false); this.fetch(); }
  }

  // Forward to within a twentieth of the range from now: live again.
  pan(fraction) {
    const shift = this.span * fraction, to = this.to + shift;
    if (fraction > 0 && to >= Date.now() - this.span / 20) return this.goLive();
    this.zoom(this.to - this.span + shift, to);
  }

  say(text, error) {
    this.e.message.textContent = text;
    this.e.message.className = 'message' + (error ? ' error' : '');
  }

  async fetch() {
    const generation = ++this.generation;
    if (!this.picked.length) {
      this.series = [];
      this.draw();
      // An error (a variable refused) stays until the next answer.
      if (!this.e.message.classList.contains('error')) this.say('pick a variable to show what the historian recorded');
      return;
    }
    this.fetching = true;
    const width = Math.max(300, this.e.chart.clientWidth || 600);
    const points = Math.min(2000, Math.max(100, Math.round(width)));
    const from = Math.round(this.to - this.span), to = Math.round(this.to);
    const names = this.picked.map((p) => encodeURIComponent(p.name)).join(',');
    const r = await this.call('GET', `/api/history?name=${names}&from=${from}&to=${to}&points=${points}`);
    this.fetching = false;
    if (!r.ok && r.status === 404 && this.unconfirmed) {
      const name = this.unconfirmed;
      this.unconfirmed = null;
      this.picked = this.picked.filter((p) => p.name !== name);
      this.showPicked();
      await this.fetch();
      this.say(r.error, true);
      return;
    }
    if (generation !== this.generation) return;
    if (!r.ok) { this.say(r.error, true); return; }
    this.unconfirmed = null;
    this.series = r.data.series;
    this.draw();
    this.e.shown.textContent = `${shortTime(from)} – ${shortTime(to)}`;
    this.say(this.series.map((s) => {
      if (!s.points.length) return `${s.name}: no rows in this range`;
      const values = s.points.map((p) => p[1]);
      return `${s.name}: ${s.points.length} points, ${Math.min(...values)} to ${Math.max(...values)}`;
    }).join('; '));
  }

  draw() {
    if (typeof uPlot === 'undefined') return this.say('the chart library is not installed (npm ci at build time)', true);
    const names = this.series.map((s) => s.name).join(',');
    if (!this.plot || this.plotNames !== names) this.build(names);
    if (!this.plot) return;
    // One x axis for all: uPlot.join aligns the series' own times, nulls between.
    const tables = this.series.map((s) => [s.points.map((p) => p[0] / 1000), s.points.map((p) => p[1])]);
    const data = tables.length ? uPlot.join(tables) : [[]];
    this.plot.batch(() => {
      this.plot.setData(data, false);
      this.plot.setScale('x', { min: (this.to - this.span) / 1000, max: this.to / 1000 });
    });
  }

  build(names) {
    if (this.plot) { this.plot.destroy(); this.plot = null; }
    this.plotNames = names;
    if (!this.series.length) return;
    const type = (name) => (this.picked.find((p) => p.name === name) || {}).type;
    const series = [{}];
    this.series.forEach((s, i) => {
      const bool = type(s.name) === 'BOOL';
      series.push({
        label: s.name, scale: bool ? 'bool' : 'num', stroke: colours[i % colours.length], width: 1.5, spanGaps: true,
        paths: bool ? uPlot.paths.stepped({ align: 1 }) : undefined, points: { show: false },
      });
    });
    const opts = {
      width: Math.max(300, this.e.chart.clientWidth || 600), height: 240, series,
      scales: { x: { time: true }, bool: { range: [-0.1, 1.1] }, num: { auto: true } },
      axes: [{}, { scale: 'bool', label: 'BOOL', splits: [0, 1] }, { scale: 'num', side: 1, label: 'SINT / TIME ms' }],
      cursor: { drag: { x: true, y: false, setScale: false } },
      legend: { live: false },
      hooks: {
        // A drag across the chart zooms into it (and fetches that range anew).
        setSelect: [(u) => {
          if (u.select.width < 3) return;
          const from = u.posToVal(u.select.left, 'x') * 1000, to = u.posToVal(u.select.left + u.select.width, 'x') * 1000;
          u.setSelect({ width: 0, height: 0 }, false);
          this.zoom(from, to);
        }],
      },
    };
    this.plot = new uPlot(opts, [[], ...this.series.map(() => [])], this.e.chart);
  }
}
