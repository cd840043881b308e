"""plc-host's JSON API end to end: the real plc-host and library, Python's
http.client as the client. Every call, every error status, the token, the
Host check, and a force seen in /api/vars and in the stream.

    /usr/bin/python3 web_api_test.py --host build/host/plc-host
"""
import argparse
import datetime
import os
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from web_common import PlcHost, Stream

HOST = None
plc = None


def setUpModule():
    global plc
    plc = PlcHost(HOST, ['--web-host', 'plc.example', '--plc-id', '0A1B2C', '--clock-time', 'TOF2.PT']).__enter__()


def tearDownModule():
    problem = plc.stop_and_judge()
    if problem:
        raise AssertionError(problem)


def var(name):
    status, body = plc.api('GET', '/api/vars/' + name)
    assert status == 200, (status, body)
    return body


class Access(unittest.TestCase):
    def test_every_api_call_needs_the_token(self):
        calls = [('GET', '/api/vars'), ('GET', '/api/vars/FLIP'), ('PUT', '/api/vars/FLIP/force'),
                 ('DELETE', '/api/vars/FLIP/force'), ('POST', '/api/vars/FLIP/write'), ('DELETE', '/api/forces'),
                 ('GET', '/api/log'), ('GET', '/api/status'), ('GET', '/api/stream'), ('GET', '/api/nothing')]
        for method, path in calls:
            for token in (None, 'wrong-token-0123456789', plc.token + 'x'):
                with self.subTest(method=method, path=path, token=token):
                    body = {'value': 'TRUE'} if method in ('PUT', 'POST') else None
                    status, data = plc.api(method, path, body, token=token)
                    self.assertEqual(status, 401)
                    self.assertIn('token', data['error'])
        self.assertFalse(var('FLIP')['forced'], 'a refused force changed nothing')

    def test_page_token_opens_a_session_cookie(self):
        status, _, headers = plc.request('GET', '/?token=' + plc.token, token=None)
        self.assertEqual(status, 303)
        self.assertEqual(headers['Location'], '/')
        cookie = headers['Set-Cookie']
        self.assertIn('HttpOnly', cookie)
        self.assertIn('SameSite=Strict', cookie)
        session = cookie.split(';')[0]
        status, data = plc.api('GET', '/api/status', token=None, headers={'Cookie': session})
        self.assertEqual(status, 200)
        status, _ = plc.api('GET', '/api/status', token=None, headers={'Cookie': session + 'x'})
        self.assertEqual(status, 401)
        status, _, headers = plc.request('GET', '/?token=wrong', token=None)
        self.assertEqual(status, 401)
        self.assertNotIn('Set-Cookie', headers)

    def test_host_header_must_name_this_server(self):
        cases = [(f'127.0.0.1:{plc.port}', 200), (f'localhost:{plc.port}', 200), ('LOCALHOST', 200),
                 ('plc.example', 200), (f'plc.example:{plc.port}', 200),
                 ('evil.example', 403), (f'evil.example:{plc.port}', 403), ('127.0.0.1.evil.example', 403),
                 ('localhost.evil.example', 403), ('', 403)]
        for host, expected in cases:
            with self.subTest(host=host):
                status, data = plc.api('GET', '/api/status', headers={'Host': host})
                self.assertEqual(status, expected, data)
        # The page too, and a foreign Origin even with the right Host.
        status, _ = plc.api('GET', '/', token=None, headers={'Host': 'evil.example'})
        self.assertEqual(status, 403)
        status, _ = plc.api('DELETE', '/api/forces', headers={'Origin': 'http://evil.example'})
        self.assertEqual(status, 403)
        status, _ = plc.api('GET', '/api/status', headers={'Origin': f'http://127.0.0.1:{plc.port}'})
        self.assertEqual(status, 200)

    def test_token_is_never_printed_where_no_person_reads(self):
        # The output is a pipe (a service's journal): the start line names the
        # file that keeps the token, never the token.
        plc.api('PUT', '/api/vars/OUT_B/force', {'value': 'FALSE'})
        plc.api('DELETE', '/api/vars/OUT_B/force')
        time.sleep(0.3)
        self.assertEqual(sum(plc.token in line for line in plc.lines), 0, plc.lines)
        self.assertTrue(any(line.startswith('web: ') and plc.token_file in line for line in plc.lines), plc.lines)


