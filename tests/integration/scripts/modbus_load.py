"""Load on a Modbus server: CLIENTS processes, REQUESTS requests each, at once.

    modbus_load.py PORT CLIENTS REQUESTS

Each client cycles through three reads of the default map and checks every
answer against what the program guarantees in any one cycle:
  - coils 0..68: the blocks' constants (K_TRUE, K_FALSE, K_MATCH1, K_MATCH2)
    hold their values and OUT_ANY is OUT_A OR OUT_B (one sample per answer);
  - holding registers 0..27: TOF1.PT and TOF3.PT are T#3s, TOF2.PT T#1s, the
    release register reads 0;
  - input registers 27..37: the PLC runs and its tick never goes back.
Prints "client I answered N wrong W" per client as it ends, the first wrong
answer if any, then "total answered N wrong W".
"""
import multiprocessing
import sys

from pymodbus.client import ModbusTcpClient

# Coil addresses of the default map (BOOL rows in table order).
CONSTANTS = {
    40: 1, 41: 0, 42: 0, 43: 1,  # AND_VAR_F1 K_MATCH1, K_MATCH2, K_FALSE, K_TRUE
    50: 1, 51: 0, 53: 0, 54: 1,  # B_TO_W_ON_OFF1 K_TRUE2, K_FALSE2, K_FALSE1, K_TRUE1
    63: 1, 64: 0, 65: 0, 66: 1,  # AND_VAR_T1 K_MATCH1, K_MATCH2, K_FALSE, K_TRUE
}
OUT_A, OUT_B, OUT_ANY = 1, 3, 68


def check_coils(bits):
    for address, value in CONSTANTS.items():
        if bits[address] != value:
            return "coil %d is %d" % (address, bits[address])
    if bits[OUT_ANY] != (bits[OUT_A] or bits[OUT_B]):
        return "OUT_ANY %d with OUT_A %d OUT_B %d" % (bits[OUT_ANY], bits[OUT_A], bits[OUT_B])
    return None


def check_holding(regs):
    pt = {0: 3000, 9: 1000, 18: 3000}
    for address, ms in pt.items():
        if regs[address] != 0 or regs[address + 1] != ms:
            return "PT at %d is %d %d" % (address, regs[address], regs[address + 1])
    return None if regs[27] == 0 else "release register reads %d" % regs[27]


def client(index, port, requests, start, results):
    # Connected after the barrier: a client that waited there connected, for
    # the slowest of the others to start, outlasted the server's wait for a
    # first request on a busy machine and was closed.
    start.wait()
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
    ok = c.connect()
    answered, wrong, first, last_tick = 0, 0, "", 0
    for i in range(requests if ok else 0):
        kind = i % 3
        try:
            if kind == 0:
                r = c.read_coils(0, 69, slave=1)
                why = r.isError() and str(r) or check_coils([1 if b else 0 for b in r.bits[:69]])
            elif kind == 1:
                r = c.read_holding_registers(0, 28, slave=1)
                why = r.isError() and str(r) or check_holding(r.registers)
            else:
                r = c.read_input_registers(27, 11, slave=1)
                if r.isError():
                    why = str(r)
                else:
                    tick = r.registers[1] << 16 | r.registers[2]
                    why = None if r.registers[0] == 1 and tick >= last_tick else "state %d tick %d after %d" % (
                        r.registers[0], tick, last_tick)
                    last_tick = tick
        except Exception as e:
            why = "no answer: %s" % e
        if why:
            wrong += 1
            first = first or "request %d: %s" % (i, why)
        else:
            answered += 1
    c.close()
    results.put((index, answered, wrong, first if ok else "cannot connect"))


def main():
    port, clients, requests = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    start = multiprocessing.Barrier(clients)
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(i, port, requests, start, results)) for i in range(clients)]
    for p in procs:
        p.start()
    # Each client's line as it ends (the caller's bound, which only a hang
    # reaches, then shows which ones had finished).
    total_answered = total_wrong = 0
    for _ in procs:
        index, answered, wrong, first = results.get()
        print("client %d answered %d wrong %d" % (index, answered, wrong), flush=True)
        if first:
            print("  first wrong: " + first, flush=True)
        total_answered += answered
        total_wrong += wrong
    for p in procs:
        p.join(10)
    print("total answered %d wrong %d" % (total_answered, total_wrong))


if __name__ == "__main__":
    main()
