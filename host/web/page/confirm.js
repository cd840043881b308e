// confirm.js - a small inline dialog that asks before a change reaches the
// PLC: names the variable, the value and what the action does. Enter confirms
// inside the dialog only (its confirm button has the focus), Esc or the
// cancel button closes it; the focus goes back to where it was.

let open = null;  // the dialog shown now: at most one

// Resolves true when confirmed. `anchor` is the element the dialog appears
// beside; `text` says what happens; `action` labels the confirm button.
export function confirmAction(anchor, { title, text, action }) {
  if (open) open.close(false);
  return new Promise((resolve) => {
    const back = document.activeElement;
    const box = document.createElement('div');
    box.className = 'confirm';
    box.setAttribute('role', 'alertdialog');
    box.setAttribute('aria-modal', 'true');
    const id = 'confirm-' + Math.random().toString(36).slice(2);
    box.setAttribute('aria-labelledby', id + '-title');
    box.setAttribute('aria-describedby', id + '-text');
    const h = document.createElement('strong');
    h.id = id + '-title';
    h.textContent = title;
    const p = document.createElement('p');
    p.id = id + '-text';
    p.textContent = text;
    const yes = document.createElement('button');
    yes.type = 'button';
    yes.className = 'confirm-yes';
    yes.textContent = action;
    const no = document.createElement('button');
    no.type = 'button';
    no.className = 'confirm-no';
    no.textContent = 'cancel';
    const buttons = document.createElement('div');
    buttons.className = 'confirm-buttons';
    buttons.append(yes, no);
    box.append(h, p, buttons);

    const close = (answer) => {
      if (open !== handle) return;
      open = null;
      box.remove();
      document.removeEventListener('mousedown', outside, true);
      if (back && back.isConnected) back.focus();
      resolve(answer);
    };
    const handle = { close };
    const outside = (e) => { if (!box.contains(e.target)) close(false); };
    yes.addEventListener('click', () => close(true));
    no.addEventListener('click', () => close(false));
    box.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(false); }
      // Enter on the confirm button clicks it; elsewhere in the dialog it
      // confirms too, but an Enter outside the dialog never does.
      else if (e.key === 'Enter' && e.target !== no && e.target !== yes) { e.preventDefault(); close(true); }
      else if (e.key === 'Tab') {  // the focus stays in the dialog
        e.preventDefault();
        (document.activeElement === yes ? no : yes).focus();
      }
    });
    open = handle;
    const r = anchor.getBoundingClientRect();
    document.body.append(box);
    const w = box.offsetWidth;
    box.style.left = Math.max(8, Math.min(window.scrollX + r.right - w, window.scrollX + document.documentElement.clientWidth - w - 8)) + 'px';
    box.style.top = (window.scrollY + r.bottom + 4) + 'px';
    document.addEventListener('mousedown', outside, true);
    yes.focus();
  });
}

export function dialogOpen() { return open !== null; }
