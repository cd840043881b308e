"""/api/stream under a burst: a client that stopped reading beside one that
reads, slowly. A burst of log messages (posted from several connections at
once) reaches the stream while the reading client, on a small receive
buffer, pauses for a moment as a busy client does; it must stay connected
and see every message plc-host received. The stalled one is dropped and
counted, and plc-host says so.

    /usr/bin/python3 web_stream_burst_test.py --host build/host/plc-host
"""
import argparse
import sys
import threading
import time

from web_common import Checks, PlcHost, Stream, verdict

BURST = 600        # log messages in the burst
POSTERS = 6        # connections posting them at once
PAUSE = 3.5        # s the reading client takes nothing: a busy client, not a stalled one (5 s)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    args = parser.parse_args()
    check = Checks()

    with PlcHost(args.host) as plc:
        seen = {'texts': set(), 'ended': False, 'snapshots': 0}
        reading = Stream(plc, timeout=30, rcvbuf=4096)
        check(reading.status == 200, 'reading client connected')

        def follow():
            for event, data in reading.events():
                if event == 'snapshot' and seen['snapshots'] == 0:
                    time.sleep(PAUSE)  # busy for a moment: plc-host's writes to it wait meanwhile
                if event == 'snapshot':
                    seen['snapshots'] += 1
                elif event == 'log' and data.get('text', '').startswith('burst '):
                    seen['texts'].add(data['text'])
            seen['ended'] = True
        reader = threading.Thread(target=follow, daemon=True)
        reader.start()
        # The stalled one: a small receive buffer, and nothing read after the head.
        stalled = Stream(plc, timeout=30, rcvbuf=4096)
        check(stalled.status == 200, 'stalled client connected')
        before = plc.api('GET', '/api/status')[1]

        def post(first):
            for i in range(first, BURST, POSTERS):
                status, _ = plc.api('POST', '/api/log', {'level': 'DEBUG', 'text': f'burst {i}'})
                if status != 200:
                    print('post', i, status)
        posters = [threading.Thread(target=post, args=(k,)) for k in range(POSTERS)]
        for t in posters:
            t.start()
        for t in posters:
            t.join(60)

        def received():
            s = plc.api('GET', '/api/status')[1]
            return s['log']['DEBUG']['received'] - before['log']['DEBUG']['received'], s
        # Every message plc-host took from the PLC's log reaches the reader
        # (the ring may lose some under a burst; those never reach anyone).
        plc.wait_for(lambda: len(seen['texts']) == received()[0] or seen['ended'], 20)
        got, status = received()
        print(f'burst of {BURST}: plc-host received {got}, the reading client saw {len(seen["texts"])}, '
              f'stream figures {status["stream"]}')
        check(not seen['ended'], 'the reading client was not ended')
        check(seen['snapshots'] == 1, f'the reading client never had to start again ({seen["snapshots"]} snapshots)')
        check(got > BURST // 2 and len(seen['texts']) == got, f'the reading client saw every message received ({len(seen["texts"])} of {got})')
        # The stalled one goes, at the latest when its write times out.
        check(plc.wait_for(lambda: plc.api('GET', '/api/status')[1]['stream']['dropped'] > before['stream']['dropped'], 30),
              'the stalled client was dropped and counted')
        after = plc.api('GET', '/api/status')[1]['stream']
        check(after['dropped'] - before['stream']['dropped'] == 1, f'only the stalled one ({after})')
        check(after['clients'] == 1, f'the reading client is still connected ({after})')
        check(plc.wait_for(lambda: any('stream client' in line and 'dropped' in line for line in plc.lines), 5),
              'plc-host says it dropped a client')
        reading.close()
        stalled.close()
        problem = plc.stop_and_judge()
        check(not problem, 'plc-host stopped cleanly ' + problem)
    return verdict(check.failures, 'burst')


if __name__ == '__main__':
    sys.exit(main())
