"""One board of the C library as a Python object."""

import atexit
import ctypes
import math
import operator
import sys
import threading
from collections import namedtuple

from . import _library
from ._library import ErrorCallback, IsrFunction
from .errors import (
    STICKY_MASK,
    AlreadyOpenError,
    BoardClosedError,
    BoardNotFoundError,
    StartupError,
    Vq9Error,
    describe,
    error_for,
)
from .fifo import IrqFifoSet

ILLEGAL_PARAM = 0x00010000
MAX_POLL_ENTRIES = 16
END_OF_LIST = 0x80
# The board's layout: what every module of the package that walks its
# channels, groups or EEPROM takes from here.
HANDLES = 16
ADC_CHANNELS = 16
DAC_CHANNELS = 4
DAC_FULL_SCALE_CODE = 8191
DAC_FULL_SCALE_VOLTS = 10.0
DIO_GROUPS = 3
DIO_MODES = 6
TRIM_CHANNELS = 12
EEPROM_SIZE = 256
# EEPROM bytes that start-up loads into trim channels 0 to 10, in channel
# order: writing one changes the board's calibration from its next open on.
# Channel 11 is not loaded, so its value is unknown until it is written.
TRIM_EEPROM_ADDRESSES = (0x40, 0x41, 0x42, 0x50, 0x51, 0x52, 0x53, 0x60, 0x61, 0x62, 0x63)

# Captured at the last notification: DIO groups 0 to 2 (capture flags AND
# interrupt enables), then the counter flags AND enabled counter interrupts.
InterruptStatus = namedtuple("InterruptStatus", "dio0 dio1 dio2 counter")

_C_RANGES = {
    ctypes.c_uint8: (0, 0xFF, "unsigned 8-bit"),
    ctypes.c_uint16: (0, 0xFFFF, "unsigned 16-bit"),
    ctypes.c_int16: (-0x8000, 0x7FFF, "signed 16-bit"),
    ctypes.c_uint32: (0, 0xFFFFFFFF, "unsigned 32-bit"),
    ctypes.c_int32: (-0x80000000, 0x7FFFFFFF, "signed 32-bit"),
}

# Boards open (or opening) in this process by handle; they hold their
# callbacks. The lock guards this table only: no library call is made under
# it, as an open may wait for an interrupt function that opens a board.
_open_boards = {}
_open_lock = threading.Lock()
# Signalled when a board leaves _open_boards.
_board_left = threading.Condition(_open_lock)
# Interrupt thunks of boards closed from inside their own interrupt
# function, by handle: that call is still running in them, so ctypes must
# not free them until the library has ended the thread, which a later open
# of the handle from another thread waits for.
_retired_isrs = {}
# Set on a thread while it runs an error callback: calls made there do not
# read (and so do not take away) the error word that the raising call reads.
_in_error_callback = threading.local()


def check_int(name, value, lo, hi):
    """`value` as an int within lo..hi, else ValueError naming `name`."""
    try:
        number = operator.index(value)
    except TypeError:
        raise ValueError("%s %r is not an integer" % (name, value)) from None
    if not lo <= number <= hi:
        raise ValueError("%s %d is out of range (%d to %d)" % (name, number, lo, hi))
    return number


