// vars.js - the variable list: grouped by block instance, live values, forced
// marks, filter, and force / write / release per row.
import { call } from './api.js';

const rows = new Map();  // index -> { info, tr, value cell, error cell }

export function buildList(container, vars, onScopeToggle) {
  container.textContent = '';
  rows.clear();
  const groups = new Map();
  for (const v of vars) {
    const group = v.block || 'PLC_VELDRA';
    if (!groups.has(group)) {
      const details = document.createElement('details');
      details.open = true;
      details.dataset.block = group;
      const summary = document.createElement('summary');
      summary.textContent = group;
      const table = document.createElement('table');
      table.className = 'vars';
      details.append(summary, table);
      container.append(details);
      groups.set(group, table);
    }
    groups.get(group).append(makeRow(v, onScopeToggle));
  }
}

function makeRow(v, onScopeToggle) {
  const tr = document.createElement('tr');
  tr.className = 'var';
  tr.dataset.name = v.name;
  tr.dataset.type = v.type;
  const cell = (cls, text) => {
    const td = document.createElement('td');
    td.className = cls;
    if (text !== undefined) td.textContent = text;
    tr.append(td);
    return td;
  };
  cell('index', v.index);
  cell('name', v.name);
  cell('type', v.type);
  const scopeCell = cell('scope-cell');
  const scope = document.createElement('input');
  scope.type = 'checkbox';
  scope.className = 'scope';
  scope.title = 'plot in the scope';
  scope.onchange = () => onScopeToggle(v.index, scope.checked);
  scopeCell.append(scope);
  const value = cell('value');
  const forced = cell('forced');
  forced.innerHTML = '<span class="forced-mark" title="forced">F</span>';
  const edit = cell('edit');
  const input = document.createElement('input');
  input.className = 'literal';
  input.placeholder = v.type === 'BOOL' ? 'TRUE' : v.type === 'TIME' ? 'T#3s' : '0';
  const button = (cls, text, title) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = text;
    b.title = title;
    edit.append(b);
    return b;
  };
  edit.append(input);
  const error = cell('err');
  const act = async (method, suffix, body) => {
    error.textContent = '';
    const r = await call(method, `/api/vars/${encodeURIComponent(v.name)}/${suffix}`, body);
    error.textContent = r.ok ? '' : r.error;
  };
  button('force', 'force', 'force to the value typed').onclick = () => act('PUT', 'force', { value: input.value });
  button('write', 'write', 'write the value typed once').onclick = () => act('POST', 'write', { value: input.value });
  button('release', 'release', 'release the force').onclick = () => act('DELETE', 'force');
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') act('PUT', 'force', { value: input.value }); });
  rows.set(v.index, { info: v, tr, value });
  showValue(v.index, v.value);
  showForced(v.index, v.forced);
  return tr;
}

export function showValue(index, literal) {
  const r = rows.get(index);
  if (!r) return;
  if (literal === null || literal === undefined) {
    r.value.textContent = '–';
  } else if (r.info.type === 'BOOL') {
    r.value.innerHTML = `<span class="mark ${literal === 'TRUE' ? 'on' : 'off'}"></span>`;
    r.value.append(literal);
  } else {
    r.value.textContent = literal;
  }
}

export function showForced(index, forced) {
  const r = rows.get(index);
  if (r) r.tr.classList.toggle('forced', !!forced);
}

export function applyFilter(container, text) {
  const needle = text.trim().toUpperCase();
  for (const details of container.querySelectorAll('details')) {
    let shown = 0;
    for (const tr of details.querySelectorAll('tr.var')) {
      const match = !needle || tr.dataset.name.toUpperCase().includes(needle);
      tr.hidden = !match;
      if (match) shown++;
    }
    details.hidden = shown === 0;
  }
}
