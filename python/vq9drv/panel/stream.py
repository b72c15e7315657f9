"""The panel's stream of updates: one thread that takes each board's update
once a tick, encodes it once and hands the same bytes to every page that
listens, so that a page more costs a send, not a snapshot of the board.

A page's connection is handed to this thread once its answer's headers are
sent; from then on it holds no thread of its own. A page that leaves its
bytes untaken for STALL_S, or that falls MAX_BACKLOG_BYTES behind, is
dropped with a reset, which also frees what the kernel still held for it (a
browser's EventSource then reconnects by itself).
"""

import json
import selectors
import socket
import struct
import threading
import time

PERIOD_S = 1 / 15
MAX_STREAMS = 50
STALL_S = 5
MAX_BACKLOG_BYTES = 4 * 1024 * 1024
# The kernel's share of a page's backlog, fixed so that a page that stops
# reading is seen to stall in seconds, not after megabytes.
SEND_BUFFER_BYTES = 256 * 1024
STOP_TIMEOUT_S = 5


def _event(update):
    return b"event: board\ndata: " + json.dumps(update, separators=(",", ":")).encode() + b"\n\n"


class _Page:
    __slots__ = ("sock", "pending", "progress", "events")

    def __init__(self, sock, now):
        self.sock = sock
        self.pending = bytearray()
        self.progress = now  # when the page last took bytes, or had none waiting
        self.events = selectors.EVENT_READ


class Broadcaster:
    def __init__(self, views, stopping):
        self._views = views
        self._stopping = stopping
        self._lock = threading.Lock()  # guards _count and _joining
        self._count = 0  # pages streamed to, or reserved for
        self._joining = []
        self._pages = {}  # socket -> _Page, touched by the stream thread only
        self._seen = {view.handle: (0, 0) for view in views}
        self._selector = selectors.DefaultSelector()
        self._thread = threading.Thread(target=self._run, daemon=True, name="vq9-panel-stream")

    def start(self):
        self._thread.start()

    def stop(self):
        """Waits (boundedly) for the thread, if started, which ends once
        `stopping` is set and closes every page's connection."""
        if self._thread.ident is not None:
            self._thread.join(STOP_TIMEOUT_S)

    def reserve(self):
        """A place for one more page: False when MAX_STREAMS pages listen.
        A reservation ends with add() or release()."""
        with self._lock:
            if self._count >= MAX_STREAMS:
                return False
            self._count += 1
            return True

    def release(self):
        with self._lock:
            self._count -= 1

    def add(self, sock):
        """Takes over a reserved page's connection, its answer's headers
        sent; its first update (the history so far) comes at the next tick."""
        sock.setblocking(False)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER_BYTES)
        with self._lock:
            self._joining.append(sock)

    # ---- the stream thread ----

    def _run(self):
        next_tick = time.monotonic()
        try:
            while not self._stopping.is_set():
                wait = max(0.0, next_tick - time.monotonic())
                for key, events in self._selector.select(wait):
                    page = self._pages.get(key.fileobj)
                    if page is not None and events & selectors.EVENT_READ:
                        self._read(page)
                    if key.fileobj in self._pages and events & selectors.EVENT_WRITE:
                        self._send(page)
                now = time.monotonic()
                if now >= next_tick:
                    self._tick(now)
                    next_tick = max(next_tick + PERIOD_S, now)
        finally:
            for page in list(self._pages.values()):
                self._drop(page)
            with self._lock:
                for sock in self._joining:
                    sock.close()
                self._joining.clear()
            self._selector.close()

    def _tick(self, now):
        with self._lock:
            joining, self._joining = self._joining, []
        updates, histories = [], []
        for view in self._views:
            update = view.snapshot(*self._seen[view.handle])
            self._seen[view.handle] = (update["sample_seq"], update["error_seq"])
            updates.append(_event(update))
            if joining:
                # Everything up to this tick's update, so that the page
                # goes on from the next tick's without a gap or a repeat.
                histories.append(_event(view.snapshot(0, 0, self._seen[view.handle])))
        data = b"".join(updates)
        for page in list(self._pages.values()):
            if page.pending and now - page.progress > STALL_S:
                self._drop(page, reset=True)
            else:
                self._queue(page, data)
        history = b"".join(histories)
        for sock in joining:
            page = _Page(sock, now)
            self._pages[sock] = page
            self._selector.register(sock, page.events)
            self._queue(page, history)

    def _queue(self, page, data):
        # Checked before the new bytes: a first history larger than the
        # bound still goes out whole.
        if len(page.pending) > MAX_BACKLOG_BYTES:
            self._drop(page, reset=True)
            return
        page.pending += data
        self._send(page)

    def _send(self, page):
        try:
            sent = page.sock.send(page.pending)
        except BlockingIOError:
            sent = 0
        except OSError:  # the page went away
            self._drop(page)
            return
        del page.pending[:sent]
        if sent or not page.pending:
            page.progress = time.monotonic()
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if page.pending else 0)
        if events != page.events:
            page.events = events
            self._selector.modify(page.sock, events)

    def _read(self, page):
        # A page sends nothing after its request: what comes is the end of
        # its connection, or ignored.
        try:
            if page.sock.recv(4096):
                return
        except BlockingIOError:
            return
        except OSError:
            pass
        self._drop(page)

    def _drop(self, page, reset=False):
        del self._pages[page.sock]
        self._selector.unregister(page.sock)
        if reset:
            page.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        page.sock.close()
        self.release()
