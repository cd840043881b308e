// vars.js - the variable rows: grouped by block instance, live values, forced
// marks, filter, and force / write / release per row, each change asked for
// in a confirmation first. A row may be shown twice (in a watch list and in
// the full table): every view of it is kept up to date.
import { call } from './api.js';
import { confirmAction } from './confirm.js';
import { Notice } from './notice.js';
import { valueText } from './values.js';

const views = new Map();  // index -> [{ info, tr, value, notice, input, scope, watch, watchList }]
const last = new Map();   // index -> { literal, number, forced }
let hooks = { onScope() {}, onWatch() {}, isScoped: () => false, isWatched: () => false };

export function setHooks(h) { hooks = { ...hooks, ...h }; }

export function buildList(container, vars) {
  container.textContent = '';
  for (const [index, list] of views) views.set(index, list.filter((v) => v.watchList));
  const groups = new Map();
  for (const v of vars) {
    last.set(v.index, { literal: v.value, number: v.number, forced: v.forced });
    const group = v.block || 'PLC_VELDRA';
    if (!groups.has(group)) {
      const details = document.createElement('details');
      details.open = true;
      details.dataset.block = group;
      const summary = document.createElement('summary');
      summary.textContent = group;
      details.append(summary, table());
      container.append(details);
      groups.set(group, details.querySelector('tbody'));
    }
    groups.get(group).append(makeRow(v, false));
  }
}

// The rows of the watch list shown, in its order (null: no list).
export function buildWatchRows(container, infos) {
  container.textContent = '';
  for (const [index, list] of views) views.set(index, list.filter((v) => !v.watchList));
  if (!infos) return;
  if (!infos.length) {
    const p = document.createElement('p');
    p.className = 'message';
    p.textContent = 'this list is empty: tick a row\'s watch box to add it';
    container.append(p);
    return;
  }
  const t = table();
  t.classList.add('watched');
  for (const info of infos) t.querySelector('tbody').append(makeRow(info, true));
  container.append(t);
}

function table() {
  const t = document.createElement('table');
  t.className = 'vars';
  const cols = document.createElement('colgroup');
  for (const c of ['index', 'name', 'type', 'scope', 'watch', 'value', 'forced', 'edit', 'menu', 'err']) {
    const col = document.createElement('col');
    col.className = 'col-' + c;
    cols.append(col);
  }
  const head = document.createElement('thead');
  const tr = document.createElement('tr');
  for (const text of ['#', 'name', 'type', 'plot', 'watch', 'value', '', 'force / write / release', '', '']) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.textContent = text;
    tr.append(th);
  }
  head.append(tr);
  t.append(cols, head, document.createElement('tbody'));
  return t;
}

