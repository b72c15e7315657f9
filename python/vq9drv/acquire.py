"""Timed acquisition: scans of analog inputs at a rate, in volts, with their
times and a report of the pacing.

The scans are paced by the helper library libvq9pacer on a thread of its
own, at absolute deadlines start + k / rate of the monotonic clock (the
clock of time.monotonic()), so the rate holds up to what the transport to
the board allows; the scans go into a ring of bounded size that this module
drains. Nothing the pacing could not do is hidden:

- a missed deadline (the previous scan, or the machine, held the pacer a
  whole period or more past it, so no scan was made for it) is counted and
  its time kept;
- a dropped scan (a stream's reader fell so far behind that the ring was
  full) is counted.

Either raises OverrunError unless the call was given on_overrun="report";
the report (PacingReport) is then in the result for the caller to read.
"""

import ctypes
import math
import threading
import time
from collections import namedtuple
from typing import Any, Iterable, Iterator, List, Optional, Sequence, Tuple

from . import _pacer
from .board import MAX_POLL_ENTRIES, poll_list, to_signed16
from .errors import BoardClosedError, Vq9Error

# numpy, imported on first use (it takes a while); False: not installed.
_np: Any = None


def _numpy():
    """numpy, or None when it is not installed (plain lists then)."""
    global _np
    if _np is None:
        try:
            import numpy
        except ImportError:
            numpy = False
        _np = numpy
    return _np or None

VOLTS_PER_CODE = 10.0 / 32768
# The most scans per second that may be asked: beyond it a period would be
# shorter than any scan the transport can make.
MAX_RATE_HZ = 1e6
# How long a wait for scans lasts before it looks again for a stop or a
# Ctrl-C; the scans themselves are bounded by the library's time-outs.
_WAIT_SLICE_S = 0.2
_OVERRUN_POLICIES = ("raise", "report")

PacingReport = namedtuple(
    "PacingReport",
    "rate_asked rate scans missed missed_times dropped late_mean spread late_max",
)
PacingReport.__doc__ = """How an acquisition was paced.

rate_asked: scans per second asked (None: back to back). rate: scans per
second reached, (scans - 1) over the time from the first scan to the last.
scans: scans kept. missed: deadlines missed, no scan made for them;
missed_times: the first 4096 of them, seconds from the start. dropped: scans
made but not kept because the ring was full. late_mean, spread, late_max:
the mean, the standard deviation and the largest delay of the scans' times
after their deadlines, in seconds (0 for back-to-back scans)."""


class OverrunError(Vq9Error):
    """Deadlines were missed or scans dropped while on_overrun was "raise".
    `.report` is the PacingReport; `.result` the Acquisition or Block made
    all the same (its scans are good, only their spacing is not)."""

    def __init__(self, message: str, handle: int, report: PacingReport, result: Any = None):
        super().__init__(message, 0, handle)
        self.report = report
        self.result = result


class Acquisition:
    """The result of Board.acquire().

    volts: the samples in volts (-10 to +10), a numpy array of shape (scans,
    channels) when numpy is installed, else a list of one list per scan.
    times: each scan's time in seconds from `start` (when its call to the
    board began), an array of shape (scans,) or a list. start: the first
    deadline, in seconds of time.monotonic(). channels: the channels, in the
    order of the columns. report: the PacingReport."""

    def __init__(self, channels, volts, times, start: float, report: PacingReport):
        self.channels: Tuple[int, ...] = tuple(channels)
        self.volts = volts
        self.times = times
        self.start = start
        self.report = report

    def __len__(self) -> int:
        return len(self.times)

    def __repr__(self) -> str:
        r = self.report
        return "<Acquisition %d scans of %s at %.6g Hz (asked %s), %d missed, %d dropped>" % (
            r.scans, list(self.channels), r.rate, r.rate_asked, r.missed, r.dropped)


Block = namedtuple("Block", "volts times start index")
Block.__doc__ = """One block of a stream: volts and times as in Acquisition
(times in seconds from the stream's start, which is `start` in seconds of
time.monotonic()), and `index`, the number of scans the stream kept before
this block."""


def _check_channels(channels: Iterable[int]) -> List[int]:
    chans = [int(c) for c in channels]
    if not 1 <= len(chans) <= MAX_POLL_ENTRIES:
        raise ValueError("acquire: 1 to 16 channels, not %d" % len(chans))
    bad = [c for c in chans if not 0 <= c <= 15]
    if bad:
        raise ValueError("acquire: channel %d is not 0 to 15" % bad[0])
    return chans


def _period_ns(rate: Optional[float]) -> int:
    if rate is None:
        return 0
    rate = float(rate)
    if not math.isfinite(rate) or not 0 < rate <= MAX_RATE_HZ:
        raise ValueError("acquire: rate %r is not above 0 and at most %g Hz" % (rate, MAX_RATE_HZ))
    return max(1, round(1e9 / rate))


