// log.js - the PLC's log, newest first, with a level filter and the count of
// messages this page missed (numbers count up per level; a gap is a miss).

const names = ['CRITICAL', 'WARNING', 'INFO', 'DEBUG'];
const keep = 500;

export class LogView {
  constructor(list, missedLabel) {
    this.list = list;
    this.missedLabel = missedLabel;
    this.maxLevel = 3;
    this.next = new Map();   // level name -> the number expected next
    this.missed = 0;
    this.lost = 0;
    this.seen = new Set();   // "LEVEL:number" of the entries shown
  }

  setLevel(maxLevel) {
    this.maxLevel = maxLevel;
    for (const li of this.list.children) li.hidden = names.indexOf(li.dataset.level) > maxLevel;
  }

  add(e) {
    const key = `${e.level}:${e.number}`;
    if (this.seen.has(key)) return;
    this.seen.add(key);
    const expected = this.next.get(e.level);
    if (expected !== undefined && e.number > expected) this.missed += e.number - expected;
    if (expected === undefined || e.number >= expected) this.next.set(e.level, e.number + 1);
    const li = document.createElement('li');
    li.className = e.level;
    li.dataset.level = e.level;
    li.textContent = `${e.time.replace('T', ' ').replace('Z', '')}  tick ${e.tick}  ${e.level.padEnd(8)} #${e.number}  ${e.text}`;
    li.hidden = names.indexOf(e.level) > this.maxLevel;
    this.list.prepend(li);
    while (this.list.children.length > keep) {
      const old = this.list.lastElementChild;
      this.seen.delete(`${old.dataset.level}:${old.textContent.match(/#(\d+)/)[1]}`);
      old.remove();
    }
    this.showMissed();
  }

  // Messages overwritten in the PLC's rings before plc-host read them, from the status.
  setLost(n) { this.lost = n; this.showMissed(); }
  showMissed() {
    const parts = [this.missed ? `${this.missed} missed` : 'none missed'];
    if (this.lost) parts.push(`${this.lost} overwritten before plc-host read them`);
    this.missedLabel.textContent = parts.join(', ');
  }
}
