"""What an interrupt function does with the board's interrupt status: which
sources it flags, their reset, so that the next edge or overflow of each
interrupts again, and a line that describes it."""

from . import counters
from .board import DIO_GROUPS


def flagged(status):
    """What an InterruptStatus flags: ([(group, capture flags)] of the
    digital groups with any, [counter channels with an overflow or index
    flag])."""
    groups = [(group, word) for group, word in enumerate(status[:DIO_GROUPS]) if word]
    channels = [channel for channel in range(counters.CHANNELS)
                if any(counters.channel_flags(status.counter, channel))]
    return groups, channels


def reset_flags(status, call):
    """Resets the capture flags `status` holds and returns them as flagged()
    does. Each reset is ``call(name, *args)`` of the Board method `name`:
    ``lambda name, *args: getattr(board, name)(*args)``, or a caller's own
    wrapper that serialises the calls or records their errors. The board
    interrupt stays as it is: the driver disables it with each notification,
    and the caller enables it when it is done."""
    groups, channels = flagged(status)
    for group, word in groups:
        call("dio_cap_reset", group, word)
    for channel in channels:
        call("counter_cap_flags_reset", channel)
    return groups, channels


def describe_status(status):
    """An InterruptStatus in one line: its four words, then each flag by
    name ("overflow2", "index0", "dio17")."""
    parts = ["dio0=0x%04X dio1=0x%04X dio2=0x%04X counter=0x%04X" % tuple(status)]
    for channel in range(counters.CHANNELS):
        overflow, index = counters.channel_flags(status.counter, channel)
        if overflow:
            parts.append("overflow%d" % channel)
        if index:
            parts.append("index%d" % channel)
    for group, word in enumerate(status[:DIO_GROUPS]):
        parts.extend("dio%d" % (16 * group + bit) for bit in range(16) if word >> bit & 1)
    return " ".join(parts)
