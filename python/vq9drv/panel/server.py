"""The panel's web server: the page, its stream of updates and its
operations, all behind one random token.

Only the standard library: `http.server` in threads, one thread per open
connection. The page receives its updates as Server-Sent Events and sends
operations as small JSON POSTs; it never asks the board for anything.
"""

import hmac
import http.server
import json
import os
import secrets
import socket
import threading
import urllib.parse

from . import board_view

STREAM_PERIOD_S = 1 / 15
MAX_BODY_BYTES = 64 * 1024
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


def new_token():
    return secrets.token_urlsafe(24)


def _static(name):
    with open(os.path.join(STATIC_DIR, name), "rb") as f:
        return f.read()


class PanelServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, views, token, read_only):
        self.views = {view.handle: view for view in views}
        self.token = token
        self.read_only = read_only
        self.stopping = threading.Event()
        self.static = {name: _static(name) for name in STATIC_FILES}
        self.static["index.html"] = self.static["index.html"].replace(
            b"{{token}}", token.encode("ascii")
        )
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, PanelRequestHandler)

    def url(self):
        host, port = self.server_address[:2]
        if ":" in host:
            host = "[%s]" % host
        return "http://%s:%d/?token=%s" % (host, port, self.token)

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
        parts = path.strip("/").split("/")
        if len(parts) != 3 or parts[0] != "boards" or not parts[1].isdigit():
            self._send_text(404, "not found")
            return
        view = self.server.views.get(int(parts[1]))
        if view is None:
            self._send_text(404, "board %s is not on this panel" % parts[1])
            return
        body = self._json_body()
        if body is None:
            return
        try:
            if parts[2] == "scan":
                view.set_scan(body.get("channels", []), body.get("rate"))
                self._send_json(200, {"ok": True})
            elif parts[2] == "op":
                if self.server.read_only:
                    self._send_text(403, "the panel is read-only")
                    return
                ok = view.apply(body.get("op"), body.get("args", []))
                self._send_json(200, {"ok": ok})
            else:
                self._send_text(404, "not found")
        except (ValueError, TypeError) as error:
            self._send_text(400, str(error))

    def do_PUT(self):
        self._send_text(405, "method not allowed")

    do_DELETE = do_PATCH = do_PUT

    # ---- the token ----

    def _authorised_path(self):
        """The request's path if it carries the token; otherwise answers 403
        and gives None."""
        url = urllib.parse.urlsplit(self.path)
        given = self.headers.get(TOKEN_HEADER)
        if given is None:
            given = urllib.parse.parse_qs(url.query).get("token", [""])[0]
        if not hmac.compare_digest(given.encode("utf-8"), self.server.token.encode("ascii")):
            self._send_text(403, "missing or wrong token: open the URL the panel printed")
            return None
        return url.path

    # ---- the stream ----

    def _stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self._security_headers()
        self.end_headers()
        views = list(self.server.views.values())
        seen = {view.handle: (0, 0) for view in views}
        try:
            while not self.server.stopping.is_set():
                for view in views:
                    update = view.snapshot(*seen[view.handle])
                    seen[view.handle] = (update["sample_seq"], update["error_seq"])
                    data = json.dumps(update, separators=(",", ":"))
                    self.wfile.write(b"event: board\ndata: " + data.encode() + b"\n\n")
                self.wfile.flush()
                self.server.stopping.wait(STREAM_PERIOD_S)
        except ConnectionError:  # the page went away
            pass
        self.close_connection = True

    # ---- answers ----

    def _json_body(self):
        length = self.headers.get("Content-Length", "")
        if not length.isdigit() or int(length) > MAX_BODY_BYTES:
            self._send_text(400, "a JSON body of at most %d bytes is needed" % MAX_BODY_BYTES)
            return None
        if self.headers.get_content_type() != "application/json":
            self._send_text(415, "the body must be application/json")
            return None
        try:
            body = json.loads(self.rfile.read(int(length)))
        except ValueError:
            self._send_text(400, "the body is not JSON")
            return None
        if not isinstance(body, dict):
            self._send_text(400, "the body must be a JSON object")
            return None
        return body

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
