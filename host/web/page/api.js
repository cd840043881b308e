// api.js - calls of plc-host's JSON API and its live stream, with reconnection.
// The session cookie (set when the page was opened with ?token=) goes with
// every call; the page never sees the token. A call that changes something
// also carries the session's CSRF token in a header, fetched once from
// /api/session: a page of another site can make the browser send the cookie's
// requests, but it cannot read this token nor set the header.

let csrfToken = null;

async function csrf() {
  if (csrfToken === null) {
    try {
      const res = await fetch('/api/session', { credentials: 'same-origin' });
      if (res.ok) csrfToken = (await res.json()).csrf_token || '';
    } catch (e) { /* not reachable: the call below says so */ }
  }
  return csrfToken || '';
}

export async function call(method, path, body) {
  const init = { method, headers: {}, credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const changes = method !== 'GET' && method !== 'HEAD';
  if (changes) init.headers['X-CSRF-Token'] = await csrf();
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    return { ok: false, status: 0, error: 'plc-host is not reachable' };
  }
  if (changes && (res.status === 403 || res.status === 401)) csrfToken = null;  // a new session next time
  let data = null;
  try { data = await res.json(); } catch (e) { /* no JSON body */ }
  if (!res.ok) return { ok: false, status: res.status, error: (data && data.error) || res.statusText };
  return { ok: true, status: res.status, data };
}

// Follows /api/stream; `handlers` has snapshot, sample, log, status, alarm and
// connection(state, text). A lost stream is opened again every 2 s; the first
// event after that is a fresh snapshot, so nothing stale stays on the page.
export function follow(handlers) {
  let source = null;
  let retry = null;
  const open = () => {
    retry = null;
    source = new EventSource('/api/stream');
    source.addEventListener('open', () => handlers.connection('connected', ''));
    for (const name of ['snapshot', 'sample', 'log', 'status', 'alarm']) {
      if (handlers[name]) source.addEventListener(name, (e) => handlers[name](JSON.parse(e.data)));
    }
    source.addEventListener('error', async () => {
      source.close();
      // Tell a refused session (401: plc-host restarted with a new token)
      // from a plc-host that is away.
      const r = await call('GET', '/api/status');
      if (r.status === 401) handlers.connection('lost', 'not signed in: open the address plc-host printed (with ?token=)');
      else if (r.status === 0) handlers.connection('lost', 'plc-host not reachable: reconnecting…');
      else handlers.connection('lost', 'stream ended: reconnecting…');
      if (!retry) retry = setTimeout(open, 2000);
    });
  };
  open();
}
