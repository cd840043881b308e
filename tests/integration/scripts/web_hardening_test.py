"""What no client of plc-host's web front end may do to the others or to the
PLC: hold every connection (slow peers), write from a page of another origin,
read a file outside the page through a link.

    /usr/bin/python3 web_hardening_test.py --host build/host/plc-host --lib build/PLC_Veldra.so

Slow peers connect from 127.0.0.2 and up (loopback addresses other than the
legitimate client's 127.0.0.1). Every wait is bounded; no timing is asserted.
"""
import argparse
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

from web_common import PlcHost, slow_peer

HOST = None
LIB = None
SLOW_SECONDS = 15


class SlowPeers(unittest.TestCase):
    def test_sixty_slow_connections_do_not_lock_out_a_client(self):
        with PlcHost(HOST) as plc:
            stop = threading.Event()
            opened = []
            peers = [threading.Thread(target=slow_peer, args=(f'127.0.0.{2 + i % 3}', plc.port, stop, opened), daemon=True)
                     for i in range(60)]
            for p in peers:
                p.start()
            self.assertTrue(plc.wait_for(lambda: len(opened) >= 60, 20), 'the slow peers are connected')
            served, failed = 0, []
            deadline = time.monotonic() + SLOW_SECONDS
            while time.monotonic() < deadline:
                try:
                    # A bound only a hang exceeds (a sanitizer build on a
                    # loaded machine is slow); a locked-out server shows in
                    # the count below: it serves next to nothing meanwhile.
                    c = plc.connection(timeout=20)
                    c.request('GET', '/api/status', headers={'Authorization': 'Bearer ' + plc.token})
                    r = c.getresponse()
                    r.read()
                    c.close()
                    if r.status == 200:
                        served += 1
                    else:
                        failed.append(r.status)
                except OSError as e:
                    failed.append(repr(e))
                time.sleep(0.1)
            stop.set()
            for p in peers:
                p.join(5)
            self.assertEqual(failed, [], f'{served} served')
            self.assertGreater(served, 10, 'requests served during the attack')
            self.assertEqual(plc.stop_and_judge(), '')

    def test_request_deadline_and_per_address_cap(self):
        with PlcHost(HOST, ['--web-request-timeout', '1s', '--web-max-per-address', '4']) as plc:
            # A header sent a byte at a time is cut at the deadline, however paced.
            s = socket.create_connection(('127.0.0.1', plc.port), timeout=30)
            closed = False
            for b in b'GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ' + b'a' * 200:
                try:
                    s.send(bytes([b]))
                    time.sleep(0.1)
                except OSError:
                    closed = True
                    break
                s.setblocking(False)
                try:
                    if s.recv(1) == b'':
                        closed = True
                        break
                except BlockingIOError:
                    pass
                finally:
                    s.setblocking(True)
            s.close()
            self.assertTrue(closed, 'a request slower than its deadline is closed')
            # Four connections of one address are its share; a fifth is refused
            # at once, and another address is served.
            held = []
            for _ in range(4):
                h = socket.socket()
                h.bind(('127.0.0.9', 0))
                h.connect(('127.0.0.1', plc.port))
                h.send(b'G')
                held.append(h)
            time.sleep(0.2)
            fifth = socket.socket()
            fifth.bind(('127.0.0.9', 0))
            fifth.settimeout(10)
            fifth.connect(('127.0.0.1', plc.port))
            self.assertIn(b' 503 ', fifth.recv(200))
            fifth.close()
            self.assertEqual(plc.api('GET', '/api/status')[0], 200)
            for h in held:
                h.close()
            self.assertEqual(plc.stop_and_judge(), '')


