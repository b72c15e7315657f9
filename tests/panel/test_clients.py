"""The panel under many and hostile clients: connections that say nothing or
trickle, more connections and streams than it serves, many pages streaming
at once, a stream nobody reads, requests for another host or from another
page, malformed bodies."""

import itertools
import json
import selectors
import socket
import threading
import time

import pytest

from conftest import read_to_end, sim_state, wait_for
from vq9drv.panel.board_view import HISTORY_S
from vq9drv.panel.server import MAX_BODY_BYTES, MAX_CONNECTIONS
from vq9drv.panel.stream import MAX_STREAMS

BOUND_S = 30  # what a test waits for the panel at most, far beyond its own time-outs
TCP_ESTABLISHED = 1


def request_bytes(panel, method, path, body=b"", headers=None):
    headers = dict({"Host": panel.host, "X-Vq9-Token": panel.token}, **(headers or {}))
    if method == "POST":
        headers.setdefault("Content-Type", "application/json")
        headers.setdefault("Content-Length", str(len(body)))
    lines = ["%s /%s HTTP/1.1" % (method, path)] + ["%s: %s" % h for h in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def panel_threads(panel):
    with open("/proc/%d/status" % panel.process.pid) as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def closed_within(sock, timeout, trickle=b""):
    """True once the panel closes `sock`, sending it a byte of `trickle`
    every half second meanwhile; False if it is still open after timeout."""
    sock.settimeout(0.5)
    trickle = itertools.cycle([trickle[i:i + 1] for i in range(len(trickle))])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        byte = next(trickle, b"")
        if byte:
            try:
                sock.send(byte)
            except OSError:
                return True
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            pass
        except OSError:
            return True
    return False


@pytest.mark.parametrize("start, trickle", [
    (b"", b""),  # connects and says nothing
    (b"GET /config HTTP/1.1\r\n", b"X-Slow: aaaaaaaa\r\n"),  # headers, a byte at a time
    # a body that never ends
    (b"POST /boards/0/op HTTP/1.1\r\nX-Vq9-Token: {token}\r\n"
     b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{{", b" "),
])
def test_a_silent_or_trickling_client_is_closed(start_panel, start, trickle):
    panel = start_panel()
    start = start.replace(b"{token}", panel.token.encode()).replace(b"{{", b"{")
    with panel.connect() as sock:
        sock.sendall(start)
        assert closed_within(sock, BOUND_S, trickle), \
            "the panel kept a client sending %r for %d s" % (start + trickle, BOUND_S)
    assert panel.request("config")[0] == 200
    assert panel.stderr() == ""


def test_connections_beyond_the_bound_get_503_and_hold_no_thread(start_panel):
    panel = start_panel()
    threads = panel_threads(panel)
    idle = [panel.connect() for _ in range(MAX_CONNECTIONS)]
    try:
        wait_for("the panel to take the idle connections",
                 lambda: panel_threads(panel) >= threads + MAX_CONNECTIONS)
        # Sent together, so that the idle ones still hold every place.
        extra = [panel.connect() for _ in range(MAX_CONNECTIONS)]
        for sock in extra:
            sock.sendall(request_bytes(panel, "GET", "config"))
        for sock in extra:
            with sock:
                assert read_to_end(sock).startswith(b"HTTP/1.0 503 ")
        assert panel_threads(panel) <= threads + MAX_CONNECTIONS
        for sock in idle:
            assert closed_within(sock, BOUND_S), "an idle connection stayed open"
    finally:
        for sock in idle:
            sock.close()
    # The places are free again.
    wait_for("the panel to answer again", lambda: panel.request("config")[0] == 200)


def open_stream(panel):
    """A socket streaming events, past the answer's headers; None on 503."""
    sock = panel.connect()
    sock.sendall(request_bytes(panel, "GET", "events"))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            break
        head += chunk
    if head.startswith(b"HTTP/1.0 200 "):
        return sock
    sock.close()
    assert head.startswith(b"HTTP/1.0 503 "), head[:200]
    return None


def test_streams_beyond_the_bound_get_503(start_panel):
    panel = start_panel()
    streams = [open_stream(panel) for _ in range(MAX_STREAMS)]
    try:
        assert None not in streams
        assert open_stream(panel) is None
        streams.pop().close()

        def another_stream():
            sock = open_stream(panel)
            if sock is not None:
                streams.append(sock)
            return sock is not None
        wait_for("a place for another stream", another_stream)
    finally:
        for sock in streams:
            sock.close()


class Readers:
    """Reads every socket it is given on a thread, counting updates."""

    def __init__(self, socks):
        self.updates = {sock: 0 for sock in socks}
        self.selector = selectors.DefaultSelector()
        for sock in socks:
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            for key, _ in self.selector.select(0.2):
                try:
                    data = key.fileobj.recv(1 << 20)
                except BlockingIOError:
                    continue
                self.updates[key.fileobj] += data.count(b"event: board")

    def close(self):
        self.stop.set()
        self.thread.join(BOUND_S)
        for sock in self.updates:
            sock.close()


def scan_rate(panel, seconds=5.0):
    """Scans a second, by the panel's own scan counter and clock."""
    first = panel.events(1)[0]
    time.sleep(seconds)
    last = panel.events(1)[0]
    return (last["sample_seq"] - first["sample_seq"]) / (last["time"] - first["time"])


def test_many_streams_do_not_slow_the_scan(start_panel):
    panel = start_panel("--rate", "1000", "--channels", "0-3")
    time.sleep(HISTORY_S)  # the history a page is sent first is full
    alone = scan_rate(panel)
    readers = Readers([open_stream(panel) for _ in range(40)])
    try:
        time.sleep(1)
        before = dict(readers.updates)
        crowded = scan_rate(panel)
        fed = [readers.updates[sock] - before[sock] for sock in before]
    finally:
        readers.close()
    assert crowded > alone / 2, \
        "40 streams cut the scan rate from %.0f/s to %.0f/s" % (alone, crowded)
    # Every page got its updates (about 15 a second) meanwhile.
    assert min(fed) >= 10, "updates per stream during the measurement: %s" % fed


HOST_CASES = [  # headers, allowed
    ({}, True),
    ({"Origin": "http://{own}"}, True),
    ({"Host": "attacker.example:{port}"}, False),  # a name rebound to this machine
    ({"Host": "127.0.0.1:1"}, False),
    ({"Host": ""}, False),
    ({"Origin": "http://attacker.example"}, False),
    ({"Origin": "null"}, False),
    ({"Origin": "http://{own}.attacker.example"}, False),
]


def test_host_and_origin_name_the_panel(start_panel, sim):
    panel = start_panel()
    outputs = 0
    for channel, (headers, allowed) in enumerate(HOST_CASES):
        headers = {k: v.format(own=panel.host, port=panel.address[1])
                   for k, v in headers.items()}
        status = 200 if allowed else 403
        assert panel.raw(request_bytes(panel, "GET", "config", headers=headers))[0] == status, \
            headers
        body = json.dumps({"op": "do_set_active", "args": [channel]}).encode()
        assert panel.raw(request_bytes(panel, "POST", "boards/0/op", body, headers))[0] == \
            status, headers
        outputs |= (1 << channel) if allowed else 0
    assert sim_state(sim)["dio_out"][0] == outputs


NESTED = b"[" * 30000 + b"]" * 30000
MALFORMED = [  # path, body, headers
    ("op", b"{not json", {}),
    ("op", b"\xff\xfe", {}),
    ("op", NESTED, {}),
    ("op", b'{"op": ' + NESTED + b'}', {}),
    ("op", b'{"op": ' + b"[" * 500 + b"]" * 500 + b', "args": []}', {}),
    ("op", b'{"op": "do_set_active", "args": [3.0]}', {}),
    ("op", b'{"op": "do_set_active", "args": 3}', {}),
    ("op", b'{"op": "do_set_active", "args": [' + b"9" * 5000 + b']}', {}),
    ("scan", b'{"channels": [0], "rate": 100.0}', {}),
    ("scan", b'{"channels": [0], "rate": "100"}', {}),
    ("scan", b'{"channels": "0-3", "rate": 100}', {}),
    ("scan", b'{"channels": [NaN], "rate": 100}', {}),
    ("scan", b'{"channels": [0], "rate": ' + b"1" * 400 + b'}', {}),
    ("scan", b'{"channels": [0]' + b" " * MAX_BODY_BYTES + b'}', {}),
    ("scan", b'{"channels": [0], "rate": 100}', {"Content-Length": "\u00b3"}),
    ("scan", b'{"channels": [0], "rate": 100}', {"Content-Length": "-1"}),
    ("scan", b'{"channels": [0], "rate": 100}', {"Transfer-Encoding": "chunked"}),
]


def test_a_malformed_body_gets_400(start_panel, sim):
    panel = start_panel()
    for path, body, headers in MALFORMED:
        request = request_bytes(panel, "POST", "boards/0/" + path, body, headers)
        assert panel.raw(request)[0] == 400, request[:200]
    assert sim_state(sim)["dio_out"] == [0, 0, 0]
    # The scan runs on as it was, and the panel printed nothing.
    first = panel.events(1)[0]
    wait_for("the scan to go on",
             lambda: panel.events(1)[0]["sample_seq"] > first["sample_seq"])
    assert first["scan"]["rate"] == 100
    assert panel.stderr() == ""




def test_a_stream_that_is_not_read_is_dropped(start_panel):
    panel = start_panel("--rate", "1000", "--channels", "0-15")
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(panel.address)
        sock.sendall(request_bytes(panel, "GET", "events"))

        def closed():  # the state tcp_info starts with, without reading
            return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] != TCP_ESTABLISHED
        wait_for("the panel to drop a stream nobody reads", closed, timeout=BOUND_S)
    assert open_stream(panel) is not None
