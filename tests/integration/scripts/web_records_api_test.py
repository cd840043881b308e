"""The API's alarm and history calls end to end: the real plc-host and
library with an alarm on OUT_A and the history of OUT_A and FLIP; Python's
http.client as the client. /api/alarms, /api/alarms/history, /api/history
reduced to at most N points, acknowledging and shelving, their errors, and the
alarm transitions on /api/stream; /api/audit with its filters, for engineers
alone (a viewer and an operator named over the OPC UA gateway's feed are
refused).

    /usr/bin/python3 web_records_api_test.py --host build/host/plc-host
"""
import argparse
import http.client
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from web_common import ALARM_OUT_A, PlcHost, Stream, http_call, wait_for_line

HOST = None
plc = None
config_dir = None

CONFIG = ALARM_OUT_A + '''
[history]
vars = ["OUT_A", "FLIP"]
heartbeat = "1s"
batch_interval = "100ms"
'''


def setUpModule():
    global plc, config_dir
    config_dir = tempfile.TemporaryDirectory(prefix='plc-records-')
    path = os.path.join(config_dir.name, 'plc.toml')
    with open(path, 'w') as f:
        f.write(CONFIG)
    # Users beside the configuration: the feed names them as "opcua USER".
    for name, role in (('olga', 'operator'), ('vic', 'viewer')):
        subprocess.run([HOST, 'user', 'add', name, '--role', role, '--config', path], check=True,
                       input=name + "'s long passphrase\n", text=True, capture_output=True)
    feed_token = os.path.join(config_dir.name, 'feed.token')
    # With users set up, the web's single token lets in only when given explicitly.
    plc = PlcHost(HOST, ['--config', path, '--opcua-feed', '127.0.0.1:0',
                         '--opcua-feed-token-file', feed_token], token='records-test-token-0123456789').__enter__()


def tearDownModule():
    problem = plc.stop_and_judge()
    config_dir.cleanup()
    if problem:
        raise AssertionError(problem)


def now_ms():
    return int(time.time() * 1000)


def feed_get(path, user):
    """GET on the gateway's private feed, naming `user` as the gateway does."""
    # The feed serves after the web front end: its line may come after the web's.
    line = wait_for_line(plc.proc, plc.lines, lambda l: l.startswith('opcua: feed for plc-opcua on '), 30)
    assert line, 'no feed line; plc-host said:\n' + '\n'.join(plc.lines)
    host, port = re.match(r'.* on http://([^:]+):(\d+)', line).groups()
    with open(os.path.join(config_dir.name, 'feed.token')) as f:
        token = f.read().strip()
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    return http_call(c, 'GET', path, headers={'Authorization': 'Bearer ' + token, 'X-PLC-Origin': 'opcua ' + user})[:2]