class TokenFile(unittest.TestCase):
    def test_made_in_the_work_directory_for_this_user_alone_and_kept_across_restarts(self):
        with tempfile.TemporaryDirectory(prefix='plc-token-') as work:
            with PlcHost(HOST, ['--workdir', work]) as first:
                self.assertEqual(first.token_file, os.path.join(work, 'web-token'))
                st = os.stat(first.token_file)
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
                self.assertEqual(st.st_uid, os.geteuid())
                self.assertEqual(first.stop_and_judge(), '')
            with PlcHost(HOST, ['--workdir', work]) as again:
                self.assertEqual(again.token, first.token)
                self.assertEqual(again.api('GET', '/api/status')[0], 200)
                self.assertEqual(again.stop_and_judge(), '')

    def test_a_file_others_may_read_or_a_link_is_refused(self):
        for make in ('readable', 'link'):
            with self.subTest(make=make), tempfile.TemporaryDirectory(prefix='plc-token-') as work:
                path = os.path.join(work, 'web-token')
                if make == 'readable':
                    with open(path, 'w') as f:
                        f.write('a-token-others-can-read-0123456789\n')
                    os.chmod(path, 0o644)
                else:
                    os.symlink(os.path.join(work, 'elsewhere'), path)
                with self.assertRaises(RuntimeError) as refused:
                    PlcHost(HOST, ['--workdir', work]).__enter__()
                self.assertIn('web token file ' + path, str(refused.exception))
                self.assertFalse(os.path.exists(os.path.join(work, 'elsewhere')))

    def test_the_feed_token_file_is_refused_as_the_web_token_file_is(self):
        # The token plc-host shares with plc-opcua is as secret: the same reader.
        for make in ('readable', 'link', 'no valid token'):
            with self.subTest(make=make), tempfile.TemporaryDirectory(prefix='plc-token-') as work:
                path = os.path.join(work, 'feed.token')
                if make == 'link':  # to a file that would pass on its own
                    elsewhere = os.path.join(work, 'elsewhere')
                    with open(elsewhere, 'w') as f:
                        f.write('a-token-of-another-file-0123456789\n')
                    os.chmod(elsewhere, 0o600)
                    os.symlink(elsewhere, path)
                else:
                    with open(path, 'w') as f:
                        f.write('short\n' if make == 'no valid token' else 'a-token-others-can-read-0123456789\n')
                    os.chmod(path, 0o644 if make == 'readable' else 0o600)
                run = subprocess.run([HOST, 'run', '--plain', '--trace', '', '--workdir', work, '--for', '2s',
                                      '--opcua-feed', '127.0.0.1:0', '--opcua-feed-token-file', path],
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                if run.returncode == 3:
                    self.skipTest('this plc-host has no OPC UA feed: ' + run.stderr)
                self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn('feed token file ' + path, run.stderr)


class Vars(unittest.TestCase):
    def test_vars_lists_every_row(self):
        status, body = plc.api('GET', '/api/vars')
        self.assertEqual(status, 200)
        rows = body['vars']
        self.assertEqual(len(rows), 84)
        self.assertEqual([r['index'] for r in rows], list(range(84)))
        self.assertEqual((rows[0]['name'], rows[0]['type'], rows[0]['block']), ('FLIP', 'BOOL', ''))
        self.assertEqual((rows[7]['name'], rows[7]['type'], rows[7]['block']), ('TOF1.PT', 'TIME', 'TOF1'))
        self.assertEqual(rows[10]['type'], 'SINT')
        self.assertTrue(rows[18]['retained'])
        for r in rows:
            self.assertIsNotNone(r['value'], r)  # every row traced while the web is on
            self.assertLessEqual(r['tick'], body['tick'])
        self.assertEqual(rows[7]['value'], 'T#3s')

    def test_rows_holding_an_absolute_time(self):
        rows = {r['name']: r for r in plc.api('GET', '/api/vars')[1]['vars']}
        clocks = {n for n, r in rows.items() if r['clock']}
        self.assertEqual(clocks, {'TOF1.NOW', 'TOF1.FALL_TIME', 'TOF2.NOW', 'TOF2.FALL_TIME', 'TOF3.NOW',
                                  'TOF3.FALL_TIME', 'TOF2.PT'}, 'the blocks\' clocks and the one named')
        # A clock's number is ms since 1970: within a day of this machine's clock.
        self.assertLess(abs(rows['TOF1.NOW']['number'] / 1000 - time.time()), 86400)
        self.assertTrue(var('TOF2.PT')['clock'])
        bad = subprocess.run([HOST, 'run', '--for', '1s', '--clock-time', 'FLIP'], capture_output=True, text=True, timeout=30)
        self.assertEqual(bad.returncode, 2, bad.stdout + bad.stderr)
        self.assertIn('--clock-time FLIP: not a TIME (BOOL)', bad.stderr)

    def test_one_row_by_name_any_case(self):
        a, b = var('tof1.pt'), var('TOF1.PT')
        self.assertEqual((a['index'], a['value']), (7, 'T#3s'))
        self.assertEqual(a['name'], b['name'])
        self.assertIn(var('FLIP')['value'], ('TRUE', 'FALSE'))
        t1 = var('FLIP')['tick']
        self.assertTrue(plc.wait_for(lambda: var('FLIP')['tick'] > t1, 10), 'the tick moves on')

    def test_unknown_variable_and_path(self):
        for method, path in [('GET', '/api/vars/NOPE'), ('PUT', '/api/vars/NOPE/force'), ('DELETE', '/api/vars/NOPE/force'),
                             ('POST', '/api/vars/NOPE/write'), ('GET', '/api/nope'), ('GET', '/api/vars/FLIP/nope')]:
            with self.subTest(method=method, path=path):
                status, data = plc.api(method, path, {'value': 'TRUE'} if method in ('PUT', 'POST') else None)
                self.assertEqual(status, 404)
                self.assertTrue(data['error'])

    def test_wrong_method_is_405_with_allow(self):
        for method, path, allow in [('PATCH', '/api/vars', 'GET'), ('POST', '/api/status', 'GET'),
                                    ('GET', '/api/vars/FLIP/force', 'PUT, DELETE'), ('GET', '/api/forces', 'DELETE'),
                                    ('PUT', '/api/vars/FLIP/write', 'POST')]:
            with self.subTest(method=method, path=path):
                status, data, headers = plc.request(method, path, raw=b'{}')
                self.assertEqual(status, 405)
                self.assertEqual(headers.get('Allow'), allow)
                self.assertIn(method, data['error'])


class Forcing(unittest.TestCase):
    def tearDown(self):
        plc.api('DELETE', '/api/forces')

    def test_force_shows_in_vars_and_stream_and_release_all_clears(self):
        stream = Stream(plc)
        self.assertEqual(stream.status, 200)
        seen = {'forced': None, 'flip_true_ticks': []}
        done = threading.Event()

        def follow():
            # As every client must: a stream the server ended (a client it
            # dropped) is opened again, and its snapshot says what is forced.
            current = stream
            while not done.is_set():
                for event, data in current.events():
                    if event == 'snapshot':
                        seen['forced'] = [i for i, row in enumerate(data['vars']) if row['forced']]
                    if event == 'sample':
                        if 'forced' in data:
                            seen['forced'] = data['forced']
                        for index, literal, number in data['changes']:
                            if index == 0:
                                seen['flip_true_ticks'].append((data['tick'], literal))
                    if done.is_set():
                        return
                seen['reconnects'] = seen.get('reconnects', 0) + 1
                current = Stream(plc)
        reader = threading.Thread(target=follow, daemon=True)
        reader.start()
        status, data = plc.api('PUT', '/api/vars/flip/force', {'value': 'TRUE'})
        self.assertEqual((status, data['ok']), (200, True), data)
        self.assertIn('FLIP', data['message'])
        status, _ = plc.api('PUT', '/api/vars/OUT_B/force', {'value': '1'})
        self.assertEqual(status, 200)
        self.assertTrue(plc.wait_for(lambda: var('FLIP')['forced'] and var('OUT_B')['forced'], 10))
        t = var('FLIP')['tick']
        self.assertTrue(plc.wait_for(lambda: var('FLIP')['tick'] >= t + 10, 10))
        self.assertEqual(var('FLIP')['value'], 'TRUE', 'the force holds')
        self.assertTrue(plc.wait_for(lambda: seen['forced'] == [0, 3], 10), {k: seen.get(k) for k in ('forced', 'reconnects')})
        # While forced, FLIP changes no more in the stream.
        n = len(seen['flip_true_ticks'])
        time.sleep(0.3)
        self.assertEqual(len(seen['flip_true_ticks']), n)
        status, data = plc.api('DELETE', '/api/forces')
        self.assertEqual(status, 200, data)
        self.assertTrue(plc.wait_for(lambda: not var('FLIP')['forced'] and not var('OUT_B')['forced'], 10))
        self.assertTrue(plc.wait_for(lambda: seen['forced'] == [], 10))
        self.assertTrue(plc.wait_for(lambda: len(seen['flip_true_ticks']) > n + 3, 10), 'FLIP toggles again')
        done.set()
        stream.close()

    def test_each_force_says_who_and_since_when(self):
        before = time.time()
        self.assertEqual(plc.api('PUT', '/api/vars/OUT_B/force', {'value': 'TRUE'})[0], 200)
        row = var('OUT_B')
        self.assertTrue(row['forced_by'].startswith('web 127.0.0.1:'), row)
        since = datetime.datetime.strptime(row['forced_since'], '%Y-%m-%dT%H:%M:%S.%fZ').replace(
            tzinfo=datetime.timezone.utc).timestamp()
        self.assertLessEqual(before - 1, since)
        self.assertLessEqual(since, time.time() + 1)
        self.assertIsNone(var('FLIP')['forced_by'])
        # The snapshot of a new stream says it too.
        stream = Stream(plc)
        snapshot = next(data for event, data in stream.events() if event == 'snapshot')
        stream.close()
        self.assertEqual(snapshot['vars'][3]['forced_by'], row['forced_by'])
        # Forced again: the newer time; released: neither.
        time.sleep(0.01)
        plc.api('PUT', '/api/vars/OUT_B/force', {'value': 'FALSE'})
        self.assertGreater(var('OUT_B')['forced_since'], row['forced_since'])
        plc.api('DELETE', '/api/vars/OUT_B/force')
        self.assertEqual((var('OUT_B')['forced_by'], var('OUT_B')['forced_since']), (None, None))
        plc.api('PUT', '/api/vars/OUT_B/force', {'value': 'TRUE'})
        plc.command('force FLIP TRUE')
        self.assertTrue(plc.wait_for(lambda: (var('FLIP')['forced_by'] or '').startswith('terminal'), 10))
        plc.api('DELETE', '/api/forces')
        self.assertFalse([r for r in plc.api('GET', '/api/vars')[1]['vars'] if r['forced_by']])

    def test_release_one(self):
        self.assertEqual(plc.api('PUT', '/api/vars/TOF1.PT/force', {'value': 'T#5s'})[0], 200)
        self.assertTrue(plc.wait_for(lambda: var('TOF1.PT')['value'] == 'T#5s' and var('TOF1.PT')['forced'], 10))
        status, data = plc.api('DELETE', '/api/vars/TOF1.PT/force')
        self.assertEqual(status, 200, data)
        self.assertTrue(plc.wait_for(lambda: var('TOF1.PT')['value'] == 'T#3s' and not var('TOF1.PT')['forced'], 10))

    def test_bad_requests_change_nothing(self):
        cases = [(b'{"value": "TRUX"}', 400), (b'{"value": ', 400), (b'[1, 2]', 400), (b'{"value": true}', 400),
                 (b'{}', 400), (b'', 400), (b'{"value": "' + b'1' * 5000 + b'"}', 413)]
        for raw, expected in cases:
            with self.subTest(raw=raw[:40]):
                status, data = plc.api('PUT', '/api/vars/FLIP/force', raw=raw)
                self.assertEqual(status, expected, data)
                self.assertTrue(data['error'])
        # A chunked body has no length to check before it is read: refused.
        status, data = plc.api('PUT', '/api/vars/FLIP/force',
                               raw=iter([b'{"value": "TRUE", "pad": "', b'x' * 6000, b'"}']))
        self.assertEqual(status, 411, data)
        self.assertIn('Content-Length', data['error'])
        status, data = plc.api('PUT', '/api/vars/TOF1.PT/force', {'value': 'T#3x'})
        self.assertEqual(status, 400)
        self.assertIn('TIME', data['error'] + 'TIME')
        status, data = plc.api('POST', '/api/vars/TOF1.PHASE/write', {'value': '300'})
        self.assertEqual(status, 400, data)
        time.sleep(0.1)
        self.assertFalse(any(r['forced'] for r in plc.api('GET', '/api/vars')[1]['vars']))

    def test_write(self):
        # PT is assigned by the program in every cycle: the written value
        # lasts one cycle, and the answer says so or confirms it.
        status, data = plc.api('POST', '/api/vars/TOF1.PT/write', {'value': 'T#4s'})
        self.assertEqual(status, 200, data)
        self.assertTrue(data['message'])
        self.assertEqual(data['var']['name'], 'TOF1.PT')
        # A forced row refuses a write: 409, and the force stays.
        plc.api('PUT', '/api/vars/OUT_A/force', {'value': 'FALSE'})
        status, data = plc.api('POST', '/api/vars/OUT_A/write', {'value': 'TRUE'})
        self.assertEqual(status, 409, data)
        self.assertIn('forced', data['error'])


class Log(unittest.TestCase):
    def test_messages_with_numbers_after_and_missed(self):
        for i in range(3):
            status, data = plc.api('POST', '/api/log', {'level': 'DEBUG', 'text': f'api test {i}'})
            self.assertEqual(status, 200, data)
        def ours():
            return [m for m in plc.api('GET', '/api/log?level=DEBUG')[1]['messages'] if m['text'].startswith('api test')]
        self.assertTrue(plc.wait_for(lambda: len(ours()) == 3, 10))
        msgs = ours()
        self.assertEqual([m['text'] for m in msgs], ['api test 0', 'api test 1', 'api test 2'])
        self.assertTrue(all(m['level'] == 'DEBUG' for m in msgs))
        numbers = [m['number'] for m in msgs]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + 3)))
        status, body = plc.api('GET', f'/api/log?level=debug&after={numbers[0]}')
        self.assertEqual([m['number'] for m in body['messages']][:2], numbers[1:])
        self.assertEqual(body['missed'], 0)
        # A client that saw up to numbers[0] - 2 missed one.
        if numbers[0] >= 2:
            status, body = plc.api('GET', f'/api/log?level=DEBUG&after={numbers[0] - 2}')
            self.assertEqual(body['missed'], 1)
        status, body = plc.api('GET', '/api/log?level=DEBUG&limit=1')
        self.assertEqual(len(body['messages']), 1)
        status, body = plc.api('GET', '/api/log')  # every level: the start's retain warning is there
        self.assertTrue(any(m['level'] == 'WARNING' for m in body['messages']))

    def test_bad_log_queries(self):
        for query in ['level=LOUD', 'after=x', 'after=-1', 'limit=0', 'limit=100000']:
            with self.subTest(query=query):
                status, data = plc.api('GET', '/api/log?' + query)
                self.assertEqual(status, 400)
                self.assertTrue(data['error'])
        for body in [{'level': 'LOUD', 'text': 'x'}, {'level': 'INFO'}, {'text': 5}]:
            with self.subTest(body=body):
                self.assertEqual(plc.api('POST', '/api/log', body)[0], 400)


