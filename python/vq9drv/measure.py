"""Counters as measurements: a frequency over a gate time, a count of edges
and a periodic timer, in hertz, counts and seconds, with the counters' flags
handled here.

Counter channels 0 to 5 form the pairs (0, 3), (1, 4) and (2, 5); the
partner of channel c is c + 3 or c - 3. The pair shares its latch source, so
a FrequencyCounter takes the whole pair and an EdgeCounter sets the pair's
latch source to "latch on a read". The 2 MHz time base clocks gates and
timers: times are whole multiples of 0.5 us.

These objects call their board from the thread that calls them; one thread
at a time per object.
"""

import math
import time
from typing import Optional

from .counters import (
    TIME_BASE_HZ,
    CounterSetup,
    encode_setup,
    overflow_flag,
)

# The time base counted down from the preload, reloading by software index.
_GATE_SETUP = encode_setup(CounterSetup(0, 2, 1, 2, 0, 1, 0, 0))
# The clock input counted up, loaded (with 0) right after each latch.
_GATED_COUNT_SETUP = encode_setup(CounterSetup(0, 2, 0, 0, 0, 1, 2, 0))
# The clock input counted up while enabled, loaded (with 0) at a software index.
_EDGE_COUNT_SETUP = encode_setup(CounterSetup(1, 0, 0, 0, 0, 1, 0, 0))
_STOPPED_SETUP = 0
# Latch sources of a pair: on a read of the latch, at the partner's overflow.
_LATCH_ON_READ = 0
_LATCH_AT_PARTNER_OVERFLOW = 3
# A first period this long (50 ms of the time base) leaves time to set the
# reload before the first overflow, whatever the period asked.
_FIRST_PERIOD = 100000
_MAX_COUNT = 0xFFFFFFFF
_POLL_S = 0.005


def partner(channel: int) -> int:
    """The other channel of `channel`'s pair (0 to 5). ValueError otherwise."""
    _check_channel(channel)
    return channel + 3 if channel < 3 else channel - 3


def _check_channel(channel: int) -> None:
    if not isinstance(channel, int) or not 0 <= channel <= 5:
        raise ValueError("counter channel %r is not 0 to 5" % (channel,))


def _time_base_counts(seconds: float, what: str) -> int:
    if not isinstance(seconds, (int, float)) or not math.isfinite(seconds):
        raise ValueError("%s %r is not a finite number of seconds" % (what, seconds))
    counts = round(seconds * TIME_BASE_HZ)
    if not 1 <= counts <= _MAX_COUNT:
        raise ValueError("%s %g s is outside 0.5 us to %g s" % (what, seconds,
                                                                  _MAX_COUNT / TIME_BASE_HZ))
    return counts


def _start_periodic(board, channel: int, counts: int) -> None:
    """Counter `channel` counts the time base down and overflows every
    `counts` counts from now on, the first time after _FIRST_PERIOD."""
    board.counter_mode_set(channel, _GATE_SETUP)
    board.counter_preload(channel, _FIRST_PERIOD)
    board.counter_soft_index(channel)  # loads the first period
    board.counter_preload(channel, counts)
    board.counter_load_trig_set(channel, 1)  # and the period at each overflow
    board.counter_cap_flags_reset(channel)


