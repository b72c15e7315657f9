"""Fixtures of the panel tests: vq9sim serving one board with a sine on an
analog input and a clock on a counter, and the panel as a real `vq9 panel`
process against it. Every wait has a bound and fails with a message."""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

SINE = {"channel": 2, "offset": 1.0, "amplitude": 2.5, "hz": 1.0}
COUNTER_CHANNEL = 1
COUNTER_CLOCK_HZ = 1000


def vq9sim_path():
    path = os.environ.get("VQ9SIM")
    if not path:
        pytest.fail("VQ9SIM must name the vq9sim program")
    return path


def sim_state(device_dir, board=0):
    out = subprocess.run([vq9sim_path(), "state", "--dir", device_dir, str(board)],
                         capture_output=True, text=True, timeout=20, check=True)
    return json.loads(out.stdout)


def sim_set(device_dir, key, value):
    subprocess.run([vq9sim_path(), "set", "--dir", device_dir, "0", key, value],
                   capture_output=True, timeout=20, check=True)


def wait_for(what, check, timeout=15.0, interval=0.1):
    """Calls check until it returns a true value; fails naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def stop_process(process, sig=signal.SIGTERM, timeout=20):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            pytest.fail("%s did not end within %d s of signal %d" % (process.args[0], timeout, sig))
    return process.returncode


@pytest.fixture
def sim(tmp_path):
    """vq9sim serving boards 0 and 1 on a private device directory (the
    signals on board 0); yields the directory."""
    # A socket's path must stay short, so the directory is not under tmp_path.
    device_dir = tempfile.mkdtemp(prefix="vq9p-")
    config = tmp_path / "sim.json"
    config.write_text(json.dumps({"boards": [{
        "ain": {str(SINE["channel"]): {"shape": "sine", "offset": SINE["offset"],
                                        "amplitude": SINE["amplitude"], "hz": SINE["hz"]}},
        "clock_in": {str(COUNTER_CHANNEL): COUNTER_CLOCK_HZ},
    }]}))
    daemon = subprocess.Popen([vq9sim_path(), "serve", "--dir", device_dir, "--boards", "2",
                               "--config", str(config)])

    def ready():
        try:
            sim_state(device_dir)
            return True
        except subprocess.CalledProcessError:
            return daemon.poll() is not None and pytest.fail("vq9sim serve ended at start")
    try:
        wait_for("vq9sim to serve", ready)
        yield device_dir
    finally:
        stop_process(daemon, signal.SIGINT)
        shutil.rmtree(device_dir, ignore_errors=True)


def read_to_end(sock, timeout=20.0):
    """Everything `sock` receives until the other end closes it, which must
    be within `timeout`."""
    deadline = time.monotonic() + timeout
    chunks = []
    try:
        while time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = sock.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    except ConnectionResetError:
        return b"".join(chunks)
    except socket.timeout:
        pass
    pytest.fail("the panel kept a connection open for %.0f s after %r"
                % (timeout, b"".join(chunks)[:200]))


class Panel:
    """A running `vq9 panel` process, its URL and what it printed on stderr."""

    def __init__(self, process, url, stderr_path):
        self.process = process
        self.url = url
        self.base, _, query = url.partition("?")
        self.token = query.partition("=")[2]
        parts = urllib.parse.urlsplit(url)
        self.host = parts.netloc
        self.address = (parts.hostname, parts.port)
        self.stderr_path = stderr_path

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def connect(self):
        return socket.create_connection(self.address, timeout=20)

    def raw(self, data):
        """(status, body text) of a request written out in bytes, as sent."""
        with self.connect() as sock:
            sock.sendall(data)
            head, _, body = read_to_end(sock).partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/"):
            pytest.fail("no HTTP answer to %r: %r" % (data[:200], head[:200]))
        return int(head.split()[1]), body.decode()

    def request(self, path, body=None, token=True, headers=None):
        """(status, body text) of a request to the panel; a body that is not
        bytes is sent as JSON."""
        url = self.base + path.lstrip("/")
        headers = dict(headers or {})
        if token:
            headers["X-Vq9-Token"] = self.token
        data = body
        if body is not None:
            if not isinstance(body, bytes):
                data = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(url, data=data, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=10) as response:
                return response.status, response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def op(self, name, *args, board=0):
        return self.request("boards/%d/op" % board, {"op": name, "args": list(args)})

    def events(self, count, timeout=15.0):
        """The first `count` updates of a fresh stream (one per board and
        tick)."""
        req = urllib.request.Request(self.base + "events", headers={"X-Vq9-Token": self.token})
        updates = []
        deadline = time.monotonic() + timeout
        with urllib.request.urlopen(req, timeout=timeout) as stream:
            for line in stream:
                if line.startswith(b"data: "):
                    updates.append(json.loads(line[6:]))
                    if len(updates) == count:
                        return updates
                if time.monotonic() > deadline:
                    break
        pytest.fail("the stream gave %d of %d updates in %.0f s" % (len(updates), count, timeout))


@pytest.fixture
def start_panel(sim, tmp_path):
    """Starts `vq9 panel 0` with extra arguments; stops it at the end."""
    started = []

    def start(*args):
        env = dict(os.environ, VQ9DRV_DEVICE_DIR=sim)
        stderr_path = tmp_path / ("panel-%d.err" % len(started))
        with open(stderr_path, "w") as stderr:
            process = subprocess.Popen(
                [sys.executable, "-m", "vq9drv", "panel", "0", "--channels",
                 str(SINE["channel"]), *args],
                stdout=subprocess.PIPE, stderr=stderr, text=True, env=env)
        started.append(process)
        ready, _, _ = select.select([process.stdout], [], [], 30)
        line = process.stdout.readline() if ready else ""
        if "http://" not in line:
            stop_process(process)
            pytest.fail("vq9 panel printed no URL within 30 s: %r" % line)
        return Panel(process, line.split()[2], stderr_path)

    yield start
    for n, process in enumerate(started):
        stop_process(process)
        said = (tmp_path / ("panel-%d.err" % n)).read_text()
        if said:
            print("vq9 panel %d said on stderr:\n%s" % (n, said))