def check_float(name, value, lo=-math.inf, hi=math.inf, lo_open=False):
    """`value` as a finite float within lo..hi (above lo if lo_open), else
    ValueError naming `name`."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError("%s %r is not a number" % (name, value)) from None
    if not math.isfinite(number):
        raise ValueError("%s %s is not a finite number" % (name, value))
    if number < lo or number > hi or (lo_open and number == lo):
        raise ValueError("%s %g is out of range (%s%g to %g)"
                         % (name, number, "above " if lo_open else "", lo, hi))
    return number


def _fits(name, args, argtypes, names=None):
    for i, (value, ctype) in enumerate(zip(args, argtypes)):
        r = _C_RANGES.get(ctype)
        if r:
            what = "%s: %s" % (name, names[i] if names and i < len(names) else "argument %d" % (i + 1))
            try:
                check_int(what, value, r[0], r[1])
            except ValueError as e:
                raise ValueError("%s: it does not fit its %s argument" % (e, r[2])) from None


def _caller_argument_names(count):
    """The parameter names of the Board method that called _call, when it
    passes its own parameters in order, to name a value that does not fit."""
    code = sys._getframe(2).f_code
    names = code.co_varnames[1 : code.co_argcount]
    return names if len(names) == count else None


def _words(values, ctype):
    values = list(values)
    return (ctype * max(len(values), 1))(*values)


def _marked(poll_list):
    """The entries of a poll list, checked, the last one marked as last."""
    entries = list(poll_list)
    if not 0 < len(entries) <= MAX_POLL_ENTRIES:
        raise ValueError("a poll list has 1 to 16 entries, not %d" % len(entries))
    entries = [check_int("poll-list entry %d" % i, e, 0, 0xFF) for i, e in enumerate(entries)]
    entries[-1] |= END_OF_LIST
    return entries


def to_signed16(word):
    return word - 0x10000 if word & 0x8000 else word


class Board:
    """Board `handle` (0 to 15: entry n of the installed boards).

    Use it as a context manager (opens on enter, closes on exit) or call
    open() and close(). Every method after open() maps one export of the C
    library; after each, the board's error flag word is read and a Vq9Error
    subclass naming its bits is raised if it holds a new one
    (IllegalParamError, I2CError, Vq9TimeoutError, BoardFaultError). Pass
    raise_errors=False to poll with errors() instead.

    on_interrupt(board) is called on the board's own notification thread,
    one call at a time, after each notification (an interrupt of a source
    enabled with dio_int_enable_set or counter_int_source_set). The driver
    disables the board interrupt with each one, so it typically reads
    interrupt_status(), resets the capture flags it finds and calls
    interrupt_enable(True). It may call any method of any Board, close() of
    its own board included; it is not called after close() has begun, and
    close() from another thread waits until a call in progress returns, so
    it must not wait for a thread that is closing its board. An exception
    it raises goes to sys.unraisablehook.

    `priority` is the notification thread's priority hint; `library` a path
    of the C library to load instead of the default (see vq9drv.load).
    """

    def __init__(self, handle, on_interrupt=None, priority=0, library=None, raise_errors=True):
        self.handle = check_int("board handle", handle, 0, HANDLES - 1)
        self._priority = check_int("priority", priority, -0x80000000, 0x7FFFFFFF)
        self.raise_errors = raise_errors
        self._on_interrupt = on_interrupt
        self._lib = _library.library(library)
        self._open = False
        self._closing = False
        self._isr_thread = None
        # Both thunks live as long as this object: the library may call them
        # from the moment it is given them, and a call may still be running
        # in one after the board was told to forget it.
        self._isr = IsrFunction(self._run_isr) if on_interrupt else None
        self._error_thunk = ErrorCallback(self._run_error_callback)
        self._error_function = None
        self._error_thunk_given = False
        self._sticky_seen = 0
        self._unreported = 0
        # A scan is its poll list and its results together: the lock keeps
        # another thread's list from being loaded between the two.
        self._scan_lock = threading.RLock()
        # An acquisition (vq9drv.acquire) owns the poll list and the scans
        # while it paces them: other scans are refused meanwhile rather than
        # loading another list under it.
        self._pacing = False
        self._scan_depth = threading.local()
        self._adc_entries = None
        self._adc_list = None
        self._started_entries = threading.local()
        self._fifo_sets = {}

    # ---- open and close ----

    def open(self):
        """Opens the board. Raises BoardNotFoundError when no board opens at
        the handle, StartupError (the board closed again) when it opened
        with error bits."""
        if self._open:
            return self
        lib = self._lib
        with _open_lock:
            while self._must_await_close():
                _board_left.wait()
            if self.handle in _open_boards and _open_boards[self.handle]._open_state():
                raise AlreadyOpenError(
                    "board %d is already open in this process" % self.handle, 0, self.handle
                )
            self._closing = False
            _open_boards[self.handle] = self  # taken while it opens
        try:
            lib.VQ9_OpenBoard(self.handle, 0, self._isr or IsrFunction(), self._priority)
            word = lib.VQ9_GetErrors(self.handle)
            # A handle without a board answers ErrIllegalParam every time; an
            # open board hands a transient bit out only once.
            if word == ILLEGAL_PARAM and lib.VQ9_GetErrors(self.handle) == ILLEGAL_PARAM:
                raise BoardNotFoundError(self._not_found_message(), word, self.handle)
            if word and self.raise_errors:
                lib.VQ9_CloseBoard(self.handle)
                raise StartupError(
                    "board %d opened with %s; closed it again" % (self.handle, describe(word)),
                    word,
                    self.handle,
                )
        except BaseException:
            with _open_lock:
                _open_boards.pop(self.handle, None)
            raise
        if threading.get_ident() not in _retired_isrs.get(self.handle, {}):
            # This open waited for the closed board's thread to end.
            _retired_isrs.pop(self.handle, None)
        self._sticky_seen = word & STICKY_MASK
        self._unreported = word & ~STICKY_MASK
        self._adc_entries = self._adc_list = None
        self._open = True
        if self._error_thunk_given:
            lib.VQ9_SetErrCallback(self.handle, self._error_thunk)
        return self

    def _open_state(self):
        """False once close() has begun."""
        return self._open or not self._closing

    def _must_await_close(self):
        # A board of the handle that is closing leaves the handle once the
        # library has closed it; its own interrupt function cannot wait for
        # that (the close waits for it), and the library lets it open anew.
        other = _open_boards.get(self.handle)
        return (other is not None and not other._open_state()
                and threading.get_ident() != other._isr_thread)

    def _not_found_message(self):
        from .devices import list_devices

        msg = "no board at handle %d" % self.handle
        found = list_devices()
        if found is None:
            return msg + ": none there, or another process holds it"
        where, names = found
        if self.handle >= len(names):
            return msg + ": no such board (%s lists %d)" % (where, len(names))
        return msg + " opened (%s, listed in %s): another process may hold it" % (
            names[self.handle], where)

    def close(self):
        """Closes the board: FIFO sets end, the notification thread ends
        (from the interrupt function itself it ends when the function
        returns), the callbacks are released. Nothing if not open."""
        if not self._open:
            return
        lib = self._lib
        # No error callback runs once this returns: the library calls it
        # under the lock that setting it takes.
        lib.VQ9_SetErrCallback(self.handle, ErrorCallback())
        if self._isr is not None and threading.get_ident() == self._isr_thread:
            _retired_isrs.setdefault(self.handle, {})[self._isr_thread] = self._isr
        self._fifo_sets.clear()
        self._closing = True
        self._open = False
        # The handle stays taken in _open_boards until the board is closed.
        try:
            lib.VQ9_CloseBoard(self.handle)
        finally:
            with _open_lock:
                if _open_boards.get(self.handle) is self:
                    del _open_boards[self.handle]
                self._closing = False
                _board_left.notify_all()

    @property
    def is_open(self):
        return self._open

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return "Board(%d, %s)" % (self.handle, "open" if self._open else "closed")

    # ---- calls and errors ----

    def _require_open(self):
        if not self._open:
            raise BoardClosedError("board %d is not open" % self.handle, 0, self.handle)

    def _call(self, name, *args):
        self._require_open()
        fn = getattr(self._lib, name)
        _fits(name, args, fn.argtypes[1:], _caller_argument_names(len(args)))
        result = fn(self.handle, *args)
        # A call that met a close begun meanwhile (from the interrupt
        # function, say) found no board: nothing to report then.
        if self._open and self.raise_errors and not getattr(_in_error_callback, "active", False):
            self.check(name)
        return result

    def check(self, during="check"):
        """Reads the error word and raises for a transient bit or a lasting
        bit that was not set before."""
        word = self._lib.VQ9_GetErrors(self.handle) | self._unreported
        self._unreported = 0
        sticky = word & STICKY_MASK
        new_sticky = sticky & ~self._sticky_seen
        self._sticky_seen = sticky
        if word & ~STICKY_MASK or new_sticky:
            raise error_for(word, self.handle, during, new_sticky)

    def errors(self):
        """The error flag word (VQ9_GetErrors): lasting bits 0 to 15, and
        bits 16 to 31 raised since the last read, which this clears. With
        raise_errors on, those were already raised as exceptions."""
        if not self._open:
            return self._lib.VQ9_GetErrors(self.handle)
        word = self._lib.VQ9_GetErrors(self.handle) | self._unreported
        # Read in an error callback, the new bits stay for the call that
        # raised them to report.
        in_callback = getattr(_in_error_callback, "active", False)
        self._unreported = word & ~STICKY_MASK if in_callback else 0
        return word

    def set_error_callback(self, callback):
        """callback(word) is called with the whole error word each time an
        error bit is raised, on the thread that raised it, while the board's
        register lock is held: it may call methods of this board (they do
        not raise there) but must not wait for another thread that uses the
        board. Errors of a scan (scan(), reset_adc(), read_adc()) reach it
        when the scan is over. None restores the default, which does
        nothing. Any thread may set it at any time."""
        self._require_open()
        self._error_function = callback
        if callback is not None and not self._error_thunk_given:
            # One thunk for the board's life: setting another function only
            # changes what it calls, so no thunk is freed under a caller.
            self._error_thunk_given = True
            self._lib.VQ9_SetErrCallback(self.handle, self._error_thunk)

    def _run_error_callback(self, word):
        callback = self._error_function
        if callback is None:
            return
        pending = getattr(self._scan_depth, "pending", None)
        if pending is not None:
            pending.append(word)
            return
        _in_error_callback.active = True
        try:
            callback(word)
        finally:
            _in_error_callback.active = False

    def _scan_begin(self):
        self._scan_lock.acquire()
        if self._pacing:
            self._scan_lock.release()
            raise Vq9Error(
                "board %d: an acquisition paces its scans; stop it first" % self.handle,
                0,
                self.handle,
            )
        depth = getattr(self._scan_depth, "depth", 0)
        if depth == 0:
            self._scan_depth.pending = []
        self._scan_depth.depth = depth + 1

    def _scan_end(self):
        depth = self._scan_depth.depth - 1
        self._scan_depth.depth = depth
        pending = None
        if depth == 0:
            pending, self._scan_depth.pending = self._scan_depth.pending, None
        self._scan_lock.release()
        # The callback runs with no lock of the package held.
        for word in pending or ():
            self._run_error_callback(word)

    def _run_isr(self):
        self._isr_thread = threading.get_ident()
        try:
            self._on_interrupt(self)
        except BoardClosedError:
            # A close on another thread ends the board while the function
            # runs; its calls then find no board, as a C interrupt
            # function's do, and that is no fault of the function.
            if self._open:
                raise

    # ---- board, status and register access ----

    def address(self):
        """The board's bus address as the driver reports it; 0 if unknown."""
        return self._call("VQ9_GetAddress")

    def reg_read(self, offset):
        """Low 16 bits of the bridge register at byte offset `offset`."""
        return self._call("VQ9_RegRead", offset)

    def reg_write(self, offset, value):
        """Writes `value` (0 to 0xFFFF), zero-extended, to the bridge register at
        byte offset `offset` (0 to 0x1FF). No check of what the register does:
        for tests and diagnostics."""
        self._call("VQ9_RegWrite", offset, value)

    # ---- interrupts, EEPROM, analog input and output ----

    def interrupt_enable(self, enable=True):
        """Enables the board interrupt, or disables it and drops a pending one."""
        self._call("VQ9_InterruptEnable", int(enable))

    def interrupt_status(self):
        """The InterruptStatus captured at the last notification."""
        status = (ctypes.c_uint16 * 4)()
        self._call("VQ9_InterruptStatus", status)
        return InterruptStatus(*status)

    def i2c_read(self, address):
        """One EEPROM byte."""
        return self._call("VQ9_I2CRead", address)

    def i2c_write(self, address, value):
        """Writes one EEPROM byte and waits until the EEPROM stored it."""
        self._call("VQ9_I2CWrite", address, value)

    def reset_adc(self, poll_list):
        """Loads the scan of a poll list: one byte per entry, bits 0-3 the
        channel, bit 4 the mode, bits 5-6 passed to the board; at most 16
        entries. The last entry is marked as such (bit 7); an entry with bit
        7 set ends the list early. See poll_list() for channel numbers.
        Threads that scan different lists use scan() instead."""
        entries = _marked(poll_list)
        count = next(i + 1 for i, e in enumerate(entries) if e & END_OF_LIST)
        self._scan_begin()
        try:
            self._call("VQ9_ResetADC", _words(entries, ctypes.c_uint8))
            self._adc_entries, self._adc_list = count, entries
        except BaseException:
            self._adc_entries = self._adc_list = None
            raise
        finally:
            self._scan_end()

    def scan(self, poll_list):
        """Loads `poll_list` (as reset_adc) unless it is loaded already and
        runs one scan of it, as one operation: another thread's scan of
        another list comes before or after, never between. One signed code
        per entry, as read_adc()."""
        entries = _marked(poll_list)
        self._scan_begin()
        try:
            if entries != self._adc_list:
                self.reset_adc(entries)
            return self._adc_results("VQ9_ReadADC", self._adc_entries)
        finally:
            self._scan_end()

    def _adc_results(self, name, count):
        self._require_open()
        if count is None:
            raise Vq9Error(
                "board %d: %s: no poll list; call reset_adc() first" % (self.handle, name),
                0,
                self.handle,
            )
        results = (ctypes.c_uint16 * MAX_POLL_ENTRIES)()
        self._call(name, results)
        return [to_signed16(w) for w in results[:count]]

    def read_adc(self):
        """Runs one scan: one signed code per poll-list entry (-32768 to
        32767 for -10 V to +10 V; see volts())."""
        self._scan_begin()
        try:
            return self._adc_results("VQ9_ReadADC", self._adc_entries)
        finally:
            self._scan_end()

    def start_adc(self):
        """Starts a scan; the same thread then calls wait_done_adc()."""
        self._started_entries.count = self._adc_entries
        self._call("VQ9_StartADC")

    def wait_done_adc(self):
        """The results of the scan start_adc() started, as read_adc()."""
        return self._adc_results("VQ9_WaitDoneADC", getattr(self._started_entries, "count", None))

    def write_dac(self, channel, value):
        """DAC channel 0 to 3 to a signed magnitude, abs(value) up to 8191
        (10 V; see dac_code()); the library limits larger ones."""
        self._call("VQ9_WriteDAC", channel, value)

    def write_trim_dac(self, channel, value):
        """Trim DAC channel 0 to 11."""
        self._call("VQ9_WriteTrimDAC", channel, value)

    # ---- battery backup, charging and watchdog ----

    def backup_enable_get(self):
        """0x0008 when battery backup is on, else 0."""
        return self._call("VQ9_BackupEnableGet")

    def backup_enable_set(self, enable):
        """Switches battery backup on (true) or off."""
        self._call("VQ9_BackupEnableSet", int(enable))

    def charge_enable_get(self):
        """0x4000 when charging is on, else 0."""
        return self._call("VQ9_ChargeEnableGet")

    def charge_enable_set(self, enable):
        """Switches battery charging on (true) or off."""
        self._call("VQ9_ChargeEnableSet", int(enable))

    def watchdog_timeout(self):
        """0x4000 when the watchdog timed out, else 0."""
        return self._call("VQ9_WatchdogTimeout")

    def watchdog_enable_get(self):
        """0x0004 when the watchdog is enabled, else 0."""
        return self._call("VQ9_WatchdogEnableGet")

    def watchdog_enable_set(self, enable):
        """Starts (true) or stops the watchdog; it times out unless
        watchdog_reset() comes within its period."""
        self._call("VQ9_WatchdogEnableSet", int(enable))

    def watchdog_period_get(self):
        """Period code 0 to 3 (100 ms, 1 s, 10 s, 60 s)."""
        return self._call("VQ9_WatchdogPeriodGet")

    def watchdog_period_set(self, period):
        """Watchdog period code 0 to 3 (100 ms, 1 s, 10 s, 60 s); another code
        raises IllegalParamError."""
        self._call("VQ9_WatchdogPeriodSet", period)

    def watchdog_reset(self):
        """Restarts the watchdog's period."""
        self._call("VQ9_WatchdogReset")

    # ---- digital I/O: group 0 to 2, bit b of a word is channel 16*group+b ----

    def dio_read_bank(self, group):
        """The input word of group 0 to 2, read from the lines."""
        return self._call("VQ9_DIOReadBank", group)

    def dio_write_bank_get(self, group):
        """The output word last written to group 0 to 2 by this board object
        (the library's copy; the lines are not read)."""
        return self._call("VQ9_DIOWriteBankGet", group)

    def dio_write_bank_set(self, group, value):
        """Drives the outputs of group 0 to 2 to `value` (0 to 0xFFFF)."""
        self._call("VQ9_DIOWriteBankSet", group, value)

    def dio_edge_get(self, group):
        """The capture edge of each channel of group 0 to 2: 0 rising, 1 falling."""
        return self._call("VQ9_DIOEdgeGet", group)

    def dio_edge_set(self, group, value):
        """Edge per channel: 0 rising, 1 falling."""
        self._call("VQ9_DIOEdgeSet", group, value)

    def dio_cap_enable_get(self, group):
        """The channels of group 0 to 2 whose edges are captured."""
        return self._call("VQ9_DIOCapEnableGet", group)

    def dio_cap_enable_set(self, group, mask, enable):
        """Enables or disables capture on the channels in mask."""
        self._call("VQ9_DIOCapEnableSet", group, mask, int(enable))

    def dio_cap_reset(self, group, mask):
        """Clears the capture flags of the channels in mask."""
        self._call("VQ9_DIOCapReset", group, mask)

    def dio_cap_status(self, group):
        """The capture flags of group 0 to 2: a bit is set where the channel's
        edge came since its flag was last reset."""
        return self._call("VQ9_DIOCapStatus", group)

    def dio_int_enable_get(self, group):
        """The channels of group 0 to 2 whose captures raise the board
        interrupt."""
        return self._call("VQ9_DIOIntEnableGet", group)

    def dio_int_enable_set(self, group, value):
        """The group's interrupt enables, also the driver's notification."""
        self._call("VQ9_DIOIntEnableSet", group, value)

    def dio_mode_get(self, mode):
        """Mode bit 0 to 5: the bit in place, 1 << (mode + 4), or 0."""
        return self._call("VQ9_DIOModeGet", mode)

    def dio_mode_set(self, mode, state):
        """Sets mode bit 0 to 5 of the control word on (true) or off."""
        self._call("VQ9_DIOModeSet", mode, int(state))

    def do_set_active(self, channel):
        """Drives output channel 0 to 47 high."""
        self._call("VQ9_DO_SetActive", channel)

    def do_set_inactive(self, channel):
        """Drives output channel 0 to 47 low."""
        self._call("VQ9_DO_SetInActive", channel)

    # ---- counters: channel 0 to 5 ----

    def counter_mode_set(self, channel, setup):
        """Programs a channel from a setup word (see vq9drv.counters)."""
        self._call("VQ9_CounterModeSet", channel, setup)

    def counter_mode_get(self, channel):
        """The setup word of counter channel 0 to 5, read back from the board
        (see vq9drv.counters.decode_setup)."""
        return self._call("VQ9_CounterModeGet", channel)

    def counter_enable_set(self, channel, enable):
        """Lets counter channel 0 to 5 count (true), or stops it."""
        self._call("VQ9_CounterEnableSet", channel, int(enable))

    def counter_preload(self, channel, value):
        """Preload register of counter channel 0 to 5 (0 to 2**32 - 1), loaded
        into the count at the channel's load trigger."""
        self._call("VQ9_CounterPreload", channel, value)

    def counter_load_trig_set(self, channel, code):
        """When the preload is loaded into channel 0 to 5's count (code 0 to
        3: the load-trigger field of the setup word)."""
        self._call("VQ9_CounterLoadTrigSet", channel, code)

    def counter_latch_source_set(self, channel, code):
        """What latches the count of channel 0 to 5 (code 0 to 3); the pair's
        two channels share it."""
        self._call("VQ9_CounterLatchSourceSet", channel, code)

    def counter_read_latch(self, channel):
        """The latched count of counter channel 0 to 5 (0 to 2**32 - 1)."""
        return self._call("VQ9_CounterReadLatch", channel)

    def counter_cap_status(self):
        """Capture flags of all channels (bits 4 to 15)."""
        return self._call("VQ9_CounterCapStatus")

    def counter_cap_flags_reset(self, channel):
        """Clears the overflow and index flags of counter channel 0 to 5."""
        self._call("VQ9_CounterCapFlagsReset", channel)

    def counter_soft_index(self, channel):
        """Gives counter channel 0 to 5 an index pulse from the host (it loads
        the preload where the load trigger is the index)."""
        self._call("VQ9_CounterSoftIndex", channel)

    def counter_int_source_set(self, channel, code):
        """Interrupt source code 0 to 3 (bit 0 overflow, bit 1 index), also
        the driver's notification for the channel's two flags."""
        self._call("VQ9_CounterIntSourceSet", channel, code)

    # ---- interrupt FIFO buffers ----

    def open_irq_fifo_buffers(self, source, words=(), buffers=16):
        """An IrqFifoSet capturing source `source` (0 to 39 digital channel,
        40 to 51 counter flags) into `buffers` FIFO buffers, each entry
        holding the controller registers named by `words`. If this board has
        a set open at the source, that set is returned unchanged."""
        if source in self._fifo_sets:
            return self._fifo_sets[source]
        check_int("open_irq_fifo_buffers: source", source, 0, 51)
        words = [check_int("open_irq_fifo_buffers: word", w, 0, 0xFFFFFFFF) for w in words]
        check_int("open_irq_fifo_buffers: buffers", buffers, 0, 0x7FFFFFFF)
        count = ctypes.c_int32(buffers)
        self._call(
            "OpenIrqFifoBuffers",
            source,
            _words(words, ctypes.c_uint32),
            len(words),
            ctypes.byref(count),
        )
        if count.value < 0:
            raise MemoryError("board %d: no memory for the FIFO set of source %d" % (self.handle, source))
        fifo = IrqFifoSet(self, source, len(words), count.value)
        self._fifo_sets[source] = fifo
        return fifo

    def close_irq_fifo_buffers(self, source):
        """Closes the set of `source`: entries not fetched are discarded."""
        self._fifo_sets.pop(source, None)
        self._call("CloseIrqFifoBuffers", source)

    def fetch_irq_fifo_buffers(self, source, size):
        """Moves captured entries of `source`, oldest first, as many whole
        ones as `size` bytes hold; returns their bytes."""
        size = check_int("fetch_irq_fifo_buffers: size", size, 0, 0xFFFFFFFF)
        dest = ctypes.create_string_buffer(max(size, 1))
        n = self._call("FetchIrqFifoBuffers", source, dest, size)
        return dest.raw[:n]

    # ---- measurements: vq9drv.acquire and vq9drv.events ----

    def acquire(self, channels, rate, samples, on_overrun="raise"):
        """`samples` scans of analog inputs `channels` (1 to 16 of 0 to 15,
        in the order given) at `rate` scans per second (None: back to back),
        paced on a thread of their own: an Acquisition with the volts, the
        times in seconds and a PacingReport (see vq9drv.acquire). Sets the
        board's poll list to `channels`. Raises OverrunError when a deadline
        was missed (unless on_overrun="report"), ValueError for arguments
        out of range, and the board's errors (Vq9Error). Any thread may call
        it; no other scan of the board should run meanwhile."""
        from .acquire import acquire

        return acquire(self, channels, rate, samples, on_overrun)

    def stream(self, channels, rate, block, buffer=None, on_overrun="raise"):
        """A Stream: blocks of `block` scans of `channels` at `rate` scans
        per second until stopped, through a ring of `buffer` scans (see
        vq9drv.acquire). Use it in a with block."""
        from .acquire import Stream

        return Stream(self, channels, rate, block, buffer, on_overrun)

    def events(self, dio=(), counter_overflow=(), counter_index=(), words=(), falling=False,
               buffers=None):
        """An EventReader of digital edges and counter flags with board time
        (see vq9drv.events). Use it in a with block."""
        from .events import EventReader

        return EventReader(self, dio, counter_overflow, counter_index, words, falling, buffers)


def poll_list(channels, mode=0):
    """Poll-list entries for ADC channels 0 to 15; another channel raises
    ValueError rather than becoming the channel of its low four bits."""
    entries = []
    for c in channels:
        entries.append(check_int("ADC channel", c, 0, ADC_CHANNELS - 1) | (0x10 if mode else 0))
    return entries


def volts(code):
    """An ADC code in volts (-10 V to +10 V)."""
    return check_int("ADC code", code, -0x8000, 0x7FFF) * 10.0 / 32768


def dac_code(v):
    """The write_dac() value for `v` volts, -10 to 10; beyond, or not
    finite, raises ValueError."""
    v = check_float("DAC volts", v, -DAC_FULL_SCALE_VOLTS, DAC_FULL_SCALE_VOLTS)
    return round(v * DAC_FULL_SCALE_CODE / DAC_FULL_SCALE_VOLTS)


@atexit.register
def _close_all():
    # Closed here, notification threads end while the interpreter still runs.
    for board in list(_open_boards.values()):
        board.close()
