"""The board holder behind `vq9 serve`: a process that keeps boards open so
that the other `vq9` commands use them without opening (and so
initialising) them again.

A holder listens on one Unix socket per board, in a runtime directory that
only its user may enter ($XDG_RUNTIME_DIR/vq9, else /tmp/vq9-<uid>, mode
0700); the name of the socket tells where the boards come from (the device
directory, or the text of $VQ9DRV_SIMULATE) and the board handle, so a
command finds the holder of the very board it would open. Both ends check
the other's user with the socket's peer credentials.

The protocol is one JSON object a line each way: {"op": "hello"}, {"op":
"call", "name": METHOD, "args": [...]} for a Board method, {"op": "scan",
"entries": [...]}, and {"op": "fifo_open", "source": S, "words": [...],
"buffers": N}, {"op": "fifo_fetch", "source": S, "max": N} and {"op":
"fifo_close", "source": S} for a FIFO buffer set, which the holder closes
when the connection that opened it ends.
"""

import hashlib
import json
import os
import socket
import stat
import struct
import threading

from . import errors
from .board import InterruptStatus
from .fifo import FifoEntry
from .devices import device_directory, simulation

# Board methods a client may call: the exports that take and return plain
# values. Opening, closing, callbacks, FIFO sets and the two halves of a
# scan stay with the holder.
CALLS = frozenset("""
    address reg_read reg_write interrupt_enable interrupt_status i2c_read i2c_write
    reset_adc read_adc write_dac write_trim_dac backup_enable_get backup_enable_set
    charge_enable_get charge_enable_set watchdog_timeout watchdog_enable_get
    watchdog_enable_set watchdog_period_get watchdog_period_set watchdog_reset
    dio_read_bank dio_write_bank_get dio_write_bank_set dio_edge_get dio_edge_set
    dio_cap_enable_get dio_cap_enable_set dio_cap_reset dio_cap_status
    dio_int_enable_get dio_int_enable_set dio_mode_get dio_mode_set do_set_active
    do_set_inactive counter_mode_set counter_mode_get counter_enable_set counter_preload
    counter_load_trig_set counter_latch_source_set counter_read_latch counter_cap_status
    counter_cap_flags_reset counter_soft_index counter_int_source_set
""".split())

# How long a client waits for an answer: a holder stopped (SIGSTOP) or hung
# is reported instead of waited for.
ANSWER_TIMEOUT_S = 30
MAX_CLIENTS = 64
MAX_LINE = 1 << 20


class HolderError(errors.Vq9Error):
    """The holder could not be reached or refused."""


def runtime_directory():
    """The holder's directory: $XDG_RUNTIME_DIR/vq9, else /tmp/vq9-<uid>."""
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "vq9")
    return "/tmp/vq9-%d" % os.getuid()


def _private(path):
    """True for a directory of this user, not a link, that nobody else may
    enter."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid() and not st.st_mode & 0o077


def source_key():
    """Where the boards this process would open come from."""
    spec = simulation()
    if spec is not None:
        return "simulate:" + spec
    return "dir:" + os.path.realpath(device_directory() or "")


def socket_path(handle):
    digest = hashlib.sha256(source_key().encode("utf-8", "surrogateescape")).hexdigest()[:16]
    return os.path.join(runtime_directory(), "board-%s-%d.sock" % (digest, handle))


def _peer_uid(sock):
    if not hasattr(socket, "SO_PEERCRED"):
        return os.getuid()  # platforms without it rely on the directory alone
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[1]


class _Lines:
    """Reads lines from a socket that has a time-out, keeping what a
    time-out interrupted."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def read(self):
        """The next line, b"" at the end; socket.timeout when none came."""
        while b"\n" not in self.buffer:
            if len(self.buffer) > MAX_LINE:
                raise HolderError("a line longer than %d bytes" % MAX_LINE)
            data = self.sock.recv(65536)
            if not data:
                return b""
            self.buffer += data
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line


def _send(sock, obj):
    sock.sendall(json.dumps(obj).encode() + b"\n")


