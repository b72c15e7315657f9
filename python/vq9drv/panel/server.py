"""The panel's web server: the page, its stream of updates and its
operations, all behind one random token and for the panel's own address.

Only the standard library: `http.server` in threads, one thread per
connection while it asks, at most MAX_CONNECTIONS of them; a connection
beyond that gets 503 from the accepting thread. A request must be read and
answered within REQUEST_TIMEOUT_S of its first byte being awaited, or its
connection is closed, so a silent or trickling client holds a thread that
long at most. The page receives its updates as Server-Sent Events from the
stream thread (stream.py) and sends operations as small JSON POSTs; it never
asks the board for anything.
"""

import collections
import hmac
import http.server
import json
import os
import secrets
import socket
import sys
import threading
import time
import urllib.parse

from . import board_view, stream

MAX_BODY_BYTES = 64 * 1024
MAX_CONNECTIONS = 64
REQUEST_TIMEOUT_S = 5
LISTEN_BACKLOG = 128
# A refused connection is closed this long after its 503, so that the client
# reads the answer before the close (with its request unread) resets it.
REFUSED_LINGER_S = 1
MAX_LINGERING = 256
STATIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
STATIC_FILES = {
    "index.html": "text/html; charset=utf-8",
    "panel.css": "text/css; charset=utf-8",
    "panel.js": "text/javascript; charset=utf-8",
}
TOKEN_HEADER = "X-Vq9-Token"
SECURITY_HEADERS = (
    ("Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
     "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
    ("Referrer-Policy", "no-referrer"),
    ("X-Content-Type-Options", "nosniff"),
    ("Cache-Control", "no-store"),
)


def _is_number(text):
    return text.isascii() and text.isdigit()


def new_token():
    return secrets.token_urlsafe(24)


def _static(name):
    with open(os.path.join(STATIC_DIR, name), "rb") as f:
        return f.read()


def _host(address):
    """host:port of a socket address, as a Host header names it."""
    host, port = address[:2]
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


def _answer(status, reason, text):
    body = (text + "\n").encode()
    head = ["HTTP/1.0 %d %s" % (status, reason), "Content-Type: text/plain; charset=utf-8",
            "Content-Length: %d" % len(body), "Connection: close"]
    head += ["%s: %s" % header for header in SECURITY_HEADERS]
    return "\r\n".join(head).encode() + b"\r\n\r\n" + body


BUSY = _answer(503, "Service Unavailable",
               "the panel serves as many clients as it can: try again later")


class PanelServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, address, views, token, read_only):
        self.views = {view.handle: view for view in views}
        self.token = token
        self.read_only = read_only
        self.stopping = threading.Event()
        self.static = {name: _static(name) for name in STATIC_FILES}
        self.static["index.html"] = self.static["index.html"].replace(
            b"{{token}}", token.encode("ascii")
        )
        self._lock = threading.Lock()
        self._handlers = 0
        self._deadlines = {}  # connection -> when it is closed unless answered
        self._streaming = set()  # connections handed to the stream thread
        self._lingering = collections.deque()  # (when to close, refused connection)
        self.streams = stream.Broadcaster(views, self.stopping)
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, PanelRequestHandler)
        self.streams.start()

    def url(self):
        host, port = self.server_address[:2]
        if ":" in host:
            host = "[%s]" % host
        return "http://%s:%d/?token=%s" % (host, port, self.token)

    def server_close(self):
        self.stopping.set()
        self.streams.stop()
        super().server_close()
        while self._lingering:
            self._lingering.popleft()[1].close()

    # ---- bounds on connections ----

    def process_request(self, request, client_address):
        with self._lock:
            busy = self._handlers >= MAX_CONNECTIONS
            if not busy:
                self._handlers += 1
        if busy:
            self._refuse(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._handler_done()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._handler_done()

    def _handler_done(self):
        with self._lock:
            self._handlers -= 1

    def _refuse(self, request):
        try:
            request.setblocking(False)
            request.send(BUSY)
            request.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self._lingering.append((time.monotonic() + REFUSED_LINGER_S, request))
        if len(self._lingering) > MAX_LINGERING:
            self._lingering.popleft()[1].close()

    def expect_request(self, connection):
        """Starts the time the connection's next request has."""
        with self._lock:
            self._deadlines[connection] = time.monotonic() + REQUEST_TIMEOUT_S

    def requests_done(self, connection):
        with self._lock:
            self._deadlines.pop(connection, None)

    def hand_to_stream(self, connection):
        """The stream thread owns the connection from now on: its handler
        neither times it out nor closes it."""
        with self._lock:
            self._deadlines.pop(connection, None)
            self._streaming.add(connection)
        self.streams.add(connection)

    def shutdown_request(self, request):
        with self._lock:
            streaming = request in self._streaming
            self._streaming.discard(request)
        if not streaming:
            super().shutdown_request(request)

    def service_actions(self):
        # Runs on the accepting thread between accepts: shuts the
        # connections whose request is late (their handler's read or write
        # then ends) and closes the refused ones whose answer had its time.
        now = time.monotonic()
        with self._lock:
            late = [c for c, deadline in self._deadlines.items() if deadline <= now]
            for connection in late:
                del self._deadlines[connection]
        for connection in late:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        while self._lingering and self._lingering[0][0] <= now:
            self._lingering.popleft()[1].close()

    def handle_error(self, request, client_address):
        # A client that goes away or is timed out is no error of the panel's.
        error = sys.exc_info()[1]
        if not isinstance(error, OSError):
            print("vq9 panel: a request failed: %r" % error, file=sys.stderr)

    def own_hosts(self, connection):
        """The Host values that name this panel for a request that came in
        on `connection`: the address it reached and the one listened on."""
        return {_host(connection.getsockname()).lower(), _host(self.server_address).lower()}

    def config(self):
        return {
            "boards": [{"handle": h, "name": self.views[h].name} for h in sorted(self.views)],
            "read_only": self.read_only,
            "scan_rates": list(board_view.SCAN_RATES_HZ),
            "adc_channels": board_view.ADC_CHANNELS,
            "history_s": board_view.HISTORY_S,
        }


class PanelRequestHandler(http.server.BaseHTTPRequestHandler):
    server_version = "vq9-panel"
    sys_version = ""

    def handle(self):
        self.close_connection = True
        while True:
            self.server.expect_request(self.connection)
            self.handle_one_request()
            if self.close_connection:
                break

    def finish(self):
        self.server.requests_done(self.connection)
        super().finish()

    # ---- routing ----

    def do_GET(self):
        path = self._authorised_path()
        if path is None:
            return
        name = path.lstrip("/") or "index.html"
        if name in STATIC_FILES:
            self._send(200, self.server.static[name], STATIC_FILES[name])
        elif path == "/config":
            self._send_json(200, self.server.config())
        elif path == "/events":
            self._stream()
        else:
            self._send_text(404, "not found")

    def do_POST(self):
        path = self._authorised_path()
        if path is None:
            return
        body = self._json_body()
        if body is None:
            return
        parts = path.strip("/").split("/")
        if len(parts) != 3 or parts[0] != "boards" or not _is_number(parts[1]) \
                or parts[2] not in ("scan", "op"):
            self._send_text(404, "not found")
            return
        view = self.server.views.get(int(parts[1]))
        if view is None:
            self._send_text(404, "board %s is not on this panel" % parts[1])
            return
        if self.server.read_only:
            self._send_text(403, "the panel is read-only")
            return
        try:
            if parts[2] == "scan":
                view.set_scan(body.get("channels", []), body.get("rate"))
                self._send_json(200, {"ok": True})
            else:
                ok = view.apply(body.get("op"), body.get("args", []))
                self._send_json(200, {"ok": ok})
        except (ValueError, TypeError) as error:
            self._send_text(400, str(error))

    def do_PUT(self):
        self._send_text(405, "method not allowed")

    do_DELETE = do_PATCH = do_PUT

    # ---- who may ask ----

    def _authorised_path(self):
        """The request's path if it names this panel as its host, comes from
        its page (when it says where from) and carries the token; otherwise
        answers 403, closes the connection and gives None."""
        url = urllib.parse.urlsplit(self.path)
        own = self.server.own_hosts(self.connection)
        host = self.headers.get("Host", "").lower()
        origin = self.headers.get("Origin")
        given = self.headers.get(TOKEN_HEADER)
        if given is None:
            given = urllib.parse.parse_qs(url.query).get("token", [""])[0]
        if host not in own:
            refusal = "the Host header must name this panel's address, as in the URL it printed"
        elif origin is not None and origin.lower() != "http://" + host:
            refusal = "requests from other pages are refused"
        elif not hmac.compare_digest(given.encode("utf-8"), self.server.token.encode("ascii")):
            refusal = "missing or wrong token: open the URL the panel printed"
        else:
            return url.path
        self.close_connection = True
        self._send_text(403, refusal)
        return None

    # ---- the stream ----

    def _stream(self):
        streams = self.server.streams
        if not streams.reserve():
            self.close_connection = True
            self._send_text(503, "the panel streams to as many pages as it can: "
                            "try again later")
            return
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self._security_headers()
            self.end_headers()
        except OSError:
            streams.release()
            raise
        self.close_connection = True
        self.server.hand_to_stream(self.connection)

    # ---- answers ----

    def _json_body(self):
        """The request's JSON object, or None after answering why not (and
        closing the connection, whose next bytes are then unknown)."""
        length = self.headers.get("Content-Length", "")
        body = None
        if "Transfer-Encoding" in self.headers or not _is_number(length) \
                or int(length) > MAX_BODY_BYTES:
            status, refusal = 400, "a JSON body of at most %d bytes is needed" % MAX_BODY_BYTES
        elif self.headers.get_content_type() != "application/json":
            status, refusal = 415, "the body must be application/json"
        else:
            try:
                body = json.loads(self.rfile.read(int(length)))
                refusal = None if isinstance(body, dict) else "the body must be a JSON object"
            except (ValueError, RecursionError):
                refusal = "the body is not JSON, or nests too deeply"
            status = 400
        if refusal is None:
            return body
        self.close_connection = True
        self._send_text(status, refusal)
        return None

    def _security_headers(self):
        for name, value in SECURITY_HEADERS:
            self.send_header(name, value)

    def _send(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self._security_headers()
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _send_json(self, status, value):
        self._send(status, json.dumps(value).encode(), "application/json")

    def _send_text(self, status, text):
        self._send(status, (text + "\n").encode(), "text/plain; charset=utf-8")

    def log_message(self, format, *args):
        # Requests are not logged: the stream alone would be a line a tick,
        # and the URL carries the token.
        pass
