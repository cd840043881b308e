"""Users on the web, over HTTPS, as they use it: plc-host run with a users
file (alice operator, bob viewer, carol engineer, dave operator), operable
variables OUT_A and PAUSE, and a self-signed certificate from
`plc-host tls selfsigned`.

Checks: curl --cacert reaches the API over HTTPS, and plain HTTP on the TLS
port gets no answer; the single token is off once users exist (no token file
is made, ?token= is refused); the login's cookie is HttpOnly, Secure,
SameSite=Strict with a lifetime; the role table's web column (each role x
each action, by session and by API key), every attempt recorded in the audit
trail; failed logins lock out by name and by address (from 127.0.0.2/3 so
that the other checks keep their address); log-out ends the session. Then
headless Chromium (Selenium) logs in as alice, sees who is logged in, forces
OUT_A from the page, finds FLIP's buttons and "release all" hidden and a
force of FLIP refused.

    /usr/bin/python3 web_login_test.py --host build/host/plc-host
"""
import argparse
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile

from web_common import http_call, start_host, stop_process, verdict, wait_for_line

SKIP = 77
PASSWORDS = {'alice': 'alice-pass-0001', 'bob': 'bob-pass-00002', 'carol': 'carol-pass-0003', 'dave': 'dave-pass-00004'}
ROLES = {'alice': 'operator', 'bob': 'viewer', 'carol': 'engineer', 'dave': 'operator'}


class Plc:
    def __init__(self, host, workdir, tls):
        self.host, self.workdir, self.tls = host, workdir, tls
        self.lines = []

    def __enter__(self):
        args = [self.host, 'run', '--plain', '--trace', '', '--workdir', self.workdir, '--users',
                os.path.join(self.workdir, 'users.toml'), '--operable', 'OUT_A,PAUSE', '--web', '127.0.0.1:0',
                '--web-tls-cert', os.path.join(self.tls, 'cert.pem'), '--web-tls-key', os.path.join(self.tls, 'key.pem')]
        self.proc, self.lines, _ = start_host(args)
        said = wait_for_line(self.proc, self.lines, lambda l: l.startswith('web: users log in at '), 30)
        if said:
            self.url = said.split(' at ')[1].split()[0].rstrip('/')
            self.port = int(self.url.rsplit(':', 1)[1])
            return self
        self.stop()
        raise RuntimeError('plc-host gave no login line; it said:\n' + '\n'.join(self.lines))

    def stop(self):
        return stop_process(self.proc)

    def __exit__(self, *exc):
        self.stop()

    def request(self, method, path, body=None, headers=None, source='127.0.0.1'):
        context = ssl.create_default_context(cafile=os.path.join(self.tls, 'cert.pem'))
        c = http.client.HTTPSConnection('127.0.0.1', self.port, timeout=20, context=context, source_address=(source, 0))
        h = dict(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body)
            h['Content-Type'] = 'application/json'
        status, decoded, got = http_call(c, method, path, data, h)
        return status, (None if isinstance(decoded, str) else decoded), got

    def login(self, name, password, source='127.0.0.1'):
        status, body, headers = self.request('POST', '/api/login', {'name': name, 'password': password}, source=source)
        cookie = headers.get('Set-Cookie', '')
        return status, body, cookie


class Session:
    """A logged-in client: its cookie and CSRF token, or an API key."""

    def __init__(self, plc, cookie=None, csrf=None, key=None):
        self.plc, self.cookie, self.csrf, self.key = plc, cookie, csrf, key

    def call(self, method, path, body=None):
        h = {}
        if self.key:
            h['Authorization'] = 'Bearer ' + self.key
        else:
            h['Cookie'] = self.cookie.split(';')[0]
            h['X-CSRF-Token'] = self.csrf
        if method == 'DELETE' and body is None:
            return self.plc.request(method, path, headers=h)[:2]
        return self.plc.request(method, path, {} if body is None else body, h)[:2] if method != 'GET' else \
            self.plc.request(method, path, headers=h)[:2]