# ---- the client's end ----


def connect(handle):
    """A RemoteBoard for `handle` when a holder of this user serves it,
    else None."""
    if not hasattr(socket, "AF_UNIX") or not _private(runtime_directory()):
        return None
    path = socket_path(handle)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(ANSWER_TIMEOUT_S)
    try:
        sock.connect(path)
    except (FileNotFoundError, ConnectionRefusedError):
        sock.close()
        return None
    except OSError as e:
        sock.close()
        raise HolderError("cannot reach the holder of board %d (%s): %s"
                          % (handle, path, e.strerror or e), 0, handle) from None
    if _peer_uid(sock) != os.getuid():
        sock.close()
        raise HolderError("%s is served by another user; not used" % path, 0, handle)
    board = RemoteBoard(sock, handle)
    try:
        hello = board._request({"op": "hello"})
    except BaseException:
        board.close()
        raise
    board.pid = hello["pid"]
    board.name = hello.get("name")
    return board


_ERROR_CLASSES = {
    name: getattr(errors, name)
    for name in dir(errors)
    if isinstance(getattr(errors, name), type) and issubclass(getattr(errors, name), errors.Vq9Error)
}


class RemoteBoard:
    """A board held open by `vq9 serve`, with the Board methods in CALLS,
    scan() and watch(). Closing it ends the connection, not the board."""

    def __init__(self, sock, handle):
        self._sock = sock
        self._lines = _Lines(sock)
        self.handle = handle
        self.pid = None
        self.name = None
        self.is_open = True

    def _request(self, obj):
        try:
            _send(self._sock, obj)
            line = self._lines.read()
        except socket.timeout:
            raise HolderError("board %d: vq9 serve (pid %s) did not answer within %d s"
                              % (self.handle, self.pid, ANSWER_TIMEOUT_S), 0, self.handle) from None
        except OSError as e:
            raise HolderError("board %d: lost vq9 serve (pid %s): %s"
                              % (self.handle, self.pid, e.strerror or e), 0, self.handle) from None
        if not line:
            raise HolderError("board %d: vq9 serve (pid %s) ended" % (self.handle, self.pid),
                              0, self.handle)
        answer = json.loads(line)
        if "error" in answer:
            e = answer["error"]
            if e["class"] == "ValueError":
                raise ValueError(e["message"])
            cls = _ERROR_CLASSES.get(e["class"], errors.Vq9Error)
            raise cls(e["message"], e.get("word", 0), self.handle)
        return answer.get("result")

    def __getattr__(self, name):
        if name not in CALLS:
            raise AttributeError(name)

        def call(*args):
            result = self._request({"op": "call", "name": name, "args": list(args)})
            return InterruptStatus(*result) if name == "interrupt_status" else result

        return call

    def scan(self, entries):
        return self._request({"op": "scan", "entries": list(entries)})

    def open_irq_fifo_buffers(self, source, words=(), buffers=16):
        """A FIFO buffer set of the holder's board, as Board's."""
        got = self._request({"op": "fifo_open", "source": source, "words": list(words),
                             "buffers": buffers})
        return RemoteFifo(self, source, got["buffers"])

    def close(self):
        self.is_open = False
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class RemoteFifo:
    """A FIFO buffer set that vq9 serve holds for this connection."""

    def __init__(self, board, source, buffers):
        self.board = board
        self.source = source
        self.buffers = buffers

    def fetch(self, max_entries=None):
        entries = self.board._request({"op": "fifo_fetch", "source": self.source,
                                       "max": max_entries})
        return [FifoEntry(seq, t, tuple(values)) for seq, t, values in entries]

    def close(self):
        if self.board.is_open:
            self.board._request({"op": "fifo_close", "source": self.source})

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- the holder's end ----


