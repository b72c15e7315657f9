"""One open board as the panel shows it.

A `BoardView` holds the board open, scans the selected analog inputs at the
rate the page picked through the package's timed acquisition (its pacer
makes the scans on a thread of its own; one thread here takes their
blocks), reads the rest of the board's state about fifteen times a second on
another, measures the frequency at the counters the page asks for, counts
interrupts, and carries out the operations the page asks for. Every call
into the board from this module goes through `_call`, one at a time, so an
error the library raises is recorded with the call that raised it,
whichever thread made the call. The pacer's scans take no such turn: an
error word a scan leaves ends its stream and is recorded as read_adc()'s,
and the stream starts again after RESTART_S.
"""

import collections
import threading
import time

from .. import counters, interrupts
from ..board import (
    ADC_CHANNELS,
    DAC_CHANNELS,
    DAC_FULL_SCALE_CODE,
    DAC_FULL_SCALE_VOLTS,
    DIO_GROUPS,
    DIO_MODES,
    TRIM_CHANNELS,
    TRIM_EEPROM_ADDRESSES,
    Board,
)
from ..devices import list_devices
from ..errors import Vq9Error, bit_names
from ..measure import FrequencyCounter, partner


SCAN_RATES_HZ = (10, 20, 50, 100, 200, 500, 1000)
STATE_PERIOD_S = 1 / 15
HISTORY_S = 10
RECENT_INTERRUPTS = 8
RECENT_ERRORS = 16
STOP_TIMEOUT_S = 10
# Scans per block a scan stream hands over: about BLOCKS_PER_S blocks a
# second, so that the page's charts move smoothly at every rate.
BLOCKS_PER_S = 20
# The wait before a scan stream that ended in an error starts again.
RESTART_S = 0.5
# The span over which the rate reached is measured.
RATE_WINDOW_S = 1.0
# The gate of the panel's frequency measurements: 1 Hz resolution.
FREQUENCY_GATE_S = 1.0

# Operations the page may ask for, with their number of arguments. All of
# them change the board, so a read-only panel refuses every one. The
# binding refuses a value wider than its C argument; the library checks
# the meaning (a channel out of range raises ErrIllegalParam, which the page
# then shows like any other error).
OPERATIONS = {
    "write_dac": 2,
    "write_trim_dac": 2,
    "do_set_active": 1,
    "do_set_inactive": 1,
    "dio_write_bank_set": 2,
    "dio_edge_set": 2,
    "dio_cap_enable_set": 3,
    "dio_cap_reset": 2,
    "dio_int_enable_set": 2,
    "dio_mode_set": 2,
    "counter_mode_set": 2,
    "counter_enable_set": 2,
    "counter_preload": 2,
    "counter_load_trig_set": 2,
    "counter_latch_source_set": 2,
    "counter_cap_flags_reset": 1,
    "counter_soft_index": 1,
    "counter_int_source_set": 2,
    "watchdog_enable_set": 1,
    "watchdog_period_set": 1,
    "watchdog_reset": 0,
    "backup_enable_set": 1,
    "charge_enable_set": 1,
    # Not calls of the board's own: a FrequencyCounter on the channel (taking
    # its pair) from now on, and its end.
    "frequency_start": 1,
    "frequency_stop": 1,
}
# The calls the panel repeats by itself: while the last of one failed, the
# board is shown failing. A failed operation of the page's is shown once.
_PERIODIC = ("read_adc", "state")

_FAILED = object()


def _between(samples, after, last):
    """The samples numbered after `after` up to `last`, taken from the end:
    a page that keeps up costs what is new, not the whole history."""
    found = []
    for sample in reversed(samples):
        if sample[0] <= after:
            break
        if sample[0] <= last:
            found.append(sample)
    found.reverse()
    return found


def _flag(value):
    return None if value is None else bool(value)


