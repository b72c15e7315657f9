"""Counter setup words and flag bits, and a periodic timer built from them."""

from collections import namedtuple

from .board import check_float, check_int

# Fields of a counter setup word (VQ9_CounterModeSet), by bit position.
CounterSetup = namedtuple(
    "CounterSetup",
    "count_enable clock_mode clock_polarity clock_source index_polarity "
    "index_source load_trigger interrupt_source",
)
_FIELDS = (  # (shift, width) in the order of CounterSetup
    (0, 1), (1, 2), (3, 1), (4, 2), (6, 1), (7, 1), (9, 2), (13, 2),
)

# Position of each channel's flags among bits 4-9 (index) and 10-15
# (overflow) of the capture status: channels 0, 3, 1, 4, 2, 5.
_FLAG_POSITION = (0, 2, 4, 1, 3, 5)

TIME_BASE_HZ = 2000000
CHANNELS = 6
MAX_PERIOD = 0xFFFFFFFF
LOAD_AT_INDEX_AND_OVERFLOW = 3


def decode_setup(word):
    """The CounterSetup fields of a setup word."""
    return CounterSetup(*((word >> s) & ((1 << w) - 1) for s, w in _FIELDS))


def encode_setup(setup):
    """The setup word of a CounterSetup."""
    word = 0
    for value, (s, w) in zip(setup, _FIELDS):
        word |= (value & ((1 << w) - 1)) << s
    return word


def index_flag(channel):
    """The channel's index flag in the capture status word."""
    return 1 << (4 + _FLAG_POSITION[channel])


def overflow_flag(channel):
    """The channel's overflow flag in the capture status word."""
    return 1 << (10 + _FLAG_POSITION[channel])


def overflow_source(channel):
    """The interrupt source (FIFO buffer sets) of the channel's overflow
    flag: 36 + its bit in the capture status word."""
    return 36 + 10 + _FLAG_POSITION[channel]


def index_source(channel):
    """The interrupt source (FIFO buffer sets) of the channel's index flag:
    36 + its bit in the capture status word."""
    return 36 + 4 + _FLAG_POSITION[channel]


def channel_flags(status, channel):
    """(overflow, index) of `channel` in a capture status word, as bools."""
    return bool(status & overflow_flag(channel)), bool(status & index_flag(channel))


# The internal time base counted down, index by software only, counting
# whatever the enable bit says.
_TIMER_SETUP = encode_setup(CounterSetup(0, 2, 1, 2, 0, 1, 0, 0))


def timer_period(hz):
    """Time-base ticks between overflows for `hz`, or ValueError when the
    rate is not one the time base divides to."""
    hz = check_float("timer rate in Hz", hz, 0, TIME_BASE_HZ, lo_open=True)
    period = round(TIME_BASE_HZ / hz)
    if not 1 <= period <= MAX_PERIOD:
        raise ValueError("timer rate %g Hz is out of range (%g to %d Hz)"
                         % (hz, TIME_BASE_HZ / MAX_PERIOD, TIME_BASE_HZ))
    return period


def start_timer(board, channel, hz):
    """Makes counter `channel` overflow `hz` times a second from the 2 MHz
    time base, reloading itself, and interrupt at each overflow; enables
    the board interrupt. The counter reloads at its index and at each
    overflow, set before the software index starts it: the reload is in
    place before the first overflow, however slow the requests (a board
    served by a daemon on a busy machine). Set after the start, a first
    overflow that came before it would make the counter wrap and count
    2^32 ticks instead."""
    check_int("counter channel", channel, 0, CHANNELS - 1)
    period = timer_period(hz)
    board.counter_int_source_set(channel, 0)
    board.counter_mode_set(channel, _TIMER_SETUP)
    board.counter_preload(channel, period)
    board.counter_load_trig_set(channel, LOAD_AT_INDEX_AND_OVERFLOW)
    board.counter_soft_index(channel)  # loads the period and starts it
    board.counter_cap_flags_reset(channel)
    board.counter_int_source_set(channel, 1)
    board.interrupt_enable(True)