class CrossOrigin(unittest.TestCase):
    def test_requests_a_page_of_another_origin_can_make_are_refused(self):
        with PlcHost(HOST) as plc:
            status, _, headers = plc.request('GET', '/?token=' + plc.token, token=None)
            self.assertEqual(status, 303)
            cookie = headers['Set-Cookie'].split(';')[0]
            self.assertNotIn(plc.token, cookie, 'the cookie carries no token')
            status, session = plc.api('GET', '/api/session', token=None, headers={'Cookie': cookie})
            self.assertEqual(status, 200)
            csrf = session['csrf_token']
            self.assertTrue(csrf)
            good = {'Cookie': cookie, 'X-CSRF-Token': csrf, 'Content-Type': 'application/json'}
            body = json.dumps({'value': 'T#5s'}).encode()
            cases = [
                ('another port', {**good, 'Origin': f'http://127.0.0.1:{plc.port + 1 if plc.port < 65535 else 1}'}, 403),
                ('port 1', {**good, 'Origin': 'http://127.0.0.1:1'}, 403),
                ('another scheme', {**good, 'Origin': f'javascript://localhost:{plc.port}'}, 403),
                ('no port', {**good, 'Origin': 'http://localhost'}, 403),
                ('null', {**good, 'Origin': 'null'}, 403),
                ('text/plain', {**good, 'Content-Type': 'text/plain'}, 415),
                ('form', {**good, 'Content-Type': 'application/x-www-form-urlencoded'}, 415),
                ('no CSRF token', {k: v for k, v in good.items() if k != 'X-CSRF-Token'}, 403),
                ('wrong CSRF token', {**good, 'X-CSRF-Token': csrf[:-1] + ('0' if csrf[-1] != '0' else '1')}, 403),
                ('CSRF token in a cookie', {'Cookie': cookie + '; X-CSRF-Token=' + csrf, 'Content-Type': 'application/json'}, 403),
            ]
            for what, headers, expected in cases:
                for method, path in (('PUT', '/api/vars/TOF1.PT/force'), ('POST', '/api/vars/TOF1.PT/write')):
                    with self.subTest(what=what, method=method):
                        status, data = plc.api(method, path, token=None, headers=headers, raw=body)
                        self.assertEqual(status, expected, data)
            time.sleep(0.2)
            status, row = plc.api('GET', '/api/vars/TOF1.PT')
            self.assertEqual((row['value'], row['forced']), ('T#3s', False), 'nothing changed')
            # GETs change nothing: no GET route forces.
            self.assertEqual(plc.api('GET', '/api/vars/TOF1.PT/force')[0], 405)
            # The page's own origin with its token is served; a Bearer client needs no CSRF token.
            status, data = plc.api('PUT', '/api/vars/TOF1.PT/force', token=None,
                                   headers={**good, 'Origin': f'http://127.0.0.1:{plc.port}'}, raw=body)
            self.assertEqual(status, 200, data)
            status, data = plc.api('DELETE', '/api/vars/TOF1.PT/force')
            self.assertEqual(status, 200, data)
            self.assertEqual(plc.stop_and_judge(), '')


class PageFiles(unittest.TestCase):
    def test_links_in_the_page_directory_are_not_followed(self):
        build_host = os.path.dirname(os.path.abspath(HOST))
        with tempfile.TemporaryDirectory(prefix='plc-page-') as tmp:
            # plc-host serves the page beside it: a copy with links planted in it.
            shutil.copy2(HOST, os.path.join(tmp, 'plc-host'))
            shutil.copytree(os.path.join(build_host, 'web', 'files', 'page'), os.path.join(tmp, 'web', 'files', 'page'))
            page = os.path.join(tmp, 'web', 'files', 'page')
            secret = os.path.join(tmp, 'secret.txt')
            with open(secret, 'w') as f:
                f.write('not for the web\n')
            os.symlink('/etc', os.path.join(page, 'etc'))
            os.symlink(secret, os.path.join(page, 'secret.txt'))
            os.symlink(os.path.join(page, 'index.html'), os.path.join(page, 'alias.html'))
            os.mkfifo(os.path.join(page, 'fifo.js'))
            with PlcHost(os.path.join(tmp, 'plc-host'), ['--lib', LIB]) as plc:
                self.assertEqual(plc.request('GET', '/', token=None)[0], 200)
                self.assertEqual(plc.request('GET', '/api.js', token=None)[0], 200)
                for path in ('/etc/passwd', '/secret.txt', '/alias.html', '/fifo.js', '/../secret.txt', '/%2e%2e/secret.txt',
                             '/etc%2fpasswd', '/.', '/page/index.html'):
                    with self.subTest(path=path):
                        status, data, _ = plc.request('GET', path, token=None)
                        self.assertEqual(status, 404, data)
                        self.assertNotIn('root:', str(data))
                        self.assertNotIn('not for the web', str(data))
                self.assertEqual(plc.stop_and_judge(), '')


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    parser.add_argument('--lib', required=True)
    args, rest = parser.parse_known_args()
    HOST, LIB = args.host, os.path.abspath(args.lib)
    sys.exit(0 if unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result.wasSuccessful() else 1)