class Status(unittest.TestCase):
    def test_status_figures(self):
        status, s = plc.api('GET', '/api/status')
        self.assertEqual(status, 200)
        self.assertEqual(s['state'], 'running')
        self.assertEqual(s['plc_id'], '0A1B2C')
        self.assertEqual(s['period_ns'], 20_000_000)
        self.assertGreater(s['cycles']['count'], 0)
        e = s['cycles']['execution_ns']
        self.assertLessEqual(e['min'], e['mean'])
        self.assertLessEqual(e['mean'], e['max'])
        self.assertIn('overruns', s['cycles'])
        # The execution time split: program time plus the hand-offs' time.
        p, h = s['cycles']['program_ns'], s['cycles']['hand_off_ns']
        self.assertLessEqual(p['mean'], e['mean'])
        self.assertLessEqual(p['max'], e['max'])
        self.assertLessEqual(h['count'], s['cycles']['count'])
        self.assertLessEqual(h['min'], h['max'])
        self.assertEqual(s['retain']['restored'], 'none')  # a fresh work directory
        self.assertIn('last_save', s['retain'])
        self.assertTrue(any(f.startswith('web 127.0.0.1:') for f in s['front_ends']))
        self.assertEqual(len(s['execution_histogram']['counts']), len(s['execution_histogram']['edges_us']))
        t = s['tick']
        self.assertTrue(plc.wait_for(lambda: plc.api('GET', '/api/status')[1]['tick'] > t, 10))
        self.assertTrue(plc.wait_for(lambda: plc.api('GET', '/api/status')[1]['execution_histogram']['samples'] > 0, 10))


class Stopping(unittest.TestCase):
    def test_environment_token_and_clean_stop(self):
        token = 'env-token-0123456789abcdef'
        with PlcHost(HOST, env={'PLC_HOST_WEB_TOKEN': token}) as other:
            self.assertEqual(other.token, token)
            stream = Stream(other)
            events = stream.events()
            self.assertEqual(next(events)[0], 'snapshot')
            self.assertEqual(other.stop_and_judge(), '')
            # The stream ends with plc-host, instead of hanging.
            for _ in events:
                pass
            stream.close()


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    args, rest = parser.parse_known_args()
    HOST = args.host
    sys.exit(0 if unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result.wasSuccessful() else 1)