class _Pacer:
    """One pacer of libvq9pacer scanning `board` with its poll list set to
    `channels`; freed by close()."""

    def __init__(self, board, channels: Sequence[int], rate: Optional[float], scans: int,
                 capacity: int):
        self.board = board
        self.entries = len(channels)
        self.rate = rate
        period = _period_ns(rate)
        with board._scan_lock:
            board.reset_adc(poll_list(channels))
            board._pacing = True
        try:
            self._start(board, period, scans, capacity)
        except BaseException:
            board._pacing = False
            raise

    def _start(self, board, period: int, scans: int, capacity: int) -> None:
        lib = board._lib
        self.lib = _pacer.pacer_library(lib)
        address = lambda fn: ctypes.cast(fn, ctypes.c_void_p).value
        handle = self.lib.vq9p_start(address(lib.VQ9_ReadADC), address(lib.VQ9_GetErrors),
                                     board.handle, self.entries, period, scans, capacity)
        if not handle:
            raise MemoryError("board %d: cannot start pacing (errno %d)"
                              % (board.handle, ctypes.get_errno()))
        self.handle = handle
        self._closed = False
        self._lock = threading.Lock()
        self.stats = self.get_stats()

    def get_stats(self) -> "_pacer.Stats":
        s = _pacer.Stats()
        self.lib.vq9p_get_stats(self.handle, ctypes.byref(s))
        return s

    def read(self, least: int, most: int, timeout_s: float):
        """`least` to `most` scans, or none when fewer came within timeout_s
        (all that are left once the pacing ended): (codes as a flat uint16
        array, times, deadlines, count)."""
        words = (ctypes.c_uint16 * (most * self.entries))()
        times = (ctypes.c_int64 * most)()
        deadlines = (ctypes.c_int64 * most)()
        n = self.lib.vq9p_read(self.handle, least, most, words, times, deadlines,
                               int(timeout_s * 1e9))
        return words, times, deadlines, n

    def report(self, late: Optional[Sequence[float]] = None) -> PacingReport:
        s = self.stats = self.get_stats()
        missed = (ctypes.c_int64 * min(s.missed, 4096))()
        kept = self.lib.vq9p_missed(self.handle, missed, len(missed)) if len(missed) else 0
        start = s.start_ns
        n = s.scans
        mean = s.late_sum_ns / n if n else 0.0
        var = max(0.0, s.late_sq_ns / n - mean * mean) if n else 0.0
        return PacingReport(
            rate_asked=self.rate,
            rate=0.0,
            scans=n,
            missed=s.missed,
            missed_times=[(missed[i] - start) / 1e9 for i in range(kept)],
            dropped=s.dropped,
            late_mean=mean / 1e9,
            spread=math.sqrt(var) / 1e9,
            late_max=s.late_max_ns / 1e9,
        )

    def close(self) -> None:
        with self._lock:
            if not self._closed:
                self._closed = True
                self.lib.vq9p_free(self.handle)
                self.board._pacing = False

    def __del__(self):
        if getattr(self, "handle", None):
            self.close()


def _convert(words, times, n: int, entries: int, start_ns: int):
    """(volts, times in s from start_ns) of n scans, as arrays or lists."""
    np = _numpy()
    if np is not None:
        codes = np.frombuffer(words, dtype=np.int16, count=n * entries).reshape(n, entries)
        volts = codes.astype(np.float64) * VOLTS_PER_CODE
        t = (np.frombuffer(times, dtype=np.int64, count=n) - start_ns) / 1e9
        return volts, t
    volts = [[to_signed16(words[i * entries + j]) * VOLTS_PER_CODE for j in range(entries)]
             for i in range(n)]
    return volts, [(times[i] - start_ns) / 1e9 for i in range(n)]


def _join(parts, entries: int):
    np = _numpy()
    if np is not None:
        if not parts:
            return np.empty((0, entries) if entries else (0,))
        return np.concatenate(parts)
    return [x for part in parts for x in part]


def _rate(times, n: int) -> float:
    if n < 2:
        return 0.0
    span = float(times[-1] - times[0])
    return (n - 1) / span if span > 0 else math.inf


def _check_policy(on_overrun: str) -> None:
    if on_overrun not in _OVERRUN_POLICIES:
        raise ValueError("on_overrun must be 'raise' or 'report', not %r" % (on_overrun,))


def _raise_for_board(board, pacer: _Pacer) -> None:
    """Raises for an error word that ended the pacing, or a board closed."""
    word = pacer.stats.error_word
    if word:
        if not board.is_open:
            raise BoardClosedError("board %d was closed during the acquisition" % board.handle,
                                   word, board.handle)
        board._unreported |= word
    if board.is_open and board.raise_errors:
        board.check("acquire")
    if word:  # raise_errors off: the word stays for errors(), the scans are cut short
        raise Vq9Error("board %d: acquire ended by error word 0x%08X" % (board.handle, word),
                       word, board.handle)


def _overrun_text(handle: int, report: PacingReport) -> str:
    return ("board %d: %d deadlines missed and %d scans dropped at %s scans/s asked "
            "(%.6g reached)" % (handle, report.missed, report.dropped, report.rate_asked,
                                report.rate))