class BoardView:
    def __init__(self, handle, channels=(0,), rate_hz=100, library=None):
        self.handle = handle
        self.name = None
        self._board = Board(handle, on_interrupt=self._on_interrupt, library=library)
        self._lock = threading.Lock()  # one call into the board at a time
        self._changed = threading.Condition()
        self._stop = threading.Event()
        self._threads = []
        self._started = time.monotonic()
        self._scan_request = None
        self._channels = ()
        self._rate_hz = 0
        self._samples = collections.deque()
        self._sample_seq = 0
        self._measured_rate = 0.0
        self._stream = None  # the scan stream running, to stop it
        self._marks = collections.deque()  # (time, scans) at each block's end
        self._pacing = {"missed": 0, "dropped": 0}
        self._failing = {}  # periodic call -> its last error, while it fails
        self._state_failures = 0
        self._frequency = {}  # counter channel -> its FrequencyCounter
        self._frequencies = {}  # counter channel -> its latest measurement
        self._state = {}
        self._errors = collections.deque(maxlen=RECENT_ERRORS)
        self._error_seq = 0
        self._interrupts = 0
        self._recent_interrupts = collections.deque(maxlen=RECENT_INTERRUPTS)
        self._dac = [0] * DAC_CHANNELS  # start-up sets every DAC to 0
        self._trim = [None] * TRIM_CHANNELS
        self.set_scan(channels, rate_hz)

    # ---- life cycle ----

    def start(self):
        """Opens the board (raising as Board.open does) and starts sampling."""
        self._board.open()
        found = list_devices()
        if found is not None and self.handle < len(found[1]):
            self.name = found[1][self.handle]
        for channel, address in enumerate(TRIM_EEPROM_ADDRESSES):
            self._trim[channel] = self._read("i2c_read", address)
        self._call("interrupt_enable", True)
        for loop in (self._scan_loop, self._state_loop):
            thread = threading.Thread(target=loop, daemon=True,
                                      name="vq9-panel-%d%s" % (self.handle, loop.__name__))
            thread.start()
            self._threads.append(thread)

    def stop(self):
        """Stops sampling and closes the board. The close takes no lock of
        the panel's: it waits for an interrupt function in progress, which
        may be waiting for that lock."""
        self._stop.set()
        with self._changed:
            if self._stream is not None:
                self._stream.stop()
        for thread in self._threads:
            thread.join(STOP_TIMEOUT_S)
        self._board.close()

    # ---- what the page asks for ----

    def set_scan(self, channels, rate_hz):
        """Charts `channels` scanned `rate_hz` times a second from now on."""
        if not isinstance(channels, (list, tuple)) or not all(
                type(c) is int and 0 <= c < ADC_CHANNELS for c in channels):
            raise ValueError("analog input channels are 0 to %d" % (ADC_CHANNELS - 1))
        if type(rate_hz) is not int or rate_hz not in SCAN_RATES_HZ:
            raise ValueError("the scan rate is one of %s per second" % (SCAN_RATES_HZ,))
        with self._changed:
            self._scan_request = (tuple(sorted(set(channels))), rate_hz)
            if self._stream is not None:
                self._stream.stop()
            self._changed.notify_all()

    def apply(self, operation, args):
        """Carries out one operation of OPERATIONS: True if it raised no
        error. ValueError for an unknown operation or a malformed argument;
        an error of the library is recorded (and shown), not raised here."""
        if not isinstance(operation, str):
            raise ValueError("an operation is named by a string")
        count = OPERATIONS.get(operation)
        if count is None:
            raise ValueError("unknown operation %r" % (operation[:40],))
        if not isinstance(args, list) or len(args) != count or not all(
                type(a) is int for a in args):
            raise ValueError("%s takes %d integer arguments" % (operation, count))
        if operation.startswith("frequency_"):
            if not 0 <= args[0] < counters.CHANNELS:
                raise ValueError("counter channels are 0 to %d" % (counters.CHANNELS - 1))
            if operation == "frequency_start":
                return self._start_frequency(args[0])
            self._stop_frequency(args[0])
            return True
        if self._call(operation, *args) is _FAILED:
            return False
        if operation == "write_dac":
            self._dac[args[0]] = max(-DAC_FULL_SCALE_CODE, min(DAC_FULL_SCALE_CODE, args[1]))
        elif operation == "write_trim_dac":
            self._trim[args[0]] = args[1]
        return True

    def snapshot(self, after_sample, after_error, until=None):
        """The board for a page that has seen samples up to after_sample and
        errors up to after_error; with until, a (sample, error) sequence
        pair, no sample or error beyond it."""
        with self._changed:
            last_sample, last_error = until or (self._sample_seq, self._error_seq)
            samples = _between(self._samples, after_sample, last_sample)
            return {
                "board": self.handle,
                "time": round(time.monotonic() - self._started, 4),
                "scan": {
                    "channels": list(self._channels),
                    "rate": self._rate_hz,
                    "measured_rate": round(self._measured_rate, 1),
                    "missed": self._pacing["missed"],
                    "dropped": self._pacing["dropped"],
                    "samples": [s[1:] for s in samples],
                },
                "failing": sorted(self._failing.values(), key=lambda e: e["call"]),
                "frequencies": {str(c): f for c, f in self._frequencies.items()},
                "sample_seq": max(after_sample, last_sample),
                "state": self._state,
                "dac": [{"code": c, "volts": c * DAC_FULL_SCALE_VOLTS / DAC_FULL_SCALE_CODE}
                        for c in self._dac],
                "trim": list(self._trim),
                "interrupts": {
                    "count": self._interrupts,
                    "recent": list(self._recent_interrupts),
                },
                "errors": [e for e in self._errors if after_error < e["seq"] <= last_error],
                "error_seq": max(after_error, last_error),
            }

    # ---- calls into the board ----

    def _call(self, name, *args, periodic=None):
        """The board method's result, or _FAILED when it raised an error.
        `periodic` names the repeated call (of _PERIODIC) this one is part of."""
        try:
            with self._lock:
                return getattr(self._board, name)(*args)
        except Vq9Error as error:
            self._record_error("%s(%s)" % (name, ", ".join(str(a) for a in args)), error,
                               periodic)
            return _FAILED

    def _read(self, name, *args):
        """A query of the state's, or None when it raised an error."""
        value = self._call(name, *args, periodic="state")
        return None if value is _FAILED else value

    def _record_error(self, call, error, periodic=None):
        with self._changed:
            self._error_seq += 1
            entry = {
                "seq": self._error_seq,
                "time": round(time.monotonic() - self._started, 3),
                "call": call,
                "word": "0x%08X" % getattr(error, "word", 0),
                "bits": bit_names(getattr(error, "word", 0)),
                "message": str(error),
            }
            self._errors.append(entry)
            if periodic is not None:
                self._state_failures += periodic == "state"
                since = self._failing.get(periodic, entry)["time"]
                self._failing[periodic] = dict(entry, since=since)

    def _on_interrupt(self, board):
        # On the board's notification thread: take the status, clear the
        # flags that caused it so the next edge or overflow interrupts
        # again, and enable the next notification.
        status = self._call("interrupt_status")
        if status is _FAILED:
            return
        interrupts.reset_flags(status, self._call)
        self._call("interrupt_enable", True)
        with self._changed:
            self._interrupts += 1
            self._recent_interrupts.appendleft({
                "time": round(time.monotonic() - self._started, 3),
                "status": ["0x%04X" % w for w in status],
                "text": interrupts.describe_status(status),
            })

    # ---- the sampling threads ----

    def _scan_loop(self):
        request = None
        while not self._stop.is_set():
            with self._changed:
                asked, self._scan_request = self._scan_request, None
            if asked is not None:
                request = asked
                self._show_scan(*request)
            if request and request[0]:
                self._run_stream(*request)
            else:
                self._stop.wait(STATE_PERIOD_S)

    def _show_scan(self, channels, rate_hz):
        with self._changed:
            self._channels = channels
            self._rate_hz = rate_hz
            self._samples = collections.deque(maxlen=rate_hz * HISTORY_S)
            self._marks.clear()
            self._measured_rate = 0.0
            self._pacing = {"missed": 0, "dropped": 0}

    def _run_stream(self, channels, rate_hz):
        """Scans until stopped (by a new request or the panel's end), or
        until a scan fails, which is recorded and waited out."""
        try:
            with self._lock:
                stream = self._board.stream(channels, rate_hz, max(1, rate_hz // BLOCKS_PER_S),
                                            on_overrun="report")
        except Vq9Error as error:
            self._record_error("reset_adc(%s)" % list(channels), error, "read_adc")
            self._stop.wait(RESTART_S)
            return
        with self._changed:
            self._stream = stream
            if self._scan_request is not None or self._stop.is_set():
                stream.stop()
        try:
            with stream:
                for block in stream:
                    self._take(stream, block)
        except Vq9Error as error:
            self._record_error("read_adc()", error, "read_adc")
            self._stop.wait(RESTART_S)
        finally:
            with self._changed:
                self._stream = None

    def _take(self, stream, block):
        times, rows = block.times, block.volts
        if hasattr(times, "tolist"):  # numpy arrays
            times, rows = times.tolist(), rows.tolist()
        offset = stream.start - self._started
        report = stream.report()
        with self._changed:
            for t, row in zip(times, rows):
                self._sample_seq += 1
                self._samples.append((self._sample_seq, round(offset + t, 5))
                                     + tuple(round(v, 5) for v in row))
            # The rate reached over the last RATE_WINDOW_S, from the scans'
            # own times: what the pacing did, not when the blocks came.
            end = (offset + times[-1], block.index + len(times))
            self._marks.append(end)
            while len(self._marks) > 2 and end[0] - self._marks[1][0] >= RATE_WINDOW_S:
                self._marks.popleft()
            first = self._marks[0]
            if len(self._marks) > 1 and end[0] > first[0]:
                self._measured_rate = (end[1] - first[1]) / (end[0] - first[0])
            self._pacing = {"missed": report.missed, "dropped": report.dropped}
            self._failing.pop("read_adc", None)

    # ---- frequencies ----

    def _start_frequency(self, channel):
        """Measures the frequency at `channel`'s clock input with its pair's
        other channel as the gate, in place of any measurement on the pair."""
        self._stop_frequency(channel)
        self._stop_frequency(partner(channel))
        try:
            with self._lock:
                counter = FrequencyCounter(self._board, channel, FREQUENCY_GATE_S)
        except (Vq9Error, TimeoutError) as error:  # the time-out: no gate ended
            self._record_error("frequency_start(%d)" % channel, error)
            return False
        with self._changed:
            self._frequency[channel] = counter
            self._frequencies[channel] = {"hz": None, "count": None, "gate_s": counter.gate,
                                          "gate_channel": counter.gate_channel}
        return True

    def _stop_frequency(self, channel):
        with self._changed:
            counter = self._frequency.pop(channel, None)
            self._frequencies.pop(channel, None)
        if counter is not None:
            try:
                with self._lock:
                    counter.close()
            except Vq9Error as error:
                self._record_error("frequency_stop(%d)" % channel, error)

    def _read_frequencies(self, cap_status):
        """Takes the count of each measurement whose gate has ended (its
        overflow flag in `cap_status`); waits for none."""
        with self._changed:
            measuring = list(self._frequency.items())
        for channel, counter in measuring:
            if not cap_status & counters.overflow_flag(counter.gate_channel):
                continue
            try:
                with self._lock:
                    count = counter.read_count()
            except (Vq9Error, TimeoutError) as error:
                self._record_error("frequency(%d)" % channel, error, "state")
                continue
            with self._changed:
                if self._frequency.get(channel) is counter:
                    self._frequencies[channel] = dict(self._frequencies[channel],
                                                      hz=count / counter.gate, count=count)

    def _state_loop(self):
        while not self._stop.is_set():
            started = time.monotonic()
            failures = self._state_failures
            state = self._read_state()
            with self._changed:
                if self._state_failures == failures:
                    self._failing.pop("state", None)
                self._state = state
                self._changed.notify_all()
            self._stop.wait(max(0.0, STATE_PERIOD_S - (time.monotonic() - started)))

    def _read_state(self):
        r = self._read
        groups = range(DIO_GROUPS)
        cap_status = r("counter_cap_status")
        if cap_status is not None:
            self._read_frequencies(cap_status)
        channels = []
        for channel in range(counters.CHANNELS):
            setup = r("counter_mode_get", channel)
            flags = (None, None)
            if cap_status is not None:
                flags = counters.channel_flags(cap_status, channel)
            channels.append({
                "setup": setup,
                "mode": None if setup is None else counters.decode_setup(setup)._asdict(),
                # With the pair's latch source at 0 (its state after power-up)
                # reading the latch latches the count first: the running count.
                "latch": r("counter_read_latch", channel),
                "overflow": flags[0],
                "index": flags[1],
            })
        return {
            "dio": {
                "in": [r("dio_read_bank", g) for g in groups],
                "out": [r("dio_write_bank_get", g) for g in groups],
                "edge": [r("dio_edge_get", g) for g in groups],
                "capture_enable": [r("dio_cap_enable_get", g) for g in groups],
                "capture_flags": [r("dio_cap_status", g) for g in groups],
                "interrupt_enable": [r("dio_int_enable_get", g) for g in groups],
                "modes": [_flag(r("dio_mode_get", m)) for m in range(DIO_MODES)],
            },
            "counters": channels,
            "watchdog": {
                "enabled": _flag(r("watchdog_enable_get")),
                "period": r("watchdog_period_get"),
                "timed_out": _flag(r("watchdog_timeout")),
            },
            "battery": {
                "backup": _flag(r("backup_enable_get")),
                "charging": _flag(r("charge_enable_get")),
            },
        }
