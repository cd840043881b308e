// scope.js - the live scope as a logic analyser (uPlot): every BOOL picked in
// a digital lane of its own (labelled, edges sharp, a pulse of one cycle at
// least one pixel wide at any zoom), SINT and TIME on analogue axes below;
// a wall-clock time axis; two cursors with the time between them and each
// trace's value there; zoom (drag, wheel, buttons) and pan; a trigger on a
// BOOL's edge with 20 % of the window before it; export of what is shown as
// CSV and VCD.
//
// Samples come once per tick; a tick's wall time is counted from the first
// sample seen (its arrival time) in periods, so the axis has no jitter.

import { clockOf, localTime } from './values.js';

const keepSeconds = 60;
const laneHeight = 22;
const labelWidth = 130;   // the left axis of both charts: lane names, SINT
const rightWidth = 64;    // the right axis of both charts: TIME
const timeAxisSize = 30;
const colours = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b', '#e377c2'];
const preTrigger = 0.2;

export class Scope {
  constructor({ lanes, analog, message, cursors, triggerState }) {
    this.lanesEl = lanes;
    this.analogEl = analog;
    this.message = message;
    this.cursorsEl = cursors;
    this.triggerState = triggerState;
    this.period = 0.02;          // s per tick, from the status
    this.windowSeconds = 10;
    this.paused = false;
    this.picked = [];            // [{ index, name, type, clock }]
    this.ticks = [];
    this.columns = new Map();    // index -> values, aligned with ticks
    this.anchor = null;          // { tick, time }: wall time (s) of a tick
    this.view = null;            // null: live; { min, max } wall seconds: zoomed
    this.cursor = { a: null, b: null };
    this.trigger = { index: null, edge: 'rise', armed: false, at: null, previous: null };
    this.shown = null;           // { ticks, columns, picked } as last drawn
    this.lanes = null;           // the uPlot of the BOOL lanes
    this.analog = null;          // the uPlot of SINT and TIME
    this.pending = false;
    this.onHold = () => {};      // the scope held itself (a trigger's window is full)
    this.hasLibrary = typeof uPlot !== 'undefined';
    if (!this.hasLibrary) this.message.textContent = 'the chart library is not installed (npm ci at build time)';
    new ResizeObserver(() => this.resize()).observe(this.lanesEl.parentElement);
  }

  setPeriod(seconds) { if (seconds > 0 && seconds !== this.period) { this.period = seconds; this.anchor = null; } }
  setWindow(seconds) {
    this.windowSeconds = seconds;
    if (this.view) this.zoom(seconds / (this.view.max - this.view.min));
    this.redraw();
  }