def audit(host, workdir):
    out = subprocess.run([host, 'audit', '--json', '--workdir', workdir], capture_output=True, text=True, timeout=60)
    return json.loads(out.stdout) if out.returncode == 0 else []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    args = parser.parse_args()
    host = os.path.abspath(args.host)
    failures = []

    def check(name, ok, detail=''):
        print('ok  ' if ok else 'FAIL', name, '' if ok else detail)
        if not ok:
            failures.append(name)

    with tempfile.TemporaryDirectory(prefix='plc-web-login-') as tmp:
        workdir, tls = os.path.join(tmp, 'work'), os.path.join(tmp, 'tls')
        os.makedirs(workdir)
        users = os.path.join(workdir, 'users.toml')
        for name, role in ROLES.items():
            subprocess.run([host, 'user', 'add', name, '--role', role, '--users', users, '--workdir', workdir],
                           input=PASSWORDS[name] + '\n', text=True, check=True, capture_output=True, timeout=60)
        keys = {}
        for name in ('bob', 'carol'):
            keys[name] = subprocess.run([host, 'user', 'key', name, '--users', users, '--workdir', workdir],
                                        capture_output=True, text=True, check=True, timeout=60).stdout.split()[-1]
        made = subprocess.run([host, 'tls', 'selfsigned', tls, '--name', 'localhost'], capture_output=True, text=True,
                              timeout=60)
        check('tls selfsigned makes a pair and prints its SHA-256 fingerprint',
              made.returncode == 0 and 'SHA-256 fingerprint: ' in made.stdout
              and len(made.stdout.split('SHA-256 fingerprint: ')[1].split()[0]) == 95, made.stdout + made.stderr)
        check('the key is mode 0600', os.stat(os.path.join(tls, 'key.pem')).st_mode & 0o777 == 0o600)
        again = subprocess.run([host, 'tls', 'selfsigned', tls], capture_output=True, text=True, timeout=60)
        check('tls selfsigned never overwrites a pair', again.returncode != 0 and 'there already' in again.stderr)

        with Plc(host, workdir, tls) as plc:
            curl = shutil.which('curl')
            if curl:
                out = subprocess.run([curl, '-s', '-o', '/dev/null', '-w', '%{http_code}', '--cacert',
                                      os.path.join(tls, 'cert.pem'), plc.url + '/api/status'],
                                     capture_output=True, text=True, timeout=30)
                check('curl --cacert: HTTPS with the self-signed certificate', out.stdout == '401', out.stdout + out.stderr)
                plain = subprocess.run([curl, '-s', '-m', '15', '-o', '/dev/null', '-w', '%{http_code}',
                                        plc.url.replace('https://', 'http://') + '/api/status'],
                                       capture_output=True, text=True, timeout=30)
                check('plain HTTP on the TLS port gets no answer', plain.returncode != 0 and plain.stdout == '000',
                      f'{plain.returncode} {plain.stdout}')
            check('no token file is made once users exist', not os.path.exists(os.path.join(workdir, 'web-token')))
            status, _, _ = plc.request('GET', '/?token=' + 'x' * 32)
            check('?token= is refused once users exist', status == 401, status)

            status, body, cookie = plc.login('alice', PASSWORDS['alice'])
            flags = [f.strip().lower() for f in cookie.split(';')]
            check('login as alice', status == 200 and body['role'] == 'operator', f'{status} {body}')
            check('cookie flags: HttpOnly, Secure, SameSite=Strict, Path=/, a lifetime',
                  {'httponly', 'secure', 'samesite=strict', 'path=/'} <= set(flags)
                  and any(f.startswith('max-age=') and int(f[8:]) > 0 for f in flags), cookie)
            alice = Session(plc, cookie, body['csrf_token'])
            status, body = alice.call('GET', '/api/session')
            check('the session names alice, operator, her operable variables',
                  status == 200 and body['user'] == 'alice' and body['operable'] == ['OUT_A', 'PAUSE']
                  and body['may']['release_all'] is False, f'{status} {body}')
            s, c = {}, {}
            s['carol'], b, c['carol'] = plc.login('carol', PASSWORDS['carol'])
            carol_session = Session(plc, c['carol'], b['csrf_token'])

            # The role table's web column: who x what -> allowed?
            sessions = {'viewer (key)': Session(plc, key=keys['bob']), 'operator (session)': alice,
                        'engineer (key)': Session(plc, key=keys['carol']), 'engineer (session)': carol_session}
            actions = [  # name, method, path, body, allowed for viewer, operator, engineer
                ('read values', 'GET', '/api/vars/OUT_A', None, (True, True, True)),
                ('force an operable variable', 'PUT', '/api/vars/OUT_A/force', {'value': 'TRUE'}, (False, True, True)),
                ('release it', 'DELETE', '/api/vars/OUT_A/force', None, (False, True, True)),
                ('write an operable variable', 'POST', '/api/vars/PAUSE/write', {'value': 'FALSE'}, (False, True, True)),
                ('force another variable', 'PUT', '/api/vars/FLIP/force', {'value': 'TRUE'}, (False, False, True)),
                ('release another variable', 'DELETE', '/api/vars/FLIP/force', None, (False, False, True)),
                ('release all', 'DELETE', '/api/forces', None, (False, False, True)),
                ('log a message', 'POST', '/api/log', {'text': 'from the role table'}, (False, False, True)),
            ]
            for who, session in sessions.items():
                column = ('viewer', 'operator', 'engineer').index(who.split()[0])
                for name, method, path, body, allowed in actions:
                    status, reply = session.call(method, path, body)
                    want = 200 if allowed[column] else 403
                    check(f'{who}: {name} -> {want}', status == want, f'{status} {reply}')

            # Failed logins: a growing delay, then a lock-out, by name and by address.
            answers = [plc.login('dave', 'wrong-password', source='127.0.0.2')[0] for _ in range(6)]
            check('failed logins are refused, then slowed down (401, then 429)',
                  answers[0] == 401 and answers[-1] == 429 and set(answers) <= {401, 429}, answers)
            status, body, _ = plc.login('dave', PASSWORDS['dave'], source='127.0.0.3')
            check('locked out by name: the right password from another address is refused', status == 429, f'{status} {body}')
            status, _, _ = plc.login('alice', PASSWORDS['alice'], source='127.0.0.2')
            check('locked out by address: another name from that address is refused', status == 429, status)
            status, _, _ = plc.login('alice', PASSWORDS['alice'])
            check('another address and name log in', status == 200, status)
            status, reply = Session(plc, key='00000000.' + '0' * 64).call('GET', '/api/vars')
            check('a wrong API key is refused', status == 401, f'{status} {reply}')

            status, _ = alice.call('POST', '/api/logout', {})
            status2, _ = alice.call('GET', '/api/vars')
            check('log-out ends the session', status == 200 and status2 == 401, f'{status} {status2}')

            browser_checks(plc, check)

            records = audit(host, workdir)
            logins = [r for r in records if r['action'] == 'login']
            failed = [r for r in logins if r['variable'] == 'dave' and r['result'] != 'ok: operator']
            check('every failed or refused login is audited', len(failed) == 7 and
                  any(r['result'].startswith('refused: too many failed logins') for r in failed), failed)
            check('logins are audited with the address',
                  any(r['variable'] == 'alice' and r['result'] == 'ok: operator' and r['who'].startswith('web 127.0.0.1:')
                      for r in logins))
            refused = [r for r in records if r['result'].startswith('refused') and r['who'].startswith('web bob ')]
            check('refusals by role are audited with the user', len(refused) >= 6, len(refused))
            check('a wrong API key is audited', any(r['action'] == 'login with key' and r['result'] == 'failed'
                                                    for r in records))
            code = plc.stop()
            check('plc-host stops cleanly', code == 0, '\n'.join(plc.lines[-20:]))
    return verdict(failures, 'web login')


