// keyboard.js - the page without a mouse: `/` focuses the filter, the arrow
// keys move between the variable rows shown, Esc closes a row's menu (the
// confirmation dialog closes itself on Esc).

const typing = (el) => el && (el.tagName === 'INPUT' || el.tagName === 'SELECT' || el.tagName === 'TEXTAREA');

export function keyboard(filter) {
  document.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
    const active = document.activeElement;
    if (e.key === '/' && !typing(active)) {
      e.preventDefault();
      filter.focus();
      filter.select();
      return;
    }
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    // From the filter, down goes to the first row shown.
    const rows = [...document.querySelectorAll('tr.var')].filter((tr) => tr.offsetParent !== null);
    if (!rows.length) return;
    if (active === filter) {
      if (e.key === 'ArrowDown') { e.preventDefault(); rows[0].focus(); }
      return;
    }
    const row = active && active.closest && active.closest('tr.var');
    if (!row || (active.tagName === 'SELECT')) return;
    e.preventDefault();
    const at = rows.indexOf(row);
    const next = rows[Math.max(0, Math.min(rows.length - 1, at + (e.key === 'ArrowDown' ? 1 : -1)))];
    next.focus();
    next.scrollIntoView({ block: 'nearest' });
  });
}
