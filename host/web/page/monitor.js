// monitor.js - the task monitor: cycle figures and a histogram of execution
// times (sampled by plc-host several times a second).

const us = (ns) => (ns / 1000).toFixed(1) + ' µs';

export function showStatus(s) {
  const set = (id, text) => { document.getElementById(id).textContent = text; };
  const c = s.cycles;
  set('mon-cycles', c.count);
  set('mon-period', (s.period_ns / 1e6).toFixed(0) + ' ms');
  set('mon-min', us(c.execution_ns.min));
  set('mon-mean', us(c.execution_ns.mean));
  set('mon-max', us(c.execution_ns.max));
  set('mon-overruns', c.overruns);
  set('mon-tick', s.tick);
  const r = s.retain;
  set('mon-retain', `restored: ${r.restored}${r.reason ? ' (' + r.reason + ')' : ''}; saved: ${r.last_save ? r.last_save.replace('T', ' ').replace('Z', '') : 'never'}`);
  drawHistogram(document.getElementById('histogram'), s.execution_histogram);
}

function drawHistogram(canvas, h) {
  const g = canvas.getContext('2d');
  const w = canvas.width, ht = canvas.height, base = ht - 16;
  g.clearRect(0, 0, w, ht);
  const counts = h.counts;
  // Only the buckets from the first to the last one used.
  let lo = counts.findIndex((n) => n > 0), hi = counts.length - 1;
  while (hi > 0 && counts[hi] === 0) hi--;
  if (lo < 0) { g.fillStyle = '#777'; g.fillText('no cycles yet', 8, 20); return; }
  lo = Math.max(0, lo - 1); hi = Math.min(counts.length - 1, hi + 1);
  const n = hi - lo + 1, bw = w / n, max = Math.max(...counts);
  g.font = '10px sans-serif';
  for (let i = lo; i <= hi; i++) {
    const x = (i - lo) * bw, bh = max ? (counts[i] / max) * (base - 16) : 0;  // room for the title
    g.fillStyle = '#1f77b4';
    g.fillRect(x + 2, base - bh, bw - 4, bh);
    g.fillStyle = '#555';
    g.fillText(h.edges_us[i] + '', x + 2, ht - 4);
  }
  g.fillText('execution time, µs (from)', 4, 10);
}
