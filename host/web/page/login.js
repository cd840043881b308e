// login.js - who is using the page: the login form when plc-host has users,
// the name and role in the header with a log-out button, and the controls
// the role may not use hidden (variables' buttons, release all, the alarms'
// ack and shelve) (plc-host refuses them anyway; hiding them
// only spares the operator a refusal).
//
// One hook: main.js awaits signedIn() before it opens the stream.

const $ = (id) => document.getElementById(id);

async function session() {
  try {
    const res = await fetch('/api/session', { credentials: 'same-origin' });
    return { status: res.status, data: res.ok ? await res.json() : null };
  } catch (e) {
    return { status: 0, data: null };
  }
}

// The form, until a login succeeds; resolves with the session.
function askForLogin() {
  return new Promise((resolve) => {
    const form = document.createElement('form');
    form.id = 'login';
    form.className = 'panel login';
    form.innerHTML = '<h2>Log in</h2>' +
      '<label>name <input id="login-name" name="username" autocomplete="username" required></label>' +
      '<label>password <input id="login-password" name="password" type="password" autocomplete="current-password" required></label>' +
      '<button id="login-submit" type="submit">log in</button> <span id="login-message" class="message"></span>';
    document.querySelector('main').before(form);
    document.querySelector('main').hidden = true;
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const message = $('login-message');
      message.textContent = '';
      let res;
      try {
        res = await fetch('/api/login', {
          method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name: $('login-name').value, password: $('login-password').value }),
        });
      } catch (err) {
        message.textContent = 'plc-host is not reachable';
        return;
      }
      $('login-password').value = '';
      if (!res.ok) {
        let text = res.statusText;
        try { text = (await res.json()).error || text; } catch (err) { /* no JSON */ }
        message.textContent = text;
        return;
      }
      const s = await session();
      if (!s.data) { message.textContent = 'logged in, but the session was refused'; return; }
      form.remove();
      document.querySelector('main').hidden = false;
      resolve(s.data);
    });
  });
}

// Hides what the role may not do: the per-row buttons of the variables it
// may not change, and the buttons of actions it may not take.
function applyRole(s) {
  document.body.dataset.role = s.role;
  const style = document.createElement('style');
  style.id = 'role-style';
  // The variables' rows and the Forces panel's rows carry data-name.
  const controls = (row) => `${row} td.edit button, ${row} td.edit input, table.forces ${row} button.release`;
  const rules = [`${controls('tr[data-name]')} { display: none; }`];
  for (const name of s.operable || []) {
    rules.push(`${controls(`tr[data-name="${CSS.escape(name)}"]`)} { display: inline-block; }`);
  }
  if (!s.may || !s.may.release_all) rules.push('#release-all { display: none; }');
  // The alarms' buttons: acknowledging (the list's and the banner's "ack
  // all") and shelving, each for the roles that may.
  if (!s.may || !s.may.ack) rules.push('#alarms button.ack, #alarm-banner button.ack-all { display: none; }');
  if (!s.may || !s.may.shelve) {
    rules.push('#alarms button.shelve, #alarms button.unshelve, #alarms select.shelve-for { display: none; }');
  }
  style.textContent = rules.join('\n');
  document.head.append(style);
}

function showWho(s) {
  const who = document.createElement('span');
  who.id = 'who';
  who.className = 'who';
  who.textContent = s.user ? `${s.user} (${s.role})` : `token (${s.role})`;
  document.querySelector('header').append(who);
  if (!s.user) return;
  const out = document.createElement('button');
  out.id = 'logout';
  out.type = 'button';
  out.textContent = 'log out';
  out.onclick = async () => {
    await fetch('/api/logout', {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': s.csrf_token }, body: '{}',
    });
    location.reload();
  };
  document.querySelector('header').append(out);
}

export async function signedIn() {
  let s = await session();
  if (s.status === 401) s = { data: await askForLogin() };
  if (s.data) {
    showWho(s.data);
    applyRole(s.data);
  }
  return s.data;
}
