"""The Tango device class Vq9Board: one device per board.

A device serves the board of its handle (device property `Handle`, else
the last member of the device's name: vq9/rig1/3 is handle 3). The board is
opened once per process and stays open until the server ends: the Tango
`Init` command re-reads the device's settings but does not close and open
the board again, which would reset its outputs.

Analog values are in volts and frequencies in hertz. Change events are
pushed from the board's interrupt function, never from polling: a counter
channel's interrupt pushes its `CounterN` and every `CounterFrequencyN`, a
digital capture pushes its group's `DigitalInputN`, and every notification
`InterruptCount`. Other attributes can be polled by Tango as usual.
"""

import functools
import math
import threading
import time

import tango
from tango import AttrWriteType, DevState
from tango.server import Device, attribute, command, device_property

from .. import (
    Board,
    BoardClosedError,
    Vq9Error,
    bit_names,
    counters,
    dac_code,
    describe,
    interrupts,
    poll_list,
    volts,
)
from ..board import (
    ADC_CHANNELS,
    DAC_CHANNELS,
    DAC_FULL_SCALE_CODE,
    DAC_FULL_SCALE_VOLTS,
    DIO_GROUPS,
    EEPROM_SIZE,
)

# Watchdog period codes 0 to 3, in seconds.
WATCHDOG_PERIODS_S = (0.1, 1.0, 10.0, 60.0)
LASTING_BITS = 0x0000FFFF
# Counter samples closer together than this give no new frequency: two
# interrupts of one gate a few microseconds apart would give noise.
MIN_FREQUENCY_GATE_S = 0.05

# The C library the boards are opened with (None: the package's default).
library = None


def _raise_for(error):
    """Raises `error` as the DevFailed a Tango client sees: its reason is
    the names of the error bits it carries (ErrI2C, ErrTimeout, ...), else
    the kind of failure."""
    if isinstance(error, Vq9Error):
        transient = error.word & ~LASTING_BITS
        names = bit_names(transient or error.word)
        if isinstance(error, BoardClosedError):
            reason = "Vq9_BoardNotOpen"
        else:
            reason = "|".join(names) or "Vq9_" + type(error).__name__
    else:
        reason = "Vq9_OutOfRange"
    tango.Except.throw_exception(reason, str(error), "Vq9Board")


def _board_call(method):
    """Runs a read, write or command, turning the board's errors into a
    DevFailed and remembering them for LastError."""

    @functools.wraps(method)
    def run(self, *args):
        try:
            return method(self, *args)
        except (Vq9Error, ValueError) as error:
            if isinstance(error, Vq9Error) and self._held is not None:
                self._held.note_error(error)
            _raise_for(error)

    return run