  timeOf(tick) { return this.anchor ? this.anchor.time + (tick - this.anchor.tick) * this.period : 0; }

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
    const lastTick = this.ticks.length ? this.ticks[this.ticks.length - 1] : null;
    if (lastTick !== null && tick <= lastTick) {
      if (lastTick - tick < 10) return;   // a repeat
      this.clear();                       // the PLC started again from tick 0
    }
    if (!this.anchor) this.anchor = { tick, time: Date.now() / 1000 };
    this.ticks.push(tick);
    for (const p of this.picked) this.columns.get(p.index).push(numberOf(p.index));
    const oldest = tick - Math.round(keepSeconds / this.period);
    let drop = 0;
    while (drop < this.ticks.length && this.ticks[drop] < oldest) drop++;
    if (drop > 0) {
      this.ticks.splice(0, drop);
      for (const c of this.columns.values()) c.splice(0, drop);
    }
    this.checkTrigger(tick, numberOf);
    this.redraw();
  }

  clear() {
    this.ticks = [];
    for (const p of this.picked) this.columns.set(p.index, []);
    this.anchor = null;
    this.view = null;
  }

  pause(on) { this.paused = on; if (!on) { this.view = null; this.redraw(); } }

  // ---- zoom and pan ----
  range() {
    if (this.view) return this.view;
    const last = this.ticks.length ? this.timeOf(this.ticks[this.ticks.length - 1]) : Date.now() / 1000;
    return { min: last - this.windowSeconds, max: last };
  }

  setView(min, max) {
    const span = Math.min(Math.max(max - min, this.period * 4), keepSeconds);
    const mid = (min + max) / 2;
    this.view = { min: mid - span / 2, max: mid + span / 2 };
    this.draw(true);
  }

  zoom(factor, at) {
    const r = this.range();
    const centre = at !== undefined ? at : (r.min + r.max) / 2;
    this.setView(centre - (centre - r.min) / factor, centre + (r.max - centre) / factor);
  }

  pan(fraction) {
    const r = this.range();
    const d = (r.max - r.min) * fraction;
    this.setView(r.min + d, r.max + d);
  }

  live() { this.view = null; this.paused = false; this.draw(true); }

  // ---- trigger ----
  setTrigger(index, edge) {
    this.trigger = { index, edge, armed: false, at: null, previous: null };
    this.triggerState.textContent = index === null ? '' : 'not armed';
  }

  arm() {
    if (this.trigger.index === null) { this.triggerState.textContent = 'pick a BOOL to trigger on'; return; }
    this.trigger.armed = true;
    this.trigger.at = null;
    this.trigger.previous = null;
    this.live();
    this.triggerState.textContent = `armed: waiting for a ${this.trigger.edge === 'rise' ? 'rising' : 'falling'} edge`;
  }

  checkTrigger(tick, numberOf) {
    const t = this.trigger;
    if (!t.armed || t.index === null) return;
    const v = numberOf(t.index);
    if (t.at === null) {
      if (t.previous !== null && v !== null && (t.edge === 'rise' ? t.previous === 0 && v === 1 : t.previous === 1 && v === 0)) {
        t.at = this.timeOf(tick);
        this.triggerState.textContent = `triggered at ${clockOf(t.at * 1000)}: filling the window…`;
      }
      t.previous = v;
      return;
    }
    // The window after the edge is full: hold it, the edge at 20 %.
    if (this.timeOf(tick) >= t.at + this.windowSeconds * (1 - preTrigger)) {
      t.armed = false;
      this.view = { min: t.at - this.windowSeconds * preTrigger, max: t.at + this.windowSeconds * (1 - preTrigger) };
      this.cursor.a = t.at;
      this.draw(true);
      this.paused = true;
      this.onHold();
      this.triggerState.textContent = `triggered at ${clockOf(t.at * 1000)} (held; live resumes)`;
    }
  }

  // ---- charts ----
  bools() { return this.picked.filter((p) => p.type === 'BOOL'); }
  analogues() { return this.picked.filter((p) => p.type !== 'BOOL'); }

  width() { return Math.max(300, this.lanesEl.parentElement.clientWidth - 4); }

  rebuild() {
    for (const k of ['lanes', 'analog']) if (this[k]) { this[k].destroy(); this[k] = null; }
    if (!this.hasLibrary) return;
    if (!this.picked.length) { this.message.textContent = 'tick a variable\'s plot box to draw it'; this.showCursors(); return; }
    this.message.textContent = 'drag to zoom, wheel to zoom, click: cursor A, shift+click: cursor B';
    const bools = this.bools(), analogues = this.analogues();
    const base = {
      width: this.width(),
      legend: { show: false },
      cursor: { sync: { key: 'plc-scope' }, drag: { x: true, y: false, setScale: false }, points: { show: false } },
      hooks: { setSelect: [(u) => this.selected(u)], draw: [(u) => this.drawCursors(u)] },
    };
    // Milliseconds on the axis only when its marks are less than a second apart.
    const timeAxis = (show) => ({ scale: 'x', show, space: 80, size: timeAxisSize,
      values: (u, splits) => splits.map((s) => clockOf(s * 1000).slice(0, splits.length > 1 && splits[1] - splits[0] < 1 ? 12 : 8)) });
    if (bools.length) {
      const names = bools.map((p) => p.name);
      this.lanes = new uPlot({
        ...base,
        height: bools.length * laneHeight + 6 + (analogues.length ? 2 : timeAxisSize),
        padding: [6, rightWidth, 0, 0],
        series: [{}, ...bools.map((p, i) => ({ label: p.name, scale: 'lanes', stroke: colours[i % colours.length], paths: () => null, points: { show: false } }))],
        scales: { x: { time: false }, lanes: { range: [0, bools.length] } },
        axes: [timeAxis(!analogues.length), {
          scale: 'lanes', size: labelWidth, gap: 4, grid: { show: false }, ticks: { show: false },
          splits: () => names.map((_, i) => bools.length - i - 0.5),
          values: () => names,
          font: '11px ui-monospace, monospace',
        }],
        hooks: { ...base.hooks, draw: [(u) => this.drawLanes(u), (u) => this.drawCursors(u)] },
      }, [[], ...bools.map(() => [])], this.lanesEl);
      this.hookMouse(this.lanes);
    }
    if (analogues.length) {
      const sint = analogues.some((p) => p.type === 'SINT');
      const time = analogues.some((p) => p.type === 'TIME' && !p.clock);
      this.analog = new uPlot({
        ...base,
        height: 200,
        series: [{}, ...analogues.map((p, i) => ({
          label: p.name, scale: p.type === 'SINT' ? 'sint' : p.clock ? 'clock' : 'ms',
          stroke: colours[(bools.length + i) % colours.length], width: 1.5,
          paths: uPlot.paths.stepped({ align: 1 }), points: { show: false },
        }))],
        scales: { x: { time: false }, sint: { auto: true }, ms: { auto: true }, clock: { auto: true } },
        axes: [timeAxis(true),
          { scale: sint ? 'sint' : 'ms', size: labelWidth, label: sint ? 'SINT' : 'TIME ms', labelSize: 14 },
          { scale: 'ms', side: 1, size: rightWidth, label: time && sint ? 'TIME ms' : '', labelSize: 14, grid: { show: false } }],
      }, [[], ...analogues.map(() => [])], this.analogEl);
      this.hookMouse(this.analog);
    }
    this.pending = false;
    this.draw(true);
  }

  resize() {
    const w = this.width();
    for (const u of [this.lanes, this.analog]) if (u && Math.abs(u.width - w) > 1) u.setSize({ width: w, height: u.height });
  }

  hookMouse(u) {
    let down = null;
    u.over.addEventListener('mousedown', (e) => { down = e.clientX; });
    u.over.addEventListener('click', (e) => {
      if (down !== null && Math.abs(e.clientX - down) > 3) return;  // a drag: zoom, not a cursor
      const t = u.posToVal(u.cursor.left, 'x');
      if (e.shiftKey) this.cursor.b = t; else this.cursor.a = t;
      this.freeze();
      this.draw(true);
    });
    u.over.addEventListener('wheel', (e) => {
      e.preventDefault();
      this.zoom(e.deltaY < 0 ? 1.25 : 0.8, u.posToVal(u.cursor.left, 'x'));
    }, { passive: false });
  }

  // Cursors and zoom hold the picture still: live again with the live button.
  freeze() { if (!this.view) this.view = this.range(); }

  selected(u) {
    if (u.select.width > 3) {
      const min = u.posToVal(u.select.left, 'x'), max = u.posToVal(u.select.left + u.select.width, 'x');
      this.setView(min, max);
    }
    u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
  }

  redraw() {
    if (this.paused || this.pending || (!this.lanes && !this.analog)) return;
    this.pending = true;
    requestAnimationFrame(() => { this.pending = false; this.draw(); });
  }

  // `force`: a user's zoom, pan or cursor redraws a paused scope too.
  draw(force = false) {
    if (!this.lanes && !this.analog) { this.shown = null; return; }
    if (this.paused && !force && this.shown) return;
    const r = this.range();
    // One sample either side of the range, so the lines reach its edges.
    let from = 0;
    while (from < this.ticks.length && this.timeOf(this.ticks[from]) < r.min) from++;
    let to = this.ticks.length;
    while (to > from && this.timeOf(this.ticks[to - 1]) > r.max) to--;
    const lo = Math.max(0, from - 1), hi = Math.min(this.ticks.length, to + 1);
    const ticks = this.ticks.slice(lo, hi);
    const xs = ticks.map((t) => this.timeOf(t));
    const bools = this.bools(), analogues = this.analogues();
    this.shown = { ticks: this.ticks.slice(from, to), picked: this.picked.slice(),
      columns: this.picked.map((p) => this.columns.get(p.index).slice(from, to)) };
    this.drawn = { xs, columns: new Map(this.picked.map((p) => [p.index, this.columns.get(p.index).slice(lo, hi)])) };
    if (this.lanes) {
      this.lanes.setData([xs, ...bools.map((p) => this.drawn.columns.get(p.index))], false);
      this.lanes.setScale('x', r);
    }
    if (this.analog) {
      this.analog.setData([xs, ...analogues.map((p) => this.drawn.columns.get(p.index))], true);
      this.analog.setScale('x', r);
    }
    this.showCursors();
  }

  // Each lane: low a thin line at its foot, high a filled band with a line
  // on top; runs are merged per device pixel and a high run is at least one
  // pixel wide, so no pulse falls between pixels.
  drawLanes(u) {
    const bools = this.bools();
    if (!this.drawn) return;
    const { xs } = this.drawn;
    const ctx = u.ctx, b = u.bbox, lane = b.height / bools.length;
    const px = (t) => Math.round(u.valToPos(t, 'x', true));
    const left = b.left, right = b.left + b.width;
    ctx.save();
    ctx.beginPath();
    ctx.rect(left, b.top, b.width, b.height);
    ctx.clip();
    bools.forEach((p, k) => {
      const values = this.drawn.columns.get(p.index) || [];
      const top = Math.round(b.top + k * lane + lane * 0.15), foot = Math.round(b.top + (k + 1) * lane - lane * 0.15);
      const colour = colours[k % colours.length];
      ctx.fillStyle = '#eef0f3';
      ctx.fillRect(left, foot, b.width, 1);
      // Each run of one level: from its first sample's pixel to the next
      // run's (or one period on), a high run at least one pixel wide.
      const runs = (level, draw) => {
        for (let i = 0; i < xs.length; i++) {
          if (values[i] !== level) continue;
          let j = i;
          while (j + 1 < xs.length && values[j + 1] === level) j++;
          const x0 = Math.max(left, px(xs[i]));
          const end = j + 1 < xs.length ? px(xs[j + 1]) : px(xs[j] + this.period);
          const x1 = Math.min(right, level === 1 ? Math.max(x0 + 1, end) : end);
          if (x1 > x0 && x0 < right) draw(x0, x1);
          i = j;
        }
      };
      ctx.fillStyle = colour;
      runs(1, (x0, x1) => {
        ctx.globalAlpha = 0.35;
        ctx.fillRect(x0, top, x1 - x0, foot - top);
        ctx.globalAlpha = 1;
        ctx.fillRect(x0, top, x1 - x0, 2);
        ctx.fillRect(x0, top, 1, foot - top);
        ctx.fillRect(x1 - 1, top, 1, foot - top);
      });
      runs(0, (x0, x1) => ctx.fillRect(x0, foot - 1, x1 - x0, 2));  // the low level
    });
    ctx.restore();
  }

  drawCursors(u) {
    const ctx = u.ctx, b = u.bbox;
    for (const [name, t, colour] of [['A', this.cursor.a, '#111'], ['B', this.cursor.b, '#b00']]) {
      if (t === null) continue;
      const x = Math.round(u.valToPos(t, 'x', true));
      if (x < b.left || x > b.left + b.width) continue;
      ctx.save();
      ctx.fillStyle = colour;
      ctx.fillRect(x, b.top, 1, b.height);
      ctx.font = '11px sans-serif';
      ctx.fillText(name, x + 3, b.top + 11);
      ctx.restore();
    }
  }

  // The value of a picked row at wall time t: the sample at or before it.
  valueAt(index, t) {
    let i = this.ticks.length - 1;
    while (i >= 0 && this.timeOf(this.ticks[i]) > t) i--;
    if (i < 0) return null;
    const v = this.columns.get(index)[i];
    return v === undefined ? null : v;
  }

  showCursors() {
    const el = this.cursorsEl;
    const { a, b } = this.cursor;
    el.textContent = '';
    if (a === null && b === null) return;
    const table = document.createElement('table');
    const row = (cells, header) => {
      const tr = document.createElement('tr');
      for (const c of cells) {
        const td = document.createElement(header ? 'th' : 'td');
        td.textContent = c;
        tr.append(td);
      }
      table.append(tr);
    };
    const fmt = (p, v) => (v === null ? '–' : p.type === 'BOOL' ? (v ? 'TRUE' : 'FALSE') : p.clock ? localTime(v) : String(v));
    const at = (t) => (t === null ? '–' : clockOf(t * 1000));
    row(['', `A ${at(a)}`, `B ${at(b)}`], true);
    for (const p of this.picked) row([p.name, a === null ? '–' : fmt(p, this.valueAt(p.index, a)), b === null ? '–' : fmt(p, this.valueAt(p.index, b))]);
    el.append(table);
    if (a !== null && b !== null) {
      const d = document.createElement('p');
      const ms = (b - a) * 1000;
      d.className = 'delta';
      d.textContent = `B − A = ${ms.toFixed(1)} ms (${Math.round(ms / (this.period * 1000))} cycles)`;
      el.append(d);
    }
    const clear = document.createElement('button');
    clear.type = 'button';
    clear.textContent = 'clear cursors';
    clear.onclick = () => { this.cursor = { a: null, b: null }; this.draw(true); };
    el.append(clear);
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
