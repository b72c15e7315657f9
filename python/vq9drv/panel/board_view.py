"""One open board as the panel shows it.

A `BoardView` holds the board open, scans the selected analog inputs on one
thread at the rate the page picked, reads the rest of the board's state
about fifteen times a second on another, counts interrupts, and carries out
the operations the page asks for. Every call into the board goes through
`_call`, one at a time, so an error the library raises is recorded with the
call that raised it, whichever thread made the call.
"""

import collections
import threading
import time

from .. import counters
from ..board import Board, poll_list, volts
from ..cli import _describe_status
from ..devices import list_devices
from ..errors import Vq9Error, bit_names

ADC_CHANNELS = 16
DAC_CHANNELS = 4
DIO_GROUPS = 3
DIO_MODES = 6
COUNTERS = 6
TRIM_CHANNELS = 12
# EEPROM bytes that start-up loads into trim channels 0 to 10; channel 11 is
# not loaded, so its value is unknown until the panel writes it.
TRIM_EEPROM_ADDRESSES = (0x40, 0x41, 0x42, 0x50, 0x51, 0x52, 0x53, 0x60, 0x61, 0x62, 0x63)
DAC_FULL_SCALE_CODE = 8191
DAC_FULL_SCALE_VOLTS = 10.0

SCAN_RATES_HZ = (10, 20, 50, 100, 200, 500, 1000)
STATE_PERIOD_S = 1 / 15
HISTORY_S = 10
RECENT_INTERRUPTS = 8
RECENT_ERRORS = 16
STOP_TIMEOUT_S = 10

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
}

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
                    "samples": [s[1:] for s in samples],
                },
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

    def _call(self, name, *args):
        """The board method's result, or _FAILED when it raised an error."""
        try:
            with self._lock:
                return getattr(self._board, name)(*args)
        except Vq9Error as error:
            self._record_error("%s(%s)" % (name, ", ".join(str(a) for a in args)), error)
            return _FAILED

    def _read(self, name, *args):
        """A query's result, or None when it raised an error."""
        value = self._call(name, *args)
        return None if value is _FAILED else value

    def _record_error(self, call, error):
        with self._changed:
            self._error_seq += 1
            self._errors.append({
                "seq": self._error_seq,
                "time": round(time.monotonic() - self._started, 3),
                "call": call,
                "word": "0x%08X" % error.word,
                "bits": bit_names(error.word),
                "message": str(error),
            })

    def _on_interrupt(self, board):
        # On the board's notification thread: take the status, clear the
        # flags that caused it so the next edge or overflow interrupts
        # again, and enable the next notification.
        status = self._call("interrupt_status")
        if status is _FAILED:
            return
        for group in range(DIO_GROUPS):
            if status[group]:
                self._call("dio_cap_reset", group, status[group])
        for channel in range(COUNTERS):
            if any(counters.channel_flags(status.counter, channel)):
                self._call("counter_cap_flags_reset", channel)
        self._call("interrupt_enable", True)
        with self._changed:
            self._interrupts += 1
            self._recent_interrupts.appendleft({
                "time": round(time.monotonic() - self._started, 3),
                "status": ["0x%04X" % w for w in status],
                "text": _describe_status(status),
            })

    # ---- the sampling threads ----

    def _scan_loop(self):
        period = None
        next_scan = time.monotonic()
        counted, count_start = 0, next_scan
        while not self._stop.is_set():
            with self._changed:
                request, self._scan_request = self._scan_request, None
            if request is not None:
                period = self._apply_scan(*request)
                next_scan = count_start = time.monotonic()
                counted = 0
            now = time.monotonic()
            if period and now >= next_scan:
                self._scan_once()
                counted += 1
                next_scan += period
                if next_scan < now:  # fallen behind: skip the scans missed
                    next_scan = now + period
            if now - count_start >= 1:
                self._measured_rate = counted / (now - count_start)
                counted, count_start = 0, now
            wait = next_scan - time.monotonic() if period else STATE_PERIOD_S
            self._stop.wait(max(0.0, wait))

    def _apply_scan(self, channels, rate_hz):
        if channels and self._call("reset_adc", poll_list(channels)) is _FAILED:
            channels = ()
        with self._changed:
            self._channels = channels
            self._rate_hz = rate_hz
            self._samples = collections.deque(maxlen=rate_hz * HISTORY_S)
        return 1.0 / rate_hz if channels else None

    def _scan_once(self):
        # The sample's time is the middle of the scan itself, not of the wait
        # for another thread's call.
        try:
            with self._lock:
                before = time.monotonic()
                codes = self._board.read_adc()
                after = time.monotonic()
        except Vq9Error as error:
            self._record_error("read_adc()", error)
            return
        t = round((before + after) / 2 - self._started, 5)
        with self._changed:
            self._sample_seq += 1
            self._samples.append((self._sample_seq, t) + tuple(round(volts(c), 5) for c in codes))

    def _state_loop(self):
        while not self._stop.is_set():
            started = time.monotonic()
            state = self._read_state()
            with self._changed:
                self._state = state
                self._changed.notify_all()
            self._stop.wait(max(0.0, STATE_PERIOD_S - (time.monotonic() - started)))

    def _read_state(self):
        r = self._read
        groups = range(DIO_GROUPS)
        cap_status = r("counter_cap_status")
        channels = []
        for channel in range(COUNTERS):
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
