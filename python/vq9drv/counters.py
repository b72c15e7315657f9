"""Counter setup words and flag bits, and a periodic timer built from them."""

from collections import namedtuple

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


def channel_flags(status, channel):
    """(overflow, index) of `channel` in a capture status word, as bools."""
    return bool(status & overflow_flag(channel)), bool(status & index_flag(channel))


# The internal time base counted down, index by software only, counting
# whatever the enable bit says.
_TIMER_SETUP = encode_setup(CounterSetup(0, 2, 1, 2, 0, 1, 0, 0))


def start_timer(board, channel, hz):
    """Makes counter `channel` overflow `hz` times a second from the 2 MHz
    time base, reloading itself, and interrupt at each overflow; enables
    the board interrupt."""
    period = round(TIME_BASE_HZ / hz)
    if not 1 <= period <= 0xFFFFFFFF:
        raise ValueError("start_timer: %g Hz is outside what the 2 MHz time base divides to" % hz)
    board.counter_mode_set(channel, _TIMER_SETUP)
    board.counter_preload(channel, period)
    board.counter_soft_index(channel)  # loads the preload now
    board.counter_load_trig_set(channel, 1)  # and at each overflow
    board.counter_cap_flags_reset(channel)
    board.counter_int_source_set(channel, 1)
    board.interrupt_enable(True)