def acquire(board, channels: Iterable[int], rate: Optional[float], samples: int,
            on_overrun: str = "raise") -> Acquisition:
    """`samples` scans of analog inputs `channels` (1 to 16 of 0 to 15, in
    the order given) at `rate` scans per second (None: back to back, as fast
    as the transport goes), in volts with their times; see Board.acquire."""
    chans = _check_channels(channels)
    _check_policy(on_overrun)
    samples = int(samples)
    if not 1 <= samples <= 0xFFFFFFFF:
        raise ValueError("acquire: samples must be 1 to 4294967295, not %d" % samples)
    board._require_open()
    pacer = _Pacer(board, chans, rate, samples, samples)
    try:
        parts_v, parts_t, got = [], [], 0
        while got < samples:
            words, times, _, n = pacer.read(samples - got, samples - got, _WAIT_SLICE_S)
            if n:
                v, t = _convert(words, times, n, len(chans), pacer.stats.start_ns)
                parts_v.append(v)
                parts_t.append(t)
                got += n
            elif not pacer.get_stats().running:
                break
        report = pacer.report()
        _raise_for_board(board, pacer)
    finally:
        pacer.close()
    volts, times = _join(parts_v, len(chans)), _join(parts_t, 0)
    report = report._replace(rate=_rate(times, got))
    result = Acquisition(chans, volts, times, pacer.stats.start_ns / 1e9, report)
    if on_overrun == "raise" and (report.missed or report.dropped):
        raise OverrunError(_overrun_text(board.handle, report), board.handle, report, result)
    return result


class Stream:
    """Blocks of scans at a rate until stopped: made by Board.stream().

    Iterate over it for Block values of `block` scans each. The pacing runs
    on from the start, into a ring of `buffer` scans: a reader that falls
    behind by more loses scans, which are counted (report().dropped). With
    on_overrun="raise" the block in which a deadline was missed or a scan
    dropped raises OverrunError (with the block as `.result`) instead of
    being returned; iteration may go on after it.

    stop() may be called from any thread: the iteration ends after the scans
    kept so far. close() (or the end of a with block) stops it and frees the
    pacer; one thread at a time iterates."""

    def __init__(self, board, channels: Iterable[int], rate: Optional[float], block: int,
                 buffer: Optional[int] = None, on_overrun: str = "raise"):
        chans = _check_channels(channels)
        _check_policy(on_overrun)
        block = int(block)
        if not 1 <= block <= 1 << 24:
            raise ValueError("stream: block must be 1 to %d scans, not %d" % (1 << 24, block))
        capacity = int(buffer) if buffer is not None else max(4 * block, 1024)
        if not block <= capacity <= 1 << 26:
            raise ValueError("stream: buffer must hold %d to %d scans" % (block, 1 << 26))
        board._require_open()
        self.board = board
        self.channels = tuple(chans)
        self.block = block
        self.on_overrun = on_overrun
        self._pacer = _Pacer(board, chans, rate, 0, capacity)
        self.start = self._pacer.stats.start_ns / 1e9
        self._index = 0
        self._first_time: Optional[float] = None
        self._last_time: Optional[float] = None
        self._seen = (0, 0)
        self._final: Optional[PacingReport] = None
        self._stopped = threading.Event()

    def __iter__(self) -> Iterator[Block]:
        return self

    def __next__(self) -> Block:
        pacer = self._pacer
        while not self._stopped.is_set():
            words, times, _, n = pacer.read(self.block, self.block, _WAIT_SLICE_S)
            if n:  # a whole block, or the last scans of a pacing that ended
                return self._finish(words, times, n)
            if not pacer.get_stats().running:
                self.close()
                _raise_for_board(self.board, pacer)
                break
        self.close()
        raise StopIteration

    def _finish(self, words, times, n: int) -> Block:
        volts, t = _convert(words, times, n, len(self.channels), self._pacer.stats.start_ns)
        block = Block(volts, t, self.start, self._index)
        self._index += n
        if self._first_time is None:
            self._first_time = float(t[0])
        self._last_time = float(t[-1])
        report = self.report()
        seen = (report.missed, report.dropped)
        if self.on_overrun == "raise" and seen != self._seen:
            new_missed, new_dropped = seen[0] - self._seen[0], seen[1] - self._seen[1]
            self._seen = seen
            raise OverrunError(
                "board %d: stream: %d deadlines missed and %d scans dropped before scan %d"
                % (self.board.handle, new_missed, new_dropped, self._index),
                self.board.handle, report, block)
        self._seen = seen
        return block

    def report(self) -> PacingReport:
        """The PacingReport of the scans so far; rate is over the scans read."""
        r = self._final if self._pacer._closed else self._pacer.report()
        rate = 0.0
        if self._first_time is not None and self._index > 1 and self._last_time > self._first_time:
            rate = (self._index - 1) / (self._last_time - self._first_time)
        return r._replace(rate=rate)

    def stop(self) -> None:
        """Ends the stream: no block after the one being read. Any thread."""
        self._stopped.set()

    def close(self) -> None:
        """Stops the pacing and frees it; scans not read are discarded."""
        self._stopped.set()
        if not self._pacer._closed:
            self._final = self._pacer.report()
            self._pacer.close()

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
