#!/usr/bin/python3
"""Benchmark of plc-host's /api/stream: latency from a sample's tick to its
event arriving at a client (p50, p99), and plc-host's CPU per connected client,
at 50 samples/s of 84 rows (the web front end samples every row).

The tick's time is the cycle's own time stamp, TOF1.NOW (the wall clock at the
start of the cycle), which changes in every sample; the arrival time is the
client's wall clock when the event's line is read. Both clocks are this
machine's. A figure, not a test: nothing passes or fails.

    bench/web_stream_bench.py --host build/host/plc-host [--seconds 10] [--clients 1,5,20]
"""
import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'integration', 'scripts'))
from web_common import PlcHost, Stream  # noqa: E402

TOF1_NOW = 12  # row of TOF1.NOW


def measuring_client(plc, latencies, stop):
    stream = Stream(plc, timeout=15)
    for event, data in stream.events():
        arrived = time.time() * 1000
        if event == 'sample':
            for index, _, number in data['changes']:
                if index == TOF1_NOW:
                    latencies.append(arrived - number)
        if stop.is_set():
            break
    stream.close()


def reading_client(plc, stop):
    """Reads and discards: a client that keeps up without costing this process much."""
    s = socket.create_connection((plc.address, plc.port), timeout=15)
    s.sendall(f'GET /api/stream HTTP/1.1\r\nHost: {plc.address}:{plc.port}\r\n'
              f'Authorization: Bearer {plc.token}\r\n\r\n'.encode())
    while not stop.is_set():
        if not s.recv(65536):
            break
    s.close()


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))] if v else float('nan')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    parser.add_argument('--seconds', type=float, default=10)
    parser.add_argument('--clients', default='1,5,20')
    args = parser.parse_args()
    counts = [int(c) for c in args.clients.split(',')]
    with PlcHost(args.host) as plc:
        time.sleep(1)
        c0 = plc.cpu_seconds()
        time.sleep(args.seconds)
        idle = (plc.cpu_seconds() - c0) / args.seconds
        print(f'plc-host without clients: {idle * 100:.2f} % of one core (PLC, debug thread, 84 rows at 50/s)')
        print(f"{'clients':>7} {'p50 ms':>8} {'p99 ms':>8} {'events':>7} {'CPU %':>7} {'CPU %/client':>12}")
        for n in counts:
            stop = threading.Event()
            latencies = []
            threads = [threading.Thread(target=measuring_client, args=(plc, latencies, stop), daemon=True)]
            threads += [threading.Thread(target=reading_client, args=(plc, stop), daemon=True) for _ in range(n - 1)]
            for t in threads:
                t.start()
            time.sleep(1)
            del latencies[:]
            c0 = plc.cpu_seconds()
            time.sleep(args.seconds)
            cpu = (plc.cpu_seconds() - c0) / args.seconds
            sample = list(latencies)
            stop.set()
            for t in threads:
                t.join(20)
            print(f'{n:>7} {percentile(sample, 50):>8.2f} {percentile(sample, 99):>8.2f} {len(sample):>7} '
                  f'{cpu * 100:>7.2f} {(cpu - idle) * 100 / n:>12.3f}')


if __name__ == '__main__':
    main()
