"""Clients that misbehave beside one that does not, against a Modbus server.

    modbus_misbehave.py PORT frames   garbage, a frame stopped halfway, an oversized length
    modbus_misbehave.py PORT limit N  N clients served, one more refused, the others go on
    modbus_misbehave.py PORT idle     a silent client is closed, a busy one is not
    modbus_misbehave.py PORT lockout  8 silent sockets, then a real client is served
    modbus_misbehave.py PORT functions  function codes 0x00, 0x80, 0xFF, 0x2B: exception 01, the connection kept
    modbus_misbehave.py PORT unit N   only unit N is answered, the others are ignored
    modbus_misbehave.py PORT per_address N  N clients of one address, one more refused, another address served

Prints one line per finding: "<who> closed", "<who> open", "<who> answered",
"good ok" / "good error ..." for the well-behaved client's reads. Every wait
is bounded.
"""
import socket
import struct
import sys
import time

from pymodbus.client import ModbusTcpClient


def raw(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def closed_within(s, seconds):
    """True when the server closes `s` (EOF or reset) within `seconds`."""
    s.settimeout(0.1)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if s.recv(300) == b"":
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


def read_coils_frame(tid, address=0, count=4):
    return struct.pack(">HHHBBHH", tid, 0, 6, 1, 1, address, count)


def answered(s, tid):
    """Sends a read of 4 coils on raw socket `s`; True when its answer comes."""
    s.settimeout(3)
    s.sendall(read_coils_frame(tid))
    try:
        data = s.recv(300)
    except OSError:
        return False
    return len(data) >= 9 and struct.unpack(">H", data[:2])[0] == tid and data[7] == 1


def good_read(client):
    r = client.read_coils(0, 4, slave=1)
    print("good ok" if not r.isError() else "good error " + str(r), flush=True)


def frames(port):
    good = ModbusTcpClient("127.0.0.1", port=port, timeout=3, retries=0)
    good.connect()
    good_read(good)
    garbage = raw(port)
    garbage.sendall(b"\x12\x34\x56\x78\x00\x06\x01\x03\x00\x00\x00\x01")  # protocol id 0x5678
    half = raw(port)
    half.sendall(read_coils_frame(7)[:9])  # stops in the middle of the frame
    oversized = raw(port)
    oversized.sendall(struct.pack(">HHHB", 1, 0, 300, 1) + b"\x03")  # longer than any Modbus frame
    good_read(good)
    inconsistent = raw(port)
    # A write of 2 registers whose byte count says 40: libmodbus waits for bytes that never come.
    inconsistent.sendall(struct.pack(">HHHBBHHB", 2, 0, 11, 1, 16, 0, 2, 40) + b"\x00\x01\x00\x02")
    hangup = raw(port)
    hangup.sendall(read_coils_frame(8)[:5])
    hangup.shutdown(socket.SHUT_WR)  # sends no more: the frame will never be whole
    for name, s in (("garbage", garbage), ("oversized", oversized), ("inconsistent", inconsistent),
                    ("hangup", hangup), ("half", half)):
        print(name + (" closed" if closed_within(s, 5) else " open"), flush=True)
        good_read(good)
    good.close()


def limit(port, n):
    clients = [raw(port) for _ in range(n)]
    for i, c in enumerate(clients):
        print("client%d %s" % (i, "answered" if answered(c, i + 1) else "silent"), flush=True)
    extra = raw(port)
    print("extra " + ("closed" if closed_within(extra, 3) else "open"), flush=True)
    for i, c in enumerate(clients):
        print("client%d %s" % (i, "answered" if answered(c, 100 + i) else "silent"), flush=True)
    clients[0].close()
    time.sleep(0.3)
    again = raw(port)
    print("again " + ("answered" if answered(again, 200) else "silent"), flush=True)


def idle(port):
    silent = raw(port)
    busy = raw(port)
    end = time.monotonic() + 2.0
    ok = True
    while time.monotonic() < end:
        ok = answered(busy, 5) and ok
        time.sleep(0.1)
    print("busy " + ("answered" if ok else "silent"), flush=True)
    print("silent " + ("closed" if closed_within(silent, 0.1) else "open"), flush=True)


def lockout(port):
    silent = [raw(port) for _ in range(8)]
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=3, retries=0)
    # Served once the silent ones have given way; a bound only a hang exceeds.
    end = time.monotonic() + 40
    served = False
    while time.monotonic() < end and not served:
        try:
            if client.connect():
                served = not client.read_coils(0, 4, slave=1).isError()
        except Exception:  # refused or closed under it: try again
            served = False
        if not served:
            client.close()
        time.sleep(0.2)
    print("client " + ("served" if served else "locked out"), flush=True)
    print("silent %d closed" % sum(closed_within(s, 15) for s in silent), flush=True)
    client.close()


def functions(port):
    s = raw(port)
    for tid, code in enumerate((0x00, 0x80, 0xFF, 0x2B, 0x08), start=1):
        s.sendall(struct.pack(">HHHBB", tid, 0, 4, 1, code) + b"\x00\x00")
        s.settimeout(5)
        try:
            data = s.recv(300)
        except OSError:
            data = b""
        if len(data) == 9 and struct.unpack(">H", data[:2])[0] == tid:
            print("0x%02X answered 0x%02X exception %d" % (code, data[7], data[8]), flush=True)
        else:
            print("0x%02X %s" % (code, "closed" if data == b"" else "answered " + data.hex()), flush=True)
    print("then " + ("answered" if answered(s, 99) else "silent"), flush=True)


def unit(port, n):
    s = raw(port)
    other = struct.pack(">HHHBBHH", 1, 0, 6, (n % 247) + 1, 1, 0, 4)
    ours = struct.pack(">HHHBBHH", 2, 0, 6, n, 1, 0, 4)
    s.sendall(other + ours)
    s.settimeout(5)
    data = s.recv(300)
    # The first answer is the second request's: the first was ignored.
    print("first answer for transaction %d" % struct.unpack(">H", data[:2])[0], flush=True)


def per_address(port, n):
    def from_address(address):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.bind((address, 0))
        c.settimeout(5)
        c.connect(("127.0.0.1", port))
        return c
    mine = [from_address("127.0.0.2") for _ in range(n)]
    for i, c in enumerate(mine):
        print("client%d %s" % (i, "answered" if answered(c, i + 1) else "silent"), flush=True)
    extra = from_address("127.0.0.2")
    print("extra " + ("closed" if closed_within(extra, 3) else "open"), flush=True)
    other = from_address("127.0.0.3")
    print("other address " + ("answered" if answered(other, 50) else "silent"), flush=True)


if __name__ == "__main__":
    port, mode = int(sys.argv[1]), sys.argv[2]
    if mode == "frames":
        frames(port)
    elif mode == "limit":
        limit(port, int(sys.argv[3]))
    elif mode == "lockout":
        lockout(port)
    elif mode == "functions":
        functions(port)
    elif mode == "unit":
        unit(port, int(sys.argv[3]))
    elif mode == "per_address":
        per_address(port, int(sys.argv[3]))
    else:
        idle(port)