class Holder:
    """Serves open boards: {handle: Board}."""

    def __init__(self, boards):
        self.boards = boards
        self._listeners = {}
        self._fifo_lock = threading.Lock()
        self._fifo_owner = {}  # (handle, source): the connection's sets
        self._clients = threading.BoundedSemaphore(MAX_CLIENTS)
        self._stopping = threading.Event()

    def listen(self):
        """Binds a socket per board; raises HolderError when a holder
        already serves one."""
        directory = runtime_directory()
        try:
            os.mkdir(directory, 0o700)
        except FileExistsError:
            pass
        if not _private(directory):
            raise HolderError("%s is not a directory of this user that only it may enter"
                              % directory)
        for handle in self.boards:
            path = socket_path(handle)
            other = connect(handle)
            if other is not None:
                other.close()
                raise HolderError("board %d is already held by vq9 serve (pid %s)"
                                  % (handle, other.pid), 0, handle)
            try:
                os.unlink(path)  # left by a holder that did not end cleanly
            except FileNotFoundError:
                pass
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            old = os.umask(0o177)
            try:
                sock.bind(path)
            finally:
                os.umask(old)
            sock.listen(16)
            self._listeners[handle] = (sock, path)

    def serve(self):
        """Accepts clients until stop(); returns at once."""
        for handle, (sock, _) in self._listeners.items():
            threading.Thread(target=self._accept, args=(handle, sock), daemon=True).start()

    def stop(self):
        self._stopping.set()
        for sock, path in self._listeners.values():
            try:
                os.unlink(path)
            except OSError:
                pass
            sock.close()

    def _accept(self, handle, listener):
        while not self._stopping.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            if not self._clients.acquire(blocking=False):
                conn.close()
                continue
            threading.Thread(target=self._client, args=(handle, conn), daemon=True).start()

    def _client(self, handle, conn):
        try:
            if _peer_uid(conn) == os.getuid():
                self._converse(handle, conn)
        except OSError:
            pass  # the client went away
        finally:
            conn.close()
            self._clients.release()

    def _converse(self, handle, conn):
        board = self.boards[handle]
        lines = _Lines(conn)
        owned = set()
        try:
            while not self._stopping.is_set():
                line = lines.read()
                if not line:
                    return
                try:
                    request = json.loads(line)
                    answer = {"result": self._answer(board, request, owned)}
                except errors.Vq9Error as e:
                    answer = {"error": {"class": type(e).__name__, "message": str(e),
                                        "word": e.word}}
                except (ValueError, TypeError, KeyError, AttributeError) as e:
                    answer = {"error": {"class": "ValueError", "message": str(e)}}
                _send(conn, answer)
        finally:
            for source in list(owned):
                self._fifo_close(board, source, owned)

    def _answer(self, board, request, owned):
        op = request.get("op")
        if op == "hello":
            return {"pid": os.getpid(), "board": board.handle, "name": getattr(board, "name", None)}
        if op == "scan":
            return board.scan(request["entries"])
        if op == "call" and request.get("name") in CALLS:
            result = getattr(board, request["name"])(*request.get("args", []))
            return list(result) if isinstance(result, tuple) else result
        if op == "fifo_open":
            source = request["source"]
            with self._fifo_lock:
                if (board.handle, source) in self._fifo_owner:
                    raise errors.Vq9Error("board %d: interrupt source %d is captured for "
                                          "another command" % (board.handle, source), 0, board.handle)
                fifo = board.open_irq_fifo_buffers(source, request.get("words", ()),
                                                   request.get("buffers", 16))
                self._fifo_owner[(board.handle, source)] = owned
                owned.add(source)
            return {"buffers": fifo.buffers}
        if op in ("fifo_fetch", "fifo_close") and request.get("source") in owned:
            if op == "fifo_close":
                return self._fifo_close(board, request["source"], owned)
            fifo = board.open_irq_fifo_buffers(request["source"])  # the set open there
            return [list(e) for e in fifo.fetch(request.get("max"))]
        raise ValueError("unknown request %r" % (op,))

    def _fifo_close(self, board, source, owned):
        with self._fifo_lock:
            self._fifo_owner.pop((board.handle, source), None)
        owned.discard(source)
        if board.is_open:
            board.close_irq_fifo_buffers(source)