class HeldBoard:
    """A board open for the server's lifetime, and what the server keeps of
    it: the DAC values written (the board reads none back), the scan list,
    the interrupt count and the counters' frequencies. One lock serialises
    every use of the board, the interrupt function's included."""

    def __init__(self, handle):
        self.handle = handle
        self.lock = threading.RLock()
        self.device = None
        self.dac_volts = [0.0] * DAC_CHANNELS  # start-up sets the DACs to 0
        self.scan_channels = list(range(ADC_CHANNELS))
        self.interrupts = 0
        self.frequencies = [math.nan] * counters.CHANNELS
        self._samples = None  # (monotonic time, [latch per channel]) at the last counter interrupt
        self.last_error = ""
        self.board = Board(handle, on_interrupt=self._interrupt, library=library).open()
        try:
            self.board.interrupt_enable(True)
        except Vq9Error:
            self.board.close()
            raise

    def note_error(self, error):
        self.last_error = str(error)
        device = self.device
        if device is not None:
            device.push_events([("LastError", self.last_error)])

    # ---- the interrupt function, on the board's notification thread ----

    def _interrupt(self, board):
        events = []
        try:
            with self.lock:
                status = board.interrupt_status()
                groups, flagged = interrupts.reset_flags(
                    status, lambda name, *args: getattr(board, name)(*args))
                events.extend(("DigitalInput%d" % group, board.dio_read_bank(group))
                              for group, _ in groups)
                if flagged:
                    events.extend(self._sample_counters(board, flagged))
                self.interrupts += 1
                events.append(("InterruptCount", self.interrupts))
        except BoardClosedError:
            return  # the server is ending
        except Vq9Error as error:
            self.note_error(error)
        finally:
            # The driver disables the board interrupt with each notification.
            try:
                if board.is_open:
                    board.interrupt_enable(True)
            except BoardClosedError:
                pass
            except Vq9Error as error:
                self.note_error(error)
        device = self.device
        if device is not None:
            device.push_events(events)

    def _sample_counters(self, board, flagged):
        """Reads every channel's latch: the flagged channels' values are
        events, and the counts since the last sample give each channel's
        frequency."""
        before = time.monotonic()
        latches = [board.counter_read_latch(ch) for ch in range(counters.CHANNELS)]
        now = (before + time.monotonic()) / 2
        events = [("Counter%d" % ch, latches[ch]) for ch in flagged]
        if self._samples is not None:
            then, previous = self._samples
            if now - then < MIN_FREQUENCY_GATE_S:
                return events
            for ch in range(counters.CHANNELS):
                # Up or down, across the 32-bit wrap: the shorter way round.
                delta = (latches[ch] - previous[ch]) & 0xFFFFFFFF
                delta = min(delta, 0x100000000 - delta)
                self.frequencies[ch] = delta / (now - then)
                events.append(("CounterFrequency%d" % ch, self.frequencies[ch]))
        self._samples = (now, latches)
        return events


# Boards held by this process, by handle.
_held = {}
_held_lock = threading.Lock()


def held_board(handle):
    """The held board of `handle`, opened on first use."""
    with _held_lock:
        held = _held.get(handle)
        if held is None or not held.board.is_open:
            held = _held[handle] = HeldBoard(handle)
        return held


def close_boards():
    """Closes the held boards: the server has ended."""
    with _held_lock:
        held = list(_held.values())
        _held.clear()
    for h in held:
        h.device = None
        h.board.close()


def _handle_of(name):
    member = name.rsplit("/", 1)[-1]
    if not member.isdigit():
        raise ValueError(
            "device %s: set its Handle property, or end its name in the board handle" % name)
    return int(member)


# ---- attributes made per channel ----


def _reader(method, *args):
    """A read function of one channel's attribute: Tango's wrapper passes
    only the device to a function of one argument."""

    def read(self):
        return getattr(self, method)(*args)

    return read


def _read_write(fget, fset, **kwargs):
    return attribute(fget=fget, access=AttrWriteType.READ_WRITE, **kwargs).setter(fset)


