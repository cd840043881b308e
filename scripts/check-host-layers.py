#!/usr/bin/env python3
"""Checks plc-host's include graph against its layers (host/CMakeLists.txt).

Every quoted #include in host/ is resolved to the file it names, and the
room (folder) of the including file must be allowed to use the room of the
included one, and only its exported headers:

  * a lower room (model, platform, files, core, records) exports every
    header; a front end (terminal, modbus, web, mqtt, service) only those in
    its public/ folder;
  * a room may use itself and the rooms listed for it in ALLOWED;
  * a quoted include with a path in it ("../modbus/x.h", "modbus/x.h") is
    refused: headers are found by name on the include path the build gives
    each room, which a path would step around.

Usage: check-host-layers.py [HOST_DIR] [--expect N]
Exit 0 when there is no violation (or exactly N with --expect), else 1.
"""
import os
import re
import sys

LOWER = {
    "model": set(),
    "platform": set(),
    "files": {"model", "platform"},
    "core": {"model", "platform", "files"},
    "records": {"model", "platform", "files", "core"},
}
FRONT_ENDS = ("terminal", "modbus", "web", "mqtt", "service", "opcua")
ALLOWED = dict(LOWER)
for name in FRONT_ENDS:
    ALLOWED[name] = {"model", "platform", "core"}
# Above the front ends: the options (command line and configuration file),
# then main.cpp and the list of front ends (the room "." of host/ itself).
ALLOWED["options"] = {"model", "platform", "files", "core", "records"} | set(FRONT_ENDS)
ALLOWED["."] = ALLOWED["options"] | {"options"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SKIP_DIRS = {"page", "node_modules"}


def room_of(rel):
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else "."


def exported(rel):
    """Whether a header may be used from outside its room."""
    room = room_of(rel)
    if room not in FRONT_ENDS:
        return True
    return rel.split(os.sep)[1] == "public"


def sources(host):
    for top, dirs, files in os.walk(host):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for f in sorted(files):
            if f.endswith((".h", ".hpp", ".cpp", ".c")):
                yield os.path.relpath(os.path.join(top, f), host)


def check(host):
    files = list(sources(host))
    by_name = {}
    for rel in files:
        if rel.endswith((".h", ".hpp")):
            by_name.setdefault(os.path.basename(rel), []).append(rel)
    violations = []
    for name, where in sorted(by_name.items()):
        if len(where) > 1:
            violations.append(f"{where[1]}: header name '{name}' also in {where[0]}: names must be unique")
    for rel in files:
        room = room_of(rel)
        with open(os.path.join(host, rel), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                at = f"{rel}:{number}"
                if "/" in target or "\\" in target:
                    violations.append(f'{at}: "{target}": a path in an include steps around the layers; '
                                      "include by name")
                    continue
                found = by_name.get(target)
                if not found:
                    continue  # the public C header or a library's own
                used = found[0]
                used_room = room_of(used)
                if used_room == room:
                    continue
                if room not in ALLOWED:
                    violations.append(f"{at}: room '{room}' is unknown to the layers (scripts/check-host-layers.py)")
                    continue
                if used_room not in ALLOWED[room]:
                    violations.append(f'{at}: "{target}" ({used_room}/) may not be used from {room}/')
                elif not exported(used):
                    violations.append(f'{at}: "{target}" is private to {used_room}/ (only its public/ is exported)')
    return violations


def main(argv):
    expect = None
    args = []
    i = 0
    while i < len(argv):
        if argv[i] == "--expect":
            expect = int(argv[i + 1])
            i += 2
        else:
            args.append(argv[i])
            i += 1
    host = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host")
    violations = check(host)
    for v in violations:
        print(v)
    if expect is not None:
        print(f"{len(violations)} violations (expected {expect})")
        return 0 if len(violations) == expect else 1
    if not violations:
        print("host layers: no violation")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
