#!/usr/bin/python3
"""Benchmark of plc-host's web API under a slow-client attack: a legitimate
client's latency of GET /api/status (p50, p99) with no other peer, and with
N slow peers (default 200) that each hold a connection open sending one
header byte a second, from loopback addresses 127.0.0.2 and up (so the
per-address cap does not count them against the client on 127.0.0.1).
Also counts the client's requests that were refused or failed. A figure, not
a test: nothing passes or fails.

    bench/web_slow_peers_bench.py --host build/host/plc-host [--seconds 10] [--peers 200]
"""
import argparse
import http.client
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'integration', 'scripts'))
from web_common import PlcHost, slow_peer  # noqa: E402


def measure(plc, seconds):
    latencies, failed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.perf_counter()
        try:
            c = http.client.HTTPConnection('127.0.0.1', plc.port, timeout=30)
            c.request('GET', '/api/status', headers={'Authorization': 'Bearer ' + plc.token})
            r = c.getresponse()
            r.read()
            c.close()
            if r.status != 200:
                failed += 1
                continue
        except OSError:
            failed += 1
            continue
        latencies.append((time.perf_counter() - t0) * 1000)
        time.sleep(0.02)
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else float('nan')
    return pick(0.5), pick(0.99), len(latencies), failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    parser.add_argument('--seconds', type=float, default=10)
    parser.add_argument('--peers', type=int, default=200)
    args = parser.parse_args()
    with PlcHost(args.host) as plc:
        base = measure(plc, args.seconds)
        stop = threading.Event()
        peers = [threading.Thread(target=slow_peer, args=(f'127.0.0.{2 + i % 200}', plc.port, stop), daemon=True)
                 for i in range(args.peers)]
        for p in peers:
            p.start()
        time.sleep(2)  # every peer connected
        attacked = measure(plc, args.seconds)
        stop.set()
        for p in peers:
            p.join(5)
    print(f'{"case":<22} {"p50 ms":>8} {"p99 ms":>8} {"served":>7} {"failed":>7}')
    print(f'{"alone":<22} {base[0]:8.2f} {base[1]:8.2f} {base[2]:7d} {base[3]:7d}')
    print(f'{f"{args.peers} slow peers":<22} {attacked[0]:8.2f} {attacked[1]:8.2f} {attacked[2]:7d} {attacked[3]:7d}')
    print(f'p99 ratio {attacked[1] / base[1]:.2f}x')


if __name__ == '__main__':
    main()
