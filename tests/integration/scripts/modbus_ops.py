"""Runs Modbus operations against a server with pymodbus, one output line each.

    modbus_ops.py PORT OP...

Operations (addresses from 0):
    rc:A:N  rd:A:N  rh:A:N  ri:A:N   read coils / discrete inputs / holding / input registers
    wc:A:V                           write single coil (V 0 or 1)
    wr:A:V                           write single register
    wcs:A:V,V,...  wrs:A:V,V,...     write multiple coils / registers
    raw:HEX                          send a request PDU as is (a function libmodbus may not know)
    poll:OP:SECONDS:INTERVAL         the read OP (e.g. rc:1:3) again and again, one line each
    sleep:SECONDS
Output per operation: "ok V V ..." (values read, nothing for a write),
"exception CODE", or "error TEXT" (no answer, connection lost).
"""
import sys
import time

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse, ModbusRequest, ModbusResponse


class RawRequest(ModbusRequest):
    """A request of any function code and data; its answer is taken whole."""

    def __init__(self, function_code, data, **kwargs):
        super().__init__(**kwargs)
        self.function_code = function_code
        self.data = data

    def encode(self):
        return self.data


def main():
    port = int(sys.argv[1])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=3, retries=0)
    if not client.connect():
        print("error cannot connect", flush=True)
        return 1
    ops = []
    for op in sys.argv[2:]:
        if op.startswith("poll:"):
            f = op.split(":")
            read, seconds, interval = ":".join(f[1:4]), float(f[4]), float(f[5])
            ops += [read, "sleep:%f" % interval] * int(seconds / interval)
        else:
            ops.append(op)
    for op in ops:
        kind, _, rest = op.partition(":")
        args = rest.split(":")
        try:
            if kind == "sleep":
                time.sleep(float(args[0]))
                continue
            if kind == "raw":
                pdu = bytes.fromhex(args[0])
                result = client.execute(RawRequest(pdu[0], pdu[1:], slave=1))
            else:
                address = int(args[0])
                if kind in ("rc", "rd", "rh", "ri"):
                    count = int(args[1])
                    call = {"rc": client.read_coils, "rd": client.read_discrete_inputs,
                            "rh": client.read_holding_registers, "ri": client.read_input_registers}[kind]
                    result = call(address, count, slave=1)
                elif kind == "wc":
                    result = client.write_coil(address, args[1] == "1", slave=1)
                elif kind == "wr":
                    result = client.write_register(address, int(args[1]), slave=1)
                elif kind == "wcs":
                    result = client.write_coils(address, [v == "1" for v in args[1].split(",")], slave=1)
                elif kind == "wrs":
                    result = client.write_registers(address, [int(v) for v in args[1].split(",")], slave=1)
                else:
                    print("error unknown operation " + op, flush=True)
                    continue
        except Exception as e:  # no answer: the test says which
            print("error " + type(e).__name__ + " " + str(e).replace("\n", " "), flush=True)
            continue
        if isinstance(result, ExceptionResponse):
            print("exception %d" % result.exception_code, flush=True)
        elif not isinstance(result, ModbusResponse):
            print("error " + str(result).replace("\n", " "), flush=True)
        elif kind in ("rc", "rd"):
            print("ok " + " ".join("1" if b else "0" for b in result.bits[:count]), flush=True)
        elif kind in ("rh", "ri"):
            print("ok " + " ".join(str(r) for r in result.registers), flush=True)
        else:
            print("ok", flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