class FrequencyCounter:
    """The frequency at counter `channel`'s clock input, in hertz, counted
    over gates of `gate` seconds (0.5 us to about 2147 s; a gate is a whole
    number of 0.5 us) timed by the partner channel, as the demo program does.

    Setting up waits for the first gate to end (it started part way) and
    drops it; each read() then waits for the next gate to end. Uses both
    channels of the pair. Raises ValueError for a channel or gate out of
    range, and the board's errors (Vq9Error)."""

    def __init__(self, board, channel: int, gate: float = 1.0):
        self.board = board
        self.channel = channel
        self.gate_channel = partner(channel)
        self._counts = _time_base_counts(gate, "gate")
        self.gate = self._counts / TIME_BASE_HZ
        g = self.gate_channel
        board.counter_mode_set(g, _GATE_SETUP)
        board.counter_mode_set(channel, _GATED_COUNT_SETUP)
        board.counter_preload(channel, 0)
        board.counter_latch_source_set(channel, _LATCH_AT_PARTNER_OVERFLOW)
        _start_periodic(board, g, self._counts)
        self._wait_gate(_FIRST_PERIOD / TIME_BASE_HZ)

    def _wait_gate(self, longest: float) -> None:
        """Waits for the gate channel's overflow flag and resets it."""
        deadline = time.monotonic() + 2 * longest + 2.0
        flag = overflow_flag(self.gate_channel)
        while not self.board.counter_cap_status() & flag:
            if time.monotonic() > deadline:
                raise TimeoutError("board %d: counter %d: no gate ended in %.3g s"
                                   % (self.board.handle, self.gate_channel, 2 * longest + 2.0))
            time.sleep(min(_POLL_S, longest / 4))
        self.board.counter_cap_flags_reset(self.gate_channel)

    def read_count(self) -> int:
        """Waits for the next gate to end; the edges counted during it. A gate
        that ended before this call is taken at once (the latest one)."""
        self._wait_gate(self.gate)
        return self.board.counter_read_latch(self.channel)

    def read(self) -> float:
        """Waits for the next gate to end; the frequency over it, in hertz."""
        return self.read_count() / self.gate

    def close(self) -> None:
        """Stops both channels."""
        if self.board.is_open:
            self.board.counter_mode_set(self.gate_channel, _STOPPED_SETUP)
            self.board.counter_mode_set(self.channel, _STOPPED_SETUP)

    def __enter__(self) -> "FrequencyCounter":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def frequency(board, channel: int, gate: float = 1.0) -> float:
    """One frequency measurement at counter `channel`'s clock input, in hertz,
    over one gate of `gate` seconds (see FrequencyCounter); takes about two
    gates. The pair is stopped afterwards."""
    with FrequencyCounter(board, channel, gate) as counter:
        return counter.read()


class EdgeCounter:
    """Counts the rising edges at counter `channel`'s clock input from 0.

    count() is the number since the start or the last reset(), beyond 32 bits
    as long as count() is called at least once per 2**32 edges. Sets the
    pair's latch source to "latch on a read"."""

    def __init__(self, board, channel: int):
        _check_channel(channel)
        self.board = board
        self.channel = channel
        self._wraps = 0
        board.counter_mode_set(channel, _EDGE_COUNT_SETUP)
        board.counter_latch_source_set(channel, _LATCH_ON_READ)
        self.reset()

    def reset(self) -> None:
        """Starts again from 0."""
        self.board.counter_preload(self.channel, 0)
        self.board.counter_soft_index(self.channel)
        self.board.counter_cap_flags_reset(self.channel)
        self._wraps = 0

    def count(self) -> int:
        """The edges counted so far."""
        # The flag first: a wrap after it is seen by the next call.
        wrapped = self.board.counter_cap_status() & overflow_flag(self.channel)
        latch = self.board.counter_read_latch(self.channel)
        if wrapped:
            self._wraps += 1
            self.board.counter_cap_flags_reset(self.channel)
        return (self._wraps << 32) + latch

    def close(self) -> None:
        """Stops counting."""
        if self.board.is_open:
            self.board.counter_mode_set(self.channel, _STOPPED_SETUP)

    def __enter__(self) -> "EdgeCounter":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class PeriodicTimer:
    """Counter `channel` overflows `hz` times a second (the period a whole
    number of 0.5 us: `hz` and `period` give what was set), the first time
    50 ms after the start, reloading itself.

    ticks() gives its overflows as events with board time (an EventReader,
    vq9drv.events), missed ones reported as gaps. With interrupt=True each
    overflow also notifies the board's interrupt function (and the board
    interrupt is enabled), as vq9drv.counters.start_timer does."""

    def __init__(self, board, channel: int, hz: float, interrupt: bool = False):
        _check_channel(channel)
        if not isinstance(hz, (int, float)) or not math.isfinite(hz) or hz <= 0:
            raise ValueError("timer rate %r is not a positive number of hertz" % (hz,))
        self.board = board
        self.channel = channel
        self._counts = _time_base_counts(1.0 / hz, "timer period")
        self.period = self._counts / TIME_BASE_HZ
        self.hz = TIME_BASE_HZ / self._counts
        _start_periodic(board, channel, self._counts)
        if interrupt:
            board.counter_int_source_set(channel, 1)
            board.interrupt_enable(True)

    def ticks(self, buffers: Optional[int] = None):
        """An EventReader of this timer's overflows (see vq9drv.events)."""
        from .events import EventReader

        return EventReader(self.board, counter_overflow=[self.channel], buffers=buffers)

    def close(self) -> None:
        """Stops the timer and its interrupt."""
        if self.board.is_open:
            self.board.counter_int_source_set(self.channel, 0)
            self.board.counter_mode_set(self.channel, _STOPPED_SETUP)

    def __enter__(self) -> "PeriodicTimer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
