// scope.js - the live chart (uPlot): picked variables over a chosen window,
// pause and resume, and export of what is on screen as CSV and VCD.
// Values are recorded at every sample tick; BOOL rows are drawn as steps on
// a 0/1 scale of their own, SINT and TIME (in ms) as numbers.

const keep_seconds = 60;

export class Scope {
  constructor(element, message) {
    this.element = element;
    this.message = message;
    this.period = 0.02;          // s per tick, from the status
    this.windowSeconds = 10;
    this.paused = false;
    this.picked = [];            // [{ index, name, type }]
    this.ticks = [];
    this.columns = new Map();    // index -> values, aligned with ticks
    this.shown = null;           // { ticks, columns } as last drawn
    this.plot = null;
    this.pending = false;
    if (typeof uPlot === 'undefined') this.message.textContent = 'the chart library is not installed (npm ci at build time)';
  }

  setPeriod(seconds) { if (seconds > 0) this.period = seconds; }
  setWindow(seconds) { this.windowSeconds = seconds; this.redraw(); }

  toggle(info, on) {
    if (on && !this.picked.some((p) => p.index === info.index)) {
      this.picked.push(info);
      this.columns.set(info.index, this.ticks.map(() => null));
    } else if (!on) {
      this.picked = this.picked.filter((p) => p.index !== info.index);
      this.columns.delete(info.index);
    }
    this.rebuild();
  }

  // One sample: the tick and the current number of every row.
  record(tick, numberOf) {
    if (this.ticks.length && tick <= this.ticks[this.ticks.length - 1]) return;
    this.ticks.push(tick);
    for (const p of this.picked) this.columns.get(p.index).push(numberOf(p.index));
    const oldest = tick - Math.round(keep_seconds / this.period);
    let drop = 0;
    while (drop < this.ticks.length && this.ticks[drop] < oldest) drop++;
    if (drop > 0) {
      this.ticks.splice(0, drop);
      for (const c of this.columns.values()) c.splice(0, drop);
    }
    this.redraw();
  }

  pause(on) { this.paused = on; if (!on) this.redraw(); }

  rebuild() {
    if (this.plot) { this.plot.destroy(); this.plot = null; }
    if (typeof uPlot === 'undefined') return;
    if (!this.picked.length) { this.message.textContent = 'tick a variable\'s scope box to plot it'; return; }
    this.message.textContent = '';
    const series = [{ label: 's' }];
    const colours = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b', '#e377c2'];
    this.picked.forEach((p, i) => {
      const bool = p.type === 'BOOL';
      series.push({
        label: p.name, scale: bool ? 'bool' : 'num', stroke: colours[i % colours.length], width: 2,
        paths: bool ? uPlot.paths.stepped({ align: 1 }) : undefined, points: { show: false },
      });
    });
    const opts = {
      width: Math.max(300, this.element.clientWidth || 600), height: 240, series,
      scales: { x: { time: false }, bool: { range: [-0.1, 1.1] }, num: { auto: true } },
      axes: [{ label: 's' }, { scale: 'bool', label: 'BOOL', splits: [0, 1] }, { scale: 'num', side: 1, label: 'SINT / TIME ms' }],
      legend: { live: false },
    };
    this.plot = new uPlot(opts, [[], ...this.picked.map(() => [])], this.element);
    this.pending = false;
    this.draw();
  }

  redraw() {
    if (this.paused || !this.plot || this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => { this.pending = false; this.draw(); });
  }

  draw() {
    if (!this.plot || this.paused) return;
    const last = this.ticks.length ? this.ticks[this.ticks.length - 1] : 0;
    const first = last - Math.round(this.windowSeconds / this.period);
    let from = 0;
    while (from < this.ticks.length && this.ticks[from] < first) from++;
    const ticks = this.ticks.slice(from);
    const columns = this.picked.map((p) => this.columns.get(p.index).slice(from));
    this.shown = { ticks, columns, picked: this.picked.slice() };
    this.plot.setData([ticks.map((t) => t * this.period), ...columns]);
  }

  // ---- export of what is on screen ----
  csv() {
    const s = this.shown;
    if (!s || !s.ticks.length) return null;
    const lines = [['tick', 'time_s', ...s.picked.map((p) => p.name)].join(',')];
    s.ticks.forEach((t, i) => {
      lines.push([t, (t * this.period).toFixed(3), ...s.columns.map((c) => (c[i] === null ? '' : c[i]))].join(','));
    });
    return lines.join('\n') + '\n';
  }

  vcd() {
    const s = this.shown;
    if (!s || !s.ticks.length) return null;
    const ids = s.picked.map((_, i) => String.fromCharCode(33 + i));
    const out = ['$date ' + new Date().toISOString() + ' $end', '$version plc-host web scope $end', '$timescale 1 ms $end',
      '$scope module PLC_VELDRA $end'];
    s.picked.forEach((p, i) => {
      const kind = p.type === 'BOOL' ? 'wire 1' : p.type === 'SINT' ? 'integer 8' : 'real 64';
      out.push(`$var ${kind} ${ids[i]} ${p.name} $end`);
    });
    out.push('$upscope $end', '$enddefinitions $end');
    const value = (p, v, id) => {
      if (p.type === 'BOOL') return `${v ? 1 : 0}${id}`;
      if (p.type === 'SINT') return `b${((v & 0xff) >>> 0).toString(2)} ${id}`;
      return `r${v} ${id}`;
    };
    const last = s.picked.map(() => undefined);
    // Time 0 is the first tick with a value: before a variable is picked its column is empty.
    const first = s.ticks.findIndex((_, i) => s.columns.some((c) => c[i] !== null));
    if (first < 0) return null;
    const t0 = s.ticks[first];
    s.ticks.forEach((t, i) => {
      const changes = [];
      s.columns.forEach((c, k) => {
        if (c[i] !== null && c[i] !== last[k]) { changes.push(value(s.picked[k], c[i], ids[k])); last[k] = c[i]; }
      });
      if (changes.length) out.push('#' + Math.round((t - t0) * this.period * 1000), ...changes);
    });
    return out.join('\n') + '\n';
  }
}

export function download(name, text, type) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type }));
  a.download = name;
  document.body.append(a);
  a.click();
  setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
}
