// forces.js - the Forces panel: every forced variable with its value, who
// forced it and since when (from /api/vars), a release button each and
// release all, which asks first.
import { call } from './api.js';
import { confirmAction } from './confirm.js';
import { Notice } from './notice.js';
import { localTime, valueText } from './values.js';

export class ForcesPanel {
  constructor({ body, none, count, releaseAll, message }) {
    this.body = body;
    this.none = none;
    this.count = count;
    this.notice = new Notice(message);
    this.rows = new Map();  // index -> { tr, value }
    releaseAll.addEventListener('click', async () => {
      const n = this.rows.size;
      if (!n) { this.notice.show('no variable is forced'); return; }
      const names = [...this.rows.values()].map((r) => r.info.name).join(', ');
      const yes = await confirmAction(releaseAll, {
        title: `Release all ${n} force${n === 1 ? '' : 's'}?`, action: 'release all',
        text: `${names} go back to the program's values.` });
      if (!yes) return;
      const r = await call('DELETE', '/api/forces');
      if (!r.ok) this.notice.show(r.error);
      releaseAll.focus();
    });
  }

  // The forced rows, as /api/vars lists them (forced, forced_by, forced_since).
  set(vars) {
    this.notice.clear();
    this.body.textContent = '';
    this.rows.clear();
    for (const v of vars) {
      if (!v.forced) continue;
      const tr = document.createElement('tr');
      tr.dataset.name = v.name;
      const cell = (cls, text, title) => {
        const td = document.createElement('td');
        td.className = cls;
        td.textContent = text;
        if (title) td.title = title;
        tr.append(td);
        return td;
      };
      cell('name', v.name, v.name);
      const value = cell('value', '');
      cell('by', v.forced_by || 'unknown', v.forced_by || '');
      const since = v.forced_since ? localTime(Date.parse(v.forced_since)) : '';
      cell('since', since ? since.slice(11, 19) : '–', since || '');
      const td = document.createElement('td');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'release';
      b.textContent = 'release';
      b.setAttribute('aria-label', `release the force of ${v.name}`);
      b.onclick = async () => {
        const r = await call('DELETE', `/api/vars/${encodeURIComponent(v.name)}/force`);
        if (!r.ok) this.notice.show(r.error);
      };
      td.append(b);
      tr.append(td);
      this.body.append(tr);
      this.rows.set(v.index, { tr, value, info: v });
      this.value(v.index, v.value, v.number);
    }
    const n = this.rows.size;
    this.none.hidden = n > 0;
    this.body.parentElement.hidden = n === 0;
    this.count.textContent = n ? `${n} forced` : '';
  }

  value(index, literal, number) {
    const r = this.rows.get(index);
    if (!r) return;
    const { text, title } = valueText(r.info, literal, number);
    r.value.textContent = text;
    r.value.title = title;
  }
}