def browser_checks(plc, check):
    browser = shutil.which('chromium') or shutil.which('chromium-browser')
    driver_path = shutil.which('chromedriver')
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print('skipped: the browser checks (python3-selenium missing)')
        return
    if not browser or not driver_path:
        print('skipped: the browser checks (chromium or chromedriver missing)')
        return
    profile = tempfile.TemporaryDirectory(prefix='plc-web-chromium-')
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    # The test's own self-signed certificate, which this throw-away profile does not know.
    options.accept_insecure_certs = True
    for flag in ('--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--window-size=1400,1100', '--user-data-dir=' + profile.name):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    try:
        wait = WebDriverWait(driver, 15, poll_frequency=0.1)

        def until(name, condition):
            try:
                wait.until(lambda d: condition())
                check('browser: ' + name, True)
            except Exception as e:  # noqa: BLE001 - the name says what failed
                check('browser: ' + name, False, type(e).__name__)

        def row(name):
            return driver.find_element(By.CSS_SELECTOR, f'tr.var[data-name="{name}"]')

        driver.get(plc.url + '/')
        until('the login form shows', lambda: driver.find_element(By.ID, 'login-name').is_displayed())
        driver.find_element(By.ID, 'login-name').send_keys('alice')
        driver.find_element(By.ID, 'login-password').send_keys(PASSWORDS['alice'])
        driver.find_element(By.ID, 'login-submit').click()
        until('the header names alice, operator', lambda: driver.find_element(By.ID, 'who').text == 'alice (operator)')
        until('the rows are there', lambda: len(driver.find_elements(By.CSS_SELECTOR, 'tr.var')) == 84)
        until('OUT_A can be forced', lambda: row('OUT_A').find_element(By.CSS_SELECTOR, 'button.force').is_displayed())
        check('browser: FLIP\'s buttons are hidden',
              not any(b.is_displayed() for b in row('FLIP').find_elements(By.CSS_SELECTOR, 'button')))
        check('browser: "release all" is hidden', not driver.find_element(By.ID, 'release-all').is_displayed())
        check('browser: the cookie is HttpOnly (no script sees it)',
              'plc_host_session' not in driver.execute_script('return document.cookie'))
        row('OUT_A').find_element(By.CSS_SELECTOR, 'input.literal').send_keys('TRUE')
        row('OUT_A').find_element(By.CSS_SELECTOR, 'button.force').click()
        until('the page asks first', lambda: driver.find_elements(By.CSS_SELECTOR, '.confirm .confirm-yes'))
        driver.find_element(By.CSS_SELECTOR, '.confirm .confirm-yes').click()
        until('OUT_A forced from the page', lambda: 'forced' in row('OUT_A').get_attribute('class').split())
        status = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/api/session').then((r) => r.json()).then((s) => fetch('/api/vars/FLIP/force', {
                method: 'PUT', headers: {'Content-Type': 'application/json', 'X-CSRF-Token': s.csrf_token},
                body: JSON.stringify({value: 'TRUE'})})).then((r) => done(r.status), () => done(0));""")
        check('browser: a force of FLIP from the page is refused (403)', status == 403, status)
        row('OUT_A').find_element(By.CSS_SELECTOR, 'button.release').click()
        until('OUT_A released', lambda: 'forced' not in row('OUT_A').get_attribute('class').split())
    finally:
        driver.quit()
        profile.cleanup()


if __name__ == '__main__':
    sys.exit(main())