class AuditApi(unittest.TestCase):
    def test_engineers_read_the_trail_with_the_filters_of_plc_host_audit(self):
        for name in ('FLIP', 'OUT_B'):
            status, body = plc.api('PUT', f'/api/vars/{name}/force', {'value': 'TRUE'})
            self.assertEqual(status, 200, body)
            self.assertEqual(plc.api('DELETE', f'/api/vars/{name}/force')[0], 200)
        status, body = plc.api('GET', '/api/audit?name=FLIP')
        self.assertEqual(status, 200, body)
        rows = body['records']
        self.assertEqual([(r['action'], r['variable'], r['new'], r['result']) for r in rows],
                         [('force', 'FLIP', 'TRUE', 'ok'), ('release', 'FLIP', '', 'ok')])
        self.assertTrue(rows[0]['who'].startswith('web 127.0.0.1:'), rows[0])
        self.assertRegex(rows[0]['time'], r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$')
        self.assertLess(rows[0]['seq'], rows[1]['seq'])
        # since: a time after every record so far leaves none; limit: the newest.
        status, body = plc.api('GET', f'/api/audit?since={now_ms() + 60000}')
        self.assertEqual((status, body['records']), (200, []))
        status, body = plc.api('GET', '/api/audit?user=127.0.0.1&limit=1')
        self.assertEqual(status, 200, body)
        self.assertEqual([(r['action'], r['variable']) for r in body['records']], [('release', 'OUT_B')])
        for query, why in (('since=yesterday', 'bad since'), ('limit=0', 'bad limit'), ('limit=10001', 'bad limit')):
            status, body = plc.api('GET', '/api/audit?' + query)
            self.assertEqual(status, 400, query)
            self.assertIn(why, body['error'])
        self.assertEqual(plc.api('POST', '/api/audit', {})[0], 405)

    def test_a_viewer_or_operator_is_refused_and_the_refusal_is_recorded(self):
        for user, role in (('vic', 'viewer'), ('olga', 'operator')):
            status, body = feed_get('/api/audit', user)
            self.assertEqual(status, 403, body)
            self.assertIn(f'opcua {user} ({role}) may not read the audit trail', body['error'])
        status, body = feed_get('/api/audit', 'nobody')
        self.assertEqual(status, 403, 'a name the users file does not hold')
        status, body = plc.api('GET', '/api/audit?user=vic')
        self.assertEqual(status, 200, body)
        self.assertEqual([(r['who'], r['action'], r['result']) for r in body['records']],
                         [('opcua vic', 'read the audit trail', 'refused: role viewer')])


class RecordsApi(unittest.TestCase):
    def test_alarm_raised_is_listed_and_in_the_history_and_on_the_stream(self):
        stream = Stream(plc, timeout=15)
        self.assertEqual(stream.status, 200)
        alarms = []

        def raised():
            status, body = plc.api('GET', '/api/alarms')
            self.assertEqual(status, 200)
            alarms[:] = body['alarms']
            return alarms and alarms[0]['state'] in ('active-unacknowledged', 'cleared-unacknowledged')

        self.assertTrue(plc.wait_for(raised, 15), alarms)
        self.assertEqual(alarms[0]['name'], 'OUT_A_ON')
        self.assertEqual(alarms[0]['severity'], 700)
        seen = None
        for event, data in stream.events():
            if event == 'alarm':
                seen = data
                break
        stream.close()
        self.assertIsNotNone(seen, 'an alarm event on the stream')
        self.assertEqual(seen['name'], 'OUT_A_ON')
        self.assertIn(seen['event'], ('raised', 'cleared'))
        status, body = plc.api('GET', '/api/alarms/history?from=0&limit=10')
        self.assertEqual(status, 200)
        events = [t['event'] for t in body['transitions'] if t['name'] == 'OUT_A_ON']
        self.assertIn('raised', events)
        raised_row = [t for t in body['transitions'] if t['event'] == 'raised'][0]
        self.assertEqual(raised_row['message'], 'OUT_A is TRUE')
        self.assertEqual(raised_row['value'], 'TRUE')

    def test_history_is_reduced_to_at_most_the_points_asked(self):
        # FLIP changes every cycle: after a second there are more rows than 20.
        def enough():
            status, body = plc.api('GET', f'/api/history?name=FLIP&from={now_ms() - 60000}&points=1000')
            return status == 200 and len(body['series'][0]['points']) > 60

        self.assertTrue(plc.wait_for(enough, 15))
        status, body = plc.api('GET', f'/api/history?name=FLIP,OUT_A&from={now_ms() - 60000}&to={now_ms()}&points=20')
        self.assertEqual(status, 200, body)
        self.assertEqual([s['name'] for s in body['series']], ['FLIP', 'OUT_A'])
        flip = body['series'][0]['points']
        self.assertLessEqual(len(flip), 20)
        self.assertEqual({p[1] for p in flip}, {0, 1}, 'both values of FLIP survive the reduction')
        times = [p[0] for p in flip]
        self.assertEqual(times, sorted(times))

    def test_shelve_and_acknowledge_over_the_api(self):
        self.assertTrue(plc.wait_for(lambda: plc.api('GET', '/api/alarms')[1]['alarms'][0]['state'] != 'normal', 15))
        status, body = plc.api('POST', '/api/alarms/out_a_on/ack', body={})
        self.assertEqual(status, 200, body)
        self.assertIn('acknowledged OUT_A_ON', body['message'])
        alarm = plc.api('GET', '/api/alarms')[1]['alarms'][0]
        self.assertTrue(alarm['ack_user'].startswith('web 127.0.0.1:'), alarm)
        status, body = plc.api('POST', '/api/alarms/all/ack', body={})
        self.assertEqual(status, 200, body)

        status, body = plc.api('POST', '/api/alarms/OUT_A_ON/shelve', body={'for': '1h'})
        self.assertEqual(status, 200, body)
        alarm = plc.api('GET', '/api/alarms')[1]['alarms'][0]
        self.assertAlmostEqual(alarm['shelved_until_ms'], now_ms() + 3600_000, delta=60_000)
        self.assertTrue(alarm['shelved_by'].startswith('web 127.0.0.1:'), alarm)
        self.assertEqual(plc.api('POST', '/api/alarms/OUT_A_ON/shelve', body={'for': '0'})[0], 200)
        self.assertEqual(plc.api('GET', '/api/alarms')[1]['alarms'][0]['shelved_until_ms'], 0)
        # The journal is written on the alarms' own thread: the rows come soon after.
        events = set()
        self.assertTrue(plc.wait_for(lambda: events.update(
            t['event'] for t in plc.api('GET', '/api/alarms/history?limit=20')[1]['transitions'])
            or {'shelved', 'unshelved', 'acknowledged'} <= events, 10), events)

        cases = [('/api/alarms/NOPE/ack', {}, 404), ('/api/alarms/NOPE/shelve', {'for': '1h'}, 404),
                 ('/api/alarms/OUT_A_ON/shelve', {'for': '0'}, 409),  # not shelved
                 ('/api/alarms/OUT_A_ON/shelve', {'for': 'soon'}, 400), ('/api/alarms/OUT_A_ON/shelve', {'for': '-1h'}, 400),
                 ('/api/alarms/OUT_A_ON/shelve', {'for': 3600}, 400), ('/api/alarms/OUT_A_ON/shelve', {}, 400)]
        for path, body, expected in cases:
            status, answer = plc.api('POST', path, body=body)
            self.assertEqual(status, expected, (path, body))
            self.assertIn('error', answer, path)
        self.assertEqual(plc.api('GET', '/api/alarms/OUT_A_ON/ack')[0], 405)

    def test_bad_queries_are_refused(self):
        cases = [('/api/history', 400), ('/api/history?name=FLIP&points=1', 400),
                 ('/api/history?name=FLIP&from=abc', 400), ('/api/history?name=FLIP&from=10&to=5', 400),
                 ('/api/history?name=OUT_B', 404), ('/api/alarms/history?limit=0', 400)]
        for path, expected in cases:
            status, body = plc.api('GET', path)
            self.assertEqual(status, expected, path)
            self.assertIn('error', body, path)
        status, _ = plc.api('POST', '/api/alarms', body={})
        self.assertEqual(status, 405)


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    args, rest = parser.parse_known_args()
    HOST = args.host
    sys.exit(0 if unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result.wasSuccessful() else 1)
