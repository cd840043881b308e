"""Shared by the Python host tests: runs plc-host as a user would and talks to
it over loopback with Python's standard library only.

    with PlcHost(host_path, ['--web-host', 'plc.example']) as plc:
        status, body = plc.api('GET', '/api/status')

    proc, lines, reader = start_host([host_path, 'run', ...])   # any other front end
    line = wait_for_line(proc, lines, lambda l: l.startswith('web: '), 30)
    status, data, headers = http_call(http.client.HTTPConnection(...), 'GET', '/api/status')

Every wait is bounded; plc-host is stopped by its own process id.
"""
import http.client
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse


def stop_process(proc):
    """SIGTERM, as a service manager stops plc-host; SIGKILL after 30 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def start_host(args, cwd=None, env=None):
    """plc-host (args[0]) with its standard input a pipe and its output, both
    streams, read line by line into a list by a thread of its own. The
    caller's PLC_HOST_WEB_TOKEN never reaches it unless `env` sets one.
    (process, lines, reader thread)."""
    full_env = dict(os.environ)
    full_env.pop('PLC_HOST_WEB_TOKEN', None)
    full_env.update(env or {})
    proc = subprocess.Popen(args, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, bufsize=1, env=full_env)
    lines = []

    def read():
        for line in proc.stdout:
            lines.append(line.rstrip('\n'))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return proc, lines, reader


def wait_for(condition, seconds):
    """Whether `condition()` came true within `seconds` (polled every 50 ms)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def wait_for_line(proc, lines, wanted, seconds):
    """The first of `lines` for which `wanted(line)` holds, once it is there;
    None when `proc` ended without it or `seconds` passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for line in list(lines):
            if wanted(line):
                return line
        if proc.poll() is not None:
            time.sleep(0.1)  # the reader may still hold the last lines
            return next((line for line in list(lines) if wanted(line)), None)
        time.sleep(0.05)
    return None


def http_call(connection, method, path, raw=None, headers=None):
    """One request on `connection`, closed after it: (status, the body as
    JSON, or as text when it is none, or None when empty; the response's
    headers)."""
    try:
        connection.request(method, path, body=raw, headers=headers or {})
        r = connection.getresponse()
        text = r.read()
        try:
            data = json.loads(text) if text else None
        except ValueError:
            data = text.decode(errors='replace')
        return r.status, data, r.headers
    finally:
        connection.close()


# An alarm on OUT_A, which the program switches on for 3 s in every 8.
ALARM_OUT_A = '''[[alarm]]
name = "OUT_A_ON"
variable = "OUT_A"
severity = "high"
message = "OUT_A is {value}"
'''


class PlcHost:
    def __init__(self, host_path, extra_args=(), token=None, env=None, web='127.0.0.1:0', workdir=None):
        self.host_path = os.path.abspath(host_path)
        self.workdir_given = workdir  # kept after the stop (a restart in the same directory)
        self.web = web
        self.extra_args = list(extra_args)
        self.token_given = token
        self.env = env
        self.lines = []
        self.proc = None

    def __enter__(self):
        if not self.workdir_given:
            self.workdir = tempfile.TemporaryDirectory(prefix='plc-web-')
        workdir = self.workdir_given or self.workdir.name
        args = [self.host_path, 'run', '--plain', '--trace', '', '--web', self.web] + self.extra_args
        if self.token_given:
            args += ['--web-token', self.token_given]
        self.proc, self.lines, self.reader = start_host(args, cwd=workdir, env=self.env)
        line = wait_for_line(self.proc, self.lines, lambda l: l.startswith('web: '), 30)
        if line is not None:
            # Output that is no terminal names where the token is ("web: URL
            # (the token in FILE)" or "(the token as given)"), never the token itself.
            said = line[len('web: '):].strip()
            self.url, _, where = said.partition(' (the token ')
            parsed = urllib.parse.urlparse(self.url)
            self.address, self.port = parsed.hostname, parsed.port
            if 'token' in urllib.parse.parse_qs(parsed.query):
                raise RuntimeError('the web: line printed the token to a pipe: ' + line)
            if where.startswith('in '):
                self.token_file = where[len('in '):].rstrip(')')
                if re.match(r'^[Zz]:\\', self.token_file):  # plc-host.exe under Wine: Z: is /
                    self.token_file = self.token_file[2:].replace('\\', '/')
                with open(self.token_file) as f:
                    self.token = f.read().strip()
            else:
                self.token = self.token_given or self.env_token()
            self.url = self.url + '?token=' + self.token
            self.wait_for(lambda: self.api('GET', '/api/vars')[1]['vars'][0]['value'] is not None, 10)
            return self
        output = '\n'.join(self.lines)
        self.stop()
        raise RuntimeError('plc-host gave no web: line; it said:\n' + output)

    def env_token(self):
        return (self.env or {}).get('PLC_HOST_WEB_TOKEN')

    def command(self, text):
        """A line on plc-host's standard input, as a user types it."""
        self.proc.stdin.write(text + '\n')
        self.proc.stdin.flush()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # PLC_HOST_STOP=quit: stopped by the 'quit' command, as plc-host.exe
            # under Wine is (a SIGTERM to Wine ends the process unseen).
            if os.environ.get('PLC_HOST_STOP') == 'quit':
                try:
                    self.command('quit')
                except OSError:
                    pass
                try:
                    self.proc.wait(30)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            else:
                stop_process(self.proc)
        if hasattr(self, 'reader'):
            self.reader.join(5)
        for f in (self.proc.stdin, self.proc.stdout) if self.proc else ():
            try:
                f.close()
            except (OSError, ValueError):
                pass
        if hasattr(self, 'workdir'):
            self.workdir.cleanup()
        return self.proc.returncode if self.proc else None

    def __exit__(self, *exc):
        self.stop()

    def stop_and_judge(self):
        """Stops plc-host; what went wrong in it (an exit code other than 0, a
        sanitizer's report), or an empty string."""
        code = self.stop()
        reports = [l for l in self.lines if 'Sanitizer' in l or 'runtime error:' in l]
        if code == 0 and not reports:
            return ''
        return f'plc-host exited with {code}; ' + '\n'.join(reports[:20] or self.lines[-20:])

    def connection(self, timeout=10):
        return http.client.HTTPConnection(self.address, self.port, timeout=timeout)

    def api(self, method, path, body=None, token=True, headers=None, raw=None):
        """(status, decoded JSON or None, response headers)[:2] by default."""
        status, data, _ = self.request(method, path, body, token, headers, raw)
        return status, data

    def request(self, method, path, body=None, token=True, headers=None, raw=None):
        h = {}
        if token is True:
            h['Authorization'] = 'Bearer ' + self.token
        elif token:
            h['Authorization'] = 'Bearer ' + token
        if body is not None:
            raw = json.dumps(body).encode()
        if raw is not None:
            h['Content-Type'] = 'application/json'
        h.update(headers or {})
        status, data, got = http_call(self.connection(), method, path, raw, h)
        return status, data, dict(got.items())

    def wait_for(self, condition, seconds):
        return wait_for(condition, seconds)

    def rss_kib(self):
        with open(f'/proc/{self.proc.pid}/status') as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open(f'/proc/{self.proc.pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


class Stream:
    """One client of /api/stream on a raw socket-backed HTTP connection:
    yields (event, data) in arrival order."""

    def __init__(self, plc, timeout=10, rcvbuf=None):
        import socket
        self.conn = plc.connection(timeout)
        if rcvbuf:
            self.conn.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.conn.sock.settimeout(timeout)
            self.conn.sock.connect((plc.address, plc.port))
        self.conn.request('GET', '/api/stream', headers={'Authorization': 'Bearer ' + plc.token})
        self.response = self.conn.getresponse()
        self.status = self.response.status

    def events(self):
        event, data = None, []
        while True:
            try:
                line = self.response.readline()
            except (OSError, ValueError, AttributeError):  # closed under us, or timed out
                return
            if not line:
                return
            line = line.decode().rstrip('\n')
            if line == '':
                if event:
                    yield event, json.loads('\n'.join(data))
                event, data = None, []
            elif line.startswith('event: '):
                event = line[7:]
            elif line.startswith('data: '):
                data.append(line[6:])

    def close(self):
        self.conn.close()


def slow_peer(source, port, stop, opened=None):
    """A slow-client attacker: one connection from loopback address `source`
    that sends a request's header a byte a second, and opens a new one
    whenever the server closes it, until `stop` is set. `opened` (a list)
    gets an item per connection made."""
    import socket
    header = b'GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ' + b'a' * 4000
    while not stop.is_set():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((source, 0))
            s.settimeout(2)
            s.connect(('127.0.0.1', port))
            if opened is not None:
                opened.append(1)
            for i in range(len(header)):
                if stop.wait(1.0):
                    break
                s.send(header[i:i + 1])
        except OSError:
            stop.wait(0.2)
        finally:
            s.close()


def verdict(failures, what):
    """The exit code of a script of checks, after saying how they went."""
    if failures:
        print('failed:', ', '.join(failures))
        return 1
    print(f'all {what} checks passed')
    return 0