def _per_channel():
    attrs = {}
    for ch in range(ADC_CHANNELS):
        attrs["AnalogInput%d" % ch] = attribute(
            dtype=float, unit="V", format="%.4f", doc="analog input %d, one scan of its own" % ch,
            fget=_reader("_read_input", ch))
    for ch in range(DAC_CHANNELS):
        attrs["AnalogOutput%d" % ch] = _read_write(
            dtype=float, unit="V", format="%.4f",
            min_value=-DAC_FULL_SCALE_VOLTS, max_value=DAC_FULL_SCALE_VOLTS,
            doc="DAC %d: the last value written, as the DAC's code gives it" % ch,
            fget=_reader("_read_dac", ch),
            fset=lambda self, v, ch=ch: self._write_dac(ch, v))
    for g in range(DIO_GROUPS):
        attrs["DigitalInput%d" % g] = attribute(
            dtype=tango.DevUShort, format="0x%04X",
            doc="input word of group %d: bit b is channel %d+b" % (g, 16 * g),
            fget=_reader("_call", "dio_read_bank", g))
        attrs["DigitalOutput%d" % g] = _read_write(
            dtype=tango.DevUShort, format="0x%04X",
            doc="output word of group %d" % g,
            fget=_reader("_call", "dio_write_bank_get", g),
            fset=lambda self, v, g=g: self._call("dio_write_bank_set", g, v))
        attrs["DigitalEdge%d" % g] = _read_write(
            dtype=tango.DevUShort, format="0x%04X",
            doc="capture edge per channel of group %d: 1 falling, 0 rising" % g,
            fget=_reader("_call", "dio_edge_get", g),
            fset=lambda self, v, g=g: self._call("dio_edge_set", g, v))
        attrs["DigitalWatch%d" % g] = _read_write(
            dtype=tango.DevUShort, format="0x%04X",
            doc="channels of group %d whose captured edges interrupt and push "
                "DigitalInput%d (channels 0 to 39 capture)" % (g, g),
            fget=_reader("_call", "dio_int_enable_get", g),
            fset=lambda self, v, g=g: self._watch_digital(g, v))
    for ch in range(counters.CHANNELS):
        attrs["Counter%d" % ch] = attribute(
            dtype=tango.DevULong,
            doc="counter %d's latch (the running count while its latch source is 0)" % ch,
            fget=_reader("_call", "counter_read_latch", ch))
        attrs["CounterSetup%d" % ch] = _read_write(
            dtype=tango.DevUShort, format="0x%04X",
            doc="counter %d's setup word (0x0001 counts its clock input up)" % ch,
            fget=_reader("_call", "counter_mode_get", ch),
            fset=lambda self, v, ch=ch: self._call("counter_mode_set", ch, v))
        attrs["CounterFrequency%d" % ch] = attribute(
            dtype=float, unit="Hz", format="%.3f",
            doc="counter %d's counts per second between the last two counter "
                "interrupts (CounterTimer makes a gate); invalid before" % ch,
            fget=_reader("_read_frequency", ch))
    return attrs


# Attributes whose change events the interrupt function pushes.
PUSHED = (["DigitalInput%d" % g for g in range(DIO_GROUPS)]
          + ["Counter%d" % ch for ch in range(counters.CHANNELS)]
          + ["CounterFrequency%d" % ch for ch in range(counters.CHANNELS)]
          + ["InterruptCount", "LastError"])


