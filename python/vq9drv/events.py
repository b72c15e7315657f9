"""Events with board time: digital edges and counter flags captured by the
driver into interrupt FIFO buffers, as records of (board time, source,
values), with captures that were lost reported.

The driver stamps each capture with the board's time in microseconds when
it served the interrupt, and numbers the captures of each source from 1; a
number skipped is a capture lost (the buffers were full, or a counter flag
rose again before it could be served). An EventReader turns these into
Event records, in board-time order across its sources, and counts the lost
ones in `lost` (per Event, and in total).
"""

import threading
import time
from collections import namedtuple
from typing import Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

from . import counters

DIO_SOURCES = 40
_TIME_WRAP = 1 << 32
_POLL_S = 0.01
# FIFO buffers the driver has for one board, shared by its sources.
_DRIVER_BUFFERS = 256

Event = namedtuple("Event", "time source values sequence lost")
Event.__doc__ = """One captured event.

time: board time of the capture in seconds (the driver's microsecond stamp,
continued past its 32-bit wrap). source: "dio5", "counter3.overflow",
"counter1.index". values: the controller registers that the reader was asked
to read at each capture (`words`), one int each. sequence: the capture's
number in its source's run, from 1. lost: captures of this source lost just
before this one."""


def dio_source(channel: int) -> int:
    """The interrupt source index of digital channel 0 to 39."""
    if not 0 <= channel < DIO_SOURCES:
        raise ValueError("digital channel %r is not 0 to 39 (the ones with capture)" % (channel,))
    return channel


def counter_overflow_source(channel: int) -> int:
    """The interrupt source index of counter channel 0 to 5's overflow flag."""
    if not 0 <= channel <= 5:
        raise ValueError("counter channel %r is not 0 to 5" % (channel,))
    return counters.overflow_source(channel)


def counter_index_source(channel: int) -> int:
    """The interrupt source index of counter channel 0 to 5's index flag."""
    if not 0 <= channel <= 5:
        raise ValueError("counter channel %r is not 0 to 5" % (channel,))
    return counters.index_source(channel)


def source_name(index: int) -> str:
    """"dio5", "counter3.overflow" or "counter1.index" for a source index 0 to 51."""
    if index < DIO_SOURCES:
        return "dio%d" % index
    for channel in range(counters.CHANNELS):
        if index == counters.overflow_source(channel):
            return "counter%d.overflow" % channel
        if index == counters.index_source(channel):
            return "counter%d.index" % channel
    raise ValueError("interrupt source %r is not 0 to 51" % (index,))


class EventReader:
    """Captures events of the sources named and gives them as Event records.

    dio: digital channels 0 to 39 whose edges to capture (rising, or falling
    with falling=True); counter_overflow, counter_index: counter channels 0
    to 5 whose flags to capture. words: controller register addresses read
    at each capture into Event.values. buffers: FIFO buffers per source (the
    captures that may wait to be read); the driver has 256 for a board in
    all, and by default they are shared out among the sources.

    Opening switches capture and the sources' interrupts on and enables the
    board interrupt; close() (or the end of a with block) switches them off
    and drops what was not read. read() and iteration go on one thread at a
    time; stop() may be called from any thread. Raises ValueError for a
    source out of range, and the board's errors (Vq9Error)."""

    def __init__(self, board, dio: Iterable[int] = (), counter_overflow: Iterable[int] = (),
                 counter_index: Iterable[int] = (), words: Sequence[int] = (),
                 falling: bool = False, buffers: Optional[int] = None):
        sources = [dio_source(c) for c in dio]
        sources += [counter_overflow_source(c) for c in counter_overflow]
        sources += [counter_index_source(c) for c in counter_index]
        if not sources:
            raise ValueError("events: name at least one source")
        self.board = board
        self.lost = 0
        self._stopped = threading.Event()
        self._last_time: Dict[int, Tuple[int, int]] = {}  # source: (raw us, wraps)
        self._next_sequence: Dict[int, int] = {}
        self._sets = {}
        sources = list(dict.fromkeys(sources))
        if buffers is None:
            buffers = max(1, _DRIVER_BUFFERS // len(sources))
        try:
            for s in sources:
                if s < DIO_SOURCES:
                    group, bit = divmod(s, 16)
                    edge = board.dio_edge_get(group)
                    board.dio_edge_set(group, edge | (1 << bit) if falling else edge & ~(1 << bit))
                    board.dio_cap_enable_set(group, 1 << bit, True)
                self._sets[s] = board.open_irq_fifo_buffers(s, words, buffers)
            board.interrupt_enable(True)
        except BaseException:
            self.close()
            raise

    @property
    def sources(self) -> List[str]:
        """The names of the sources captured."""
        return [source_name(s) for s in self._sets]

    def _board_time(self, source: int, micros: int) -> float:
        raw, wraps = self._last_time.get(source, (micros, 0))
        if micros < raw:
            wraps += 1
        self._last_time[source] = (micros, wraps)
        return (wraps * _TIME_WRAP + micros) / 1e6

    def poll(self) -> List[Event]:
        """The events captured since the last poll, in board-time order; an
        empty list when there are none. Does not wait."""
        out = []
        for source, fifo in self._sets.items():
            while True:
                entries = fifo.fetch()
                for e in entries:
                    expected = self._next_sequence.get(source, 1)
                    lost = max(0, e.sequence - expected)
                    self.lost += lost
                    self._next_sequence[source] = e.sequence + 1
                    out.append(Event(self._board_time(source, e.time_us), source_name(source),
                                     e.values, e.sequence, lost))
                if len(entries) < fifo.buffers:
                    break
        out.sort(key=lambda ev: ev.time)
        return out

    def read(self, timeout: Optional[float] = None) -> List[Event]:
        """Waits up to `timeout` seconds (None: until stop()) for events and
        returns those captured, in board-time order; empty when none came."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._stopped.is_set():
            events = self.poll()
            if events:
                return events
            if deadline is not None and time.monotonic() >= deadline:
                break
            time.sleep(_POLL_S)
        return []

    def __iter__(self) -> Iterator[Event]:
        """Events one by one until stop() or close()."""
        while not self._stopped.is_set():
            yield from self.read(timeout=None)

    def stop(self) -> None:
        """Ends read() and iteration; any thread."""
        self._stopped.set()

    def close(self) -> None:
        """Switches capture off and closes the FIFO sets."""
        self._stopped.set()
        sets, self._sets = self._sets, {}
        for source, fifo in sets.items():
            fifo.close()
            if source < DIO_SOURCES and self.board.is_open:
                group, bit = divmod(source, 16)
                self.board.dio_cap_enable_set(group, 1 << bit, False)

    def __enter__(self) -> "EventReader":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
