#!/usr/bin/env python3
"""The manual pages against what plc-host itself says.

plc-host(1): every command and option `plc-host --help` lists has its entry
in the page, and every option the page describes is either listed by --help
or belongs to a part --help names as not built in.
plc-host.toml(5): every key the configuration reader knows (it names them
when it refuses an unknown one) has its entry, and the page describes no
key the reader does not know.
plc-opcua(1), given node and plc-opcua.js: as plc-host(1), against its --help.
Usage: man_pages_check.py PLC_HOST DOCS_MAN_DIR [NODE PLC_OPCUA_JS]
"""
import os
import re
import subprocess
import sys
import tempfile


def run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60)


def entries(markdown):
    """Definition terms of a pandoc page: lines '**TERM**...' followed by ':   '."""
    text = markdown.replace("\\-", "-")
    lines = text.splitlines()
    terms = []
    for k, line in enumerate(lines[:-1]):
        nxt = lines[k + 1] if lines[k + 1].strip() else (lines[k + 2] if k + 2 < len(lines) else "")
        if line.startswith("**") and nxt.startswith(":   "):
            terms.append(line)
    return terms


def check_against_help(name, help_text, page, failures, command_pattern):
    """Every option and command of `help_text` has its entry in `page`; every
    option the page describes is in the help, or of a part the help's
    "Not built in:" line names (by its prefix, "--modbus...")."""
    help_lines = help_text.splitlines()
    lacking = [l for l in help_lines if l.startswith("Not built in:")]
    listed = "\n".join(l for l in help_lines if not l.startswith("Not built in:"))
    help_options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", listed))
    commands = set(re.findall(command_pattern, listed, re.M))
    term_options, term_commands = set(), set()
    for t in entries(page):
        first = re.match(r"\*\*([^*]+)\*\*", t).group(1)
        (term_options if first.startswith("--") else term_commands).add(first)
    for opt in sorted(help_options - term_options):
        failures.append("%s: --help lists %s, the page has no entry for it" % (name, opt))
    for cmd in sorted(commands - term_commands):
        failures.append("%s: --help lists the command '%s', the page has no entry for it" % (name, cmd))
    missing_prefixes = re.findall(r"(--[a-z][a-z-]*)\.\.\.", "\n".join(lacking))
    for opt in sorted(term_options - help_options - {"--help"}):
        if not any(opt.startswith(p) for p in missing_prefixes):
            failures.append("%s: describes %s, which --help does not list (nor names as not built in)" % (name, opt))


def check_plc_host(host, page, failures):
    out = run([host, "--help"])
    if out.returncode != 0:
        failures.append("plc-host --help exits %d" % out.returncode)
        return
    check_against_help("plc-host.1", out.stdout, page, failures,
                       r"^\s+plc-host (?:\[run\] )?([a-z][a-z-]*)")
    if "run" not in [m.group(1) for m in (re.match(r"\*\*([^*]+)\*\*", t) for t in entries(page))]:
        failures.append("plc-host.1: no entry for the command 'run'")


def check_plc_opcua(node, script, page, failures):
    out = run([node, script, "--help"])
    if out.returncode != 0:
        failures.append("plc-opcua --help exits %d: %s" % (out.returncode, out.stderr.strip()))
        return
    check_against_help("plc-opcua.1", out.stdout, page, failures,
                       r"(?:plc-opcua \[?|\| )([a-z][a-z-]+)")


def iter_tables(tables):
    """The named tables of a list that may grow while it is walked."""
    k = 1
    while k < len(tables):
        yield tables[k]
        k += 1


def known_keys(host):
    """(table, key) pairs, from the reader's own message on an unknown key."""
    keys = set()
    tables = [""]
    with tempfile.TemporaryDirectory() as d:
        def expected(table):
            path = os.path.join(d, "probe.toml")
            with open(path, "w") as f:
                f.write(("[%s]\n" % table if table else "") + "no_such_key_here = 1\n")
            out = run([host, "config", "--config", path])
            m = re.search(r"\(expected (.*)\)\s*$", out.stderr.strip())
            if not m:
                raise SystemExit("no list of keys in: " + out.stderr)
            return [k.strip() for k in m.group(1).split(",")]
        for k in expected(""):
            if k.startswith("[["):
                continue
            if k.startswith("["):
                tables.append(k.strip("[]"))
            else:
                keys.add(("", k))
        for t in iter_tables(tables):  # grows with the sub-tables found
            if t == "history":  # the historian's keys are read elsewhere
                continue
            for k in expected(t):
                if k.startswith("["):
                    tables.append(k.strip("[]"))
                else:
                    keys.add((t, k))
    return keys


def check_toml(host, page, failures):
    keys = known_keys(host)
    described = set()
    for t in entries(page):
        m = re.match(r"\*\*(?:\[([a-z_.]+)\] )?([a-z_]+)\*\*", t)
        if m:
            described.add((m.group(1) or "", m.group(2)))
    name = lambda tk: ("[%s] " % tk[0] if tk[0] else "") + tk[1]
    for k in sorted(keys - described):
        failures.append("plc-host.toml.5: the reader knows %s, the page has no entry for it" % name(k))
    for k in sorted(described - keys):
        failures.append("plc-host.toml.5: describes %s, which the reader does not know" % name(k))


def main():
    host, man_dir = sys.argv[1], sys.argv[2]
    failures = []
    with open(os.path.join(man_dir, "plc-host.1.md")) as f:
        check_plc_host(host, f.read(), failures)
    with open(os.path.join(man_dir, "plc-host.toml.5.md")) as f:
        check_toml(host, f.read(), failures)
    if len(sys.argv) > 4:  # NODE PLC_OPCUA_JS: the gateway's page too
        with open(os.path.join(man_dir, "plc-opcua.1.md")) as f:
            check_plc_opcua(sys.argv[3], sys.argv[4], f.read(), failures)
    for line in failures:
        print(line)
    print("manual pages: %s" % ("%d faults" % len(failures) if failures else "agree with plc-host"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