class Vq9Board(Device):
    """A Vortalis Q9 board: analog inputs and outputs in volts, digital
    groups, counters with their frequencies, watchdog, battery and the
    error word."""

    Handle = device_property(dtype=int, default_value=-1,
                             doc="board handle 0 to 15 (default: the device name's last member)")

    vars().update(_per_channel())

    # ---- life cycle ----

    def init_device(self):
        Device.init_device(self)
        self._held = None
        self._open_error = None
        for name in PUSHED:
            self.set_change_event(name, True, False)
        try:
            handle = self.Handle if self.Handle >= 0 else _handle_of(self.get_name())
            self._held = held_board(handle)
        except (Vq9Error, ValueError) as error:
            self._open_error = str(error)
            self.error_stream(self._open_error)
            return
        self._held.device = self

    def delete_device(self):
        # The board stays open: Init must not reset it.
        if self._held is not None and self._held.device is self:
            self._held.device = None

    def dev_state(self):
        if self._held is None:
            return DevState.FAULT
        try:
            with self._held.lock:
                word = self._held.board.errors()
        except Vq9Error:
            return DevState.FAULT
        return DevState.FAULT if word & LASTING_BITS else DevState.ON

    def dev_status(self):
        if self._held is None:
            return "board did not open: %s" % self._open_error
        state = self.dev_state()
        if state == DevState.ON:
            return "board %d open" % self._held.handle
        return "board %d open with %s" % (self._held.handle, describe(self._held.board.errors()))

    def push_events(self, events):
        """Pushes (attribute, value) change events, from any thread: under
        the device's monitor, as a client request sets attribute values
        under it too."""
        if not events:
            return
        try:
            with tango.AutoTangoMonitor(self):
                for name, value in events:
                    self.push_change_event(name, value)
        except tango.DevFailed as error:
            # The device is going (the monitor was not had in time).
            self.warn_stream("change events not pushed: %s" % error.args[0].desc)

    # ---- helpers ----

    def _board(self):
        if self._held is None:
            raise BoardClosedError("board did not open: %s" % self._open_error)
        return self._held.board

    @_board_call
    def _call(self, name, *args):
        board = self._board()
        with self._held.lock:
            return getattr(board, name)(*args)

    @_board_call
    def _read_inputs(self, channels):
        board = self._board()
        with self._held.lock:
            board.reset_adc(poll_list(channels))
            return [volts(code) for code in board.read_adc()]

    def _read_input(self, channel):
        return self._read_inputs([channel])[0]

    @_board_call
    def _read_dac(self, channel):
        self._board()
        return self._held.dac_volts[channel]

    @_board_call
    def _write_dac(self, channel, value):
        code = dac_code(value)
        board = self._board()
        with self._held.lock:
            board.write_dac(channel, code)
            self._held.dac_volts[channel] = code * DAC_FULL_SCALE_VOLTS / DAC_FULL_SCALE_CODE

    @_board_call
    def _watch_digital(self, group, mask):
        board = self._board()
        with self._held.lock:
            old = board.dio_int_enable_get(group)
            board.dio_cap_enable_set(group, old & ~mask, False)
            board.dio_cap_reset(group, mask)
            board.dio_cap_enable_set(group, mask, True)
            board.dio_int_enable_set(group, mask)

    @_board_call
    def _read_frequency(self, channel):
        self._board()
        value = self._held.frequencies[channel]
        if math.isnan(value):
            return value, time.time(), tango.AttrQuality.ATTR_INVALID
        return value

    # ---- attributes of the whole board ----

    @attribute(dtype=(float,), max_dim_x=ADC_CHANNELS, unit="V", format="%.4f",
               doc="one scan of the ScanChannels, in their order")
    def AnalogInputs(self):
        return self._read_inputs(self._held.scan_channels if self._held else [0])

    @attribute(dtype=(tango.DevUShort,), max_dim_x=ADC_CHANNELS,
               doc="the analog inputs AnalogInputs scans (SetScanChannels)")
    def ScanChannels(self):
        return self._held.scan_channels if self._held else []

    @attribute(dtype=tango.DevLong64, doc="notifications the board has given since the server started")
    @_board_call
    def InterruptCount(self):
        self._board()
        return self._held.interrupts

    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE)
    def WatchdogEnabled(self):
        return bool(self._call("watchdog_enable_get"))

    @WatchdogEnabled.write
    def WatchdogEnabled(self, value):
        self._call("watchdog_enable_set", value)

    @attribute(dtype=float, unit="s", access=AttrWriteType.READ_WRITE,
               doc="watchdog period: 0.1, 1, 10 or 60 s")
    def WatchdogPeriod(self):
        return WATCHDOG_PERIODS_S[self._call("watchdog_period_get") & 3]

    @WatchdogPeriod.write
    def WatchdogPeriod(self, seconds):
        if seconds not in WATCHDOG_PERIODS_S:
            _raise_for(ValueError("a watchdog period is 0.1, 1, 10 or 60 s, not %g" % seconds))
        self._call("watchdog_period_set", WATCHDOG_PERIODS_S.index(seconds))

    @attribute(dtype=bool, doc="the watchdog has timed out")
    def WatchdogTimedOut(self):
        return bool(self._call("watchdog_timeout"))

    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE)
    def BatteryBackup(self):
        return bool(self._call("backup_enable_get"))

    @BatteryBackup.write
    def BatteryBackup(self, value):
        self._call("backup_enable_set", value)

    @attribute(dtype=bool, access=AttrWriteType.READ_WRITE)
    def BatteryCharging(self):
        return bool(self._call("charge_enable_get"))

    @BatteryCharging.write
    def BatteryCharging(self, value):
        self._call("charge_enable_set", value)

    @attribute(dtype=tango.DevULong, format="0x%08X",
               doc="the error flag word: lasting bits 0-15 and the transient bits not yet raised")
    def ErrorWord(self):
        return self._call("errors")

    @attribute(dtype=(str,), max_dim_x=32, doc="the names of the bits of ErrorWord")
    def Errors(self):
        return bit_names(self._call("errors"))

    @attribute(dtype=str, doc="the last error of a call on the board, with its bits")
    def LastError(self):
        return self._held.last_error if self._held else self._open_error

    # ---- commands ----

    @command(dtype_in=(tango.DevUShort,), doc_in="analog input channels 0 to 15, at most 16")
    @_board_call
    def SetScanChannels(self, channels):
        channels = [int(c) for c in channels]
        if not 0 < len(channels) <= ADC_CHANNELS or not all(0 <= c < ADC_CHANNELS for c in channels):
            raise ValueError("a scan has 1 to 16 channels of 0 to 15, not %s" % channels)
        self._board()
        self._held.scan_channels = channels

    @command(dtype_in=tango.DevUShort, doc_in="address 0 to 255", dtype_out=tango.DevUShort)
    @_board_call
    def EepromRead(self, address):
        return self._call("i2c_read", address)

    @command(dtype_in=(tango.DevUShort,), doc_in="[address, byte]")
    @_board_call
    def EepromWrite(self, pair):
        address, byte = _pair(pair, "EepromWrite", "[address, byte]")
        self._call("i2c_write", address, byte)

    @command(dtype_out=(tango.DevUShort,), doc_out="the 256 bytes of the EEPROM")
    @_board_call
    def EepromDump(self):
        return [self._call("i2c_read", a) for a in range(EEPROM_SIZE)]

    @command(dtype_in=(tango.DevUShort,), doc_in="[group, mask]: clears those capture flags")
    @_board_call
    def ResetDigitalCapture(self, pair):
        self._call("dio_cap_reset", *_pair(pair, "ResetDigitalCapture", "[group, mask]"))

    @command(dtype_in=tango.DevUShort, doc_in="counter channel 0 to 5")
    @_board_call
    def ResetCounterFlags(self, channel):
        self._call("counter_cap_flags_reset", channel)

    @command(dtype_in=(tango.DevDouble,), doc_in="[channel, hz]: the channel interrupts hz "
             "times a second from the 2 MHz time base (a frequency gate)")
    @_board_call
    def CounterTimer(self, pair):
        channel, hz = _pair(pair, "CounterTimer", "[channel, hz]", convert=float)
        if channel != int(channel):
            raise ValueError("CounterTimer: channel %g is not a whole number" % channel)
        board = self._board()
        with self._held.lock:
            counters.start_timer(board, int(channel), hz)

    @command(dtype_in=(tango.DevULong,), doc_in="[channel, value]")
    @_board_call
    def CounterPreload(self, pair):
        self._call("counter_preload", *_pair(pair, "CounterPreload", "[channel, value]"))

    @command(dtype_in=(tango.DevUShort,), doc_in="[channel, 0 or 1]")
    @_board_call
    def CounterEnable(self, pair):
        self._call("counter_enable_set", *_pair(pair, "CounterEnable", "[channel, enable]"))

    @command(dtype_in=(tango.DevUShort,), doc_in="[channel, code]: 0 to 3, bit 0 overflow, "
             "bit 1 index; the channel's interrupts push Counter and CounterFrequency")
    @_board_call
    def CounterInterrupt(self, pair):
        self._call("counter_int_source_set", *_pair(pair, "CounterInterrupt", "[channel, code]"))

    @command(dtype_in=(tango.DevUShort,), doc_in="[channel, code]")
    @_board_call
    def CounterLoadTrigger(self, pair):
        self._call("counter_load_trig_set", *_pair(pair, "CounterLoadTrigger", "[channel, code]"))

    @command(dtype_in=(tango.DevUShort,), doc_in="[channel, code]")
    @_board_call
    def CounterLatchSource(self, pair):
        self._call("counter_latch_source_set",
                   *_pair(pair, "CounterLatchSource", "[channel, code]"))

    @command(dtype_in=tango.DevUShort, doc_in="counter channel 0 to 5")
    @_board_call
    def CounterSoftIndex(self, channel):
        self._call("counter_soft_index", channel)

    @command
    @_board_call
    def WatchdogReset(self):
        self._call("watchdog_reset")


def _pair(values, command_name, shape, convert=int):
    values = list(values)
    if len(values) != 2:
        raise ValueError("%s takes %s, not %s" % (command_name, shape, values))
    return [convert(v) for v in values]