function makeRow(v, inWatchList) {
  const tr = document.createElement('tr');
  tr.className = 'var';
  tr.dataset.name = v.name;
  tr.dataset.type = v.type;
  tr.dataset.index = v.index;
  tr.tabIndex = -1;  // arrow keys move the focus between rows
  tr.setAttribute('aria-label', `${v.name}, ${v.type}`);
  const cell = (cls, text) => {
    const td = document.createElement('td');
    td.className = cls;
    if (text !== undefined) td.textContent = text;
    tr.append(td);
    return td;
  };
  cell('index', v.index);
  const nameCell = cell('name', v.name);
  nameCell.title = v.name;
  cell('type', v.type);
  const checkbox = (cellClass, cls, label, checked, onChange) => {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = cls;
    box.title = label;
    box.setAttribute('aria-label', label);
    box.checked = checked;
    box.onchange = () => onChange(box.checked);
    cell(cellClass).append(box);
    return box;
  };
  const scope = checkbox('scope-cell', 'scope', `plot ${v.name} in the scope`, hooks.isScoped(v.index),
    (on) => hooks.onScope(v.index, on));
  const watch = checkbox('watch-cell', 'watch', `${v.name} in the watch list`, hooks.isWatched(v.index),
    (on) => hooks.onWatch(v.index, on));
  const value = cell('value');
  const forced = cell('forced');
  forced.innerHTML = '<span class="forced-mark" title="forced" aria-label="forced">F</span>';
  // The controls: in their cell when there is room, in the row's menu when narrow.
  const edit = document.createElement('div');
  edit.className = 'controls';
  cell('edit').append(edit);
  const input = document.createElement('input');
  input.className = 'literal';
  input.placeholder = v.type === 'BOOL' ? 'TRUE' : v.type === 'TIME' ? 'T#3s' : '0';
  input.setAttribute('aria-label', `value for ${v.name}`);
  edit.append(input);
  const button = (cls, text, label) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = text;
    b.title = label;
    b.setAttribute('aria-label', label);
    edit.append(b);
    return b;
  };
  const menuCell = cell('menu');
  const menu = document.createElement('button');
  menu.type = 'button';
  menu.className = 'row-menu';
  menu.textContent = '⋯';
  menu.setAttribute('aria-label', `controls for ${v.name}`);
  menu.setAttribute('aria-expanded', 'false');
  menu.onclick = () => setMenu(tr, menu, !tr.classList.contains('menu-open'));
  menuCell.append(menu);
  const notice = new Notice(cell('err'));
  const view = { info: v, tr, value, notice, input, scope, watch, watchList: inWatchList };

  const act = async (method, suffix, body, anchor) => {
    notice.clear();
    const r = await call(method, `/api/vars/${encodeURIComponent(v.name)}/${suffix}`, body);
    if (!r.ok) notice.show(r.error);
    else if (suffix === 'write' && r.data.message && r.data.message !== `${v.name} written ${body.value}`) notice.show(r.data.message);
    if (anchor && anchor.isConnected) anchor.focus();
  };
  const ask = async (kind, anchor) => {
    const literal = input.value.trim();
    if (!literal) { notice.show(`type a value for ${v.name} first`); input.focus(); return; }
    const force = kind === 'force';
    const yes = await confirmAction(anchor, force
      ? { title: `Force ${v.name} to ${literal}?`, action: `force ${literal}`,
          text: `${v.name} holds ${literal} until it is released: the program cannot change it meanwhile.` }
      : { title: `Write ${literal} to ${v.name}?`, action: `write ${literal}`,
          text: `${v.name} is set to ${literal} once: the program may change it again in its next cycle.` });
    if (!yes) return;
    if (force) act('PUT', 'force', { value: literal }, anchor);
    else act('POST', 'write', { value: literal }, anchor);
  };
  const forceButton = button('force', 'force', `force ${v.name} to the value typed (asks first)`);
  forceButton.onclick = () => ask('force', forceButton);
  const writeButton = button('write', 'write', `write the value typed to ${v.name} once (asks first)`);
  writeButton.onclick = () => ask('write', writeButton);
  const releaseButton = button('release', 'release', `release the force of ${v.name}`);
  releaseButton.onclick = () => act('DELETE', 'force', undefined, releaseButton);
  // Enter in the value field asks, as the force button does: it never forces by itself.
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); ask('force', forceButton); }
  });
  tr.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && tr.classList.contains('menu-open')) { setMenu(tr, menu, false); menu.focus(); }
  });

  if (!views.has(v.index)) views.set(v.index, []);
  views.get(v.index).push(view);
  const l = last.get(v.index) || { literal: v.value, number: v.number, forced: v.forced };
  paintValue(view, l.literal, l.number);
  tr.classList.toggle('forced', !!l.forced);
  return tr;
}

function setMenu(tr, button, on) {
  tr.classList.toggle('menu-open', on);
  button.setAttribute('aria-expanded', String(on));
  if (on) tr.querySelector('input.literal').focus();
}

function paintValue(view, literal, number) {
  const { text, title } = valueText(view.info, literal, number);
  view.value.textContent = '';
  if (view.info.type === 'BOOL' && literal !== null && literal !== undefined) {
    const mark = document.createElement('span');
    mark.className = `mark ${literal === 'TRUE' ? 'on' : 'off'}`;
    view.value.append(mark);
  }
  const span = document.createElement('span');
  span.className = 'text';
  span.textContent = text;
  view.value.append(span);
  view.value.title = title;
}

export function showValue(index, literal, number) {
  const l = last.get(index) || {};
  last.set(index, { ...l, literal, number });
  for (const view of views.get(index) || []) paintValue(view, literal, number);
}

// A change of the row's forced state ends whatever its notice said.
export function showForced(index, forced) {
  const l = last.get(index) || {};
  const changed = !!l.forced !== !!forced;
  last.set(index, { ...l, forced: !!forced });
  for (const view of views.get(index) || []) {
    view.tr.classList.toggle('forced', !!forced);
    if (changed) view.notice.clear();
  }
}

// The PLC restarted or the page reconnected: no earlier notice still holds.
export function clearNotices() {
  for (const list of views.values()) for (const view of list) view.notice.clear();
}

export function setChecked(index, kind, on) {
  for (const view of views.get(index) || []) view[kind].checked = on;
}

// Rows whose name holds the text stay; a block with none left hides.
export function applyFilter(containers, text) {
  const needle = text.trim().toUpperCase();
  for (const container of containers) {
    for (const tr of container.querySelectorAll('tr.var')) tr.hidden = !!needle && !tr.dataset.name.toUpperCase().includes(needle);
    for (const details of container.querySelectorAll('details')) details.hidden = !details.querySelector('tr.var:not([hidden])');
  }
}
