"""Load on /api/stream: 20 clients follow the stream while the PLC cycles.
Every client sees every FLIP change in order (FLIP inverts in every cycle, so
its ticks are consecutive wherever plc-host missed no sample), plc-host's
memory stays flat, and one client that stops reading is
dropped while the others go on unaffected.

    /usr/bin/python3 web_stream_load_test.py --host build/host/plc-host [--seconds 15] [--sanitized]
"""
import argparse
import sys
import threading
import time

from web_common import Checks, PlcHost, Stream, verdict

CLIENTS = 20


def follow(plc, seen, stop):
    """One client: the ticks of the samples after the snapshot and FLIP's
    (tick, value) changes, in arrival order."""
    stream = Stream(plc, timeout=15)
    seen['status'] = stream.status
    snapshot_tick = None
    for event, data in stream.events():
        if event == 'snapshot':
            snapshot_tick = data['tick']
        elif event == 'sample' and snapshot_tick is not None and data['tick'] > snapshot_tick:
            seen['ticks'].append(data['tick'])
            for index, literal, _ in data['changes']:
                if index == 0:
                    seen['flip'].append((data['tick'], literal))
        if stop.is_set():
            break
    stream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    parser.add_argument('--seconds', type=float, default=15)
    parser.add_argument('--sanitized', action='store_true', help='plc-host runs under a sanitizer: no memory figure')
    args = parser.parse_args()
    check = Checks()

    with PlcHost(args.host) as plc:
        before = plc.api('GET', '/api/status')[1]
        stop = threading.Event()
        seen = [{'flip': [], 'ticks': [], 'status': None} for _ in range(CLIENTS)]
        threads = [threading.Thread(target=follow, args=(plc, s, stop), daemon=True) for s in seen]
        for t in threads:
            t.start()
        # The one that stops reading: a small receive buffer, and nothing read
        # after the response's head.
        slow = Stream(plc, timeout=15, rcvbuf=4096)
        check(slow.status == 200, 'slow client connected')
        time.sleep(2)
        rss_start = plc.rss_kib()
        cpu_start = plc.cpu_seconds()
        time.sleep(args.seconds)
        rss_end = plc.rss_kib()
        cpu = plc.cpu_seconds() - cpu_start
        after = plc.api('GET', '/api/status')[1]
        stop.set()
        for t in threads:
            t.join(20)
        dropped = after['stream']['dropped'] - before['stream']['dropped']
        missed = after['samples']['missed'] - before['samples']['missed']
        overruns = after['cycles']['overruns'] - before['cycles']['overruns']
        print(f'{args.seconds:.0f} s, {CLIENTS} clients: plc-host CPU {cpu:.2f} s, RSS {rss_start} -> {rss_end} KiB, '
              f'samples missed {missed}, overruns {overruns}, clients dropped {dropped}')

        check(all(s['status'] == 200 for s in seen), 'every client connected')
        lists = [s['flip'] for s in seen]
        # How many changes the time gives depends on the machine's load: only
        # that every client saw several is asserted, their order below.
        check(all(len(f) > 2 for f in lists), f'every client saw FLIP change ({min(map(len, lists))} changes at least)')
        ordered = True
        for s in seen:
            # Samples in tick order, skipping only the ticks plc-host missed;
            # FLIP changed in every sample that follows its tick's neighbour.
            ticks, flips = s['ticks'], dict(s['flip'])
            gaps = sum(b - a - 1 for a, b in zip(ticks, ticks[1:]))
            increasing = all(b > a for a, b in zip(ticks, ticks[1:]))
            every_flip = all(b in flips for a, b in zip(ticks, ticks[1:]) if b == a + 1)
            alternate = all(flips[a] != flips[b] for a, b in zip(ticks, ticks[1:]) if b == a + 1 and a in flips)
            if not (increasing and gaps <= missed and every_flip and alternate):
                ordered = False
                print(f'  ticks increasing {increasing}, gaps {gaps} (missed {missed}), '
                      f'FLIP in every consecutive sample {every_flip}, alternating {alternate}')
        check(ordered, 'every client saw every FLIP change in tick order (consecutive but for ticks plc-host missed)')
        # The same changes reach every client: over the ticks all saw, the lists agree.
        first, last = max(f[0][0] for f in lists if f), min(f[-1][0] for f in lists if f)
        common = [[x for x in f if first <= x[0] <= last] for f in lists]
        check(all(c == common[0] for c in common), 'every client saw the same changes')
        check(dropped == 1, f'the client that stopped reading was dropped, and only it ({dropped} dropped)')
        check(after['stream']['clients'] == CLIENTS, f"the others stay connected ({after['stream']['clients']})")
        # Overruns are printed above, not asserted: a late cycle on a shared
        # machine is its load's as much as ours (bench/web_stream_bench.py).
        if not args.sanitized:
            check(rss_end - rss_start < 16 * 1024, f'memory flat ({rss_end - rss_start} KiB more)')
        slow.close()
        problem = plc.stop_and_judge()
        check(not problem, 'plc-host stopped cleanly ' + problem)
    return verdict(check.failures, 'load')


if __name__ == '__main__':
    sys.exit(main())
