// notice.js - a row's error as a small notice of one line that belongs to
// its moment: the full text on hover, gone after a few seconds or at the
// row's next change of state, whichever comes first.

const shownFor = 6000;  // ms before a notice fades

export class Notice {
  constructor(cell) {
    this.cell = cell;
    this.timer = null;
    cell.setAttribute('role', 'status');
    cell.setAttribute('aria-live', 'polite');
  }

  show(text) {
    this.clear();
    const span = document.createElement('span');
    span.className = 'notice';
    span.textContent = text;
    span.title = text;
    this.cell.append(span);
    this.timer = setTimeout(() => {
      span.classList.add('fading');
      this.timer = setTimeout(() => this.clear(), 600);
    }, shownFor);
  }

  // The state that caused it has gone (forced, released, restarted, reconnected).
  clear() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.cell.textContent = '';
  }

  get text() { return this.cell.textContent; }
}
