// stale.js - what is live and what is not. While the stream is down or the
// PLC is stopped, every value greys out (body.stale) and the header says why
// and the time of the last sample; the next snapshot or sample brings the
// colour back.
import { clockOf } from './values.js';

export class Staleness {
  constructor(label) {
    this.label = label;
    this.lastSample = null;   // browser time of the newest sample, ms
    this.streamDown = null;   // why the stream is down, or null
    this.stopped = false;
  }

  sampled() {
    this.lastSample = Date.now();
    if (!this.streamDown && !this.stopped && document.body.classList.contains('stale')) this.show();
  }

  // A fresh snapshot: the stream is up again.
  live() { this.streamDown = null; this.show(); }
  lost(why) { this.streamDown = why; this.show(); }
  plcState(state) { this.stopped = state !== 'running'; this.show(); }

  show() {
    const why = this.streamDown || (this.stopped ? 'the PLC is stopped' : null);
    document.body.classList.toggle('stale', !!why);
    if (!why) { this.label.textContent = ''; this.label.title = ''; return; }
    const at = this.lastSample ? `values as of ${clockOf(this.lastSample)}` : 'no values yet';
    this.label.textContent = `stale: ${why}; ${at}`;
    this.label.title = this.lastSample ? `last sample ${new Date(this.lastSample).toString()}` : '';
    if (!this.lastSample) return;
    const asOf = ` (stale: last sample ${clockOf(this.lastSample)})`;
    for (const cell of document.querySelectorAll('td.value')) {
      if (!cell.title.endsWith(')') || !cell.title.includes('stale:')) cell.title += asOf;
    }
  }
}
