"""What an interrupt function reads from the interrupt status and resets:
the counter flags sit at bit positions of their own (channels 0, 3, 1, 4,
2, 5), so a channel taken for its neighbour would leave a flag up and its
source silent."""

import pytest

from vq9drv import InterruptStatus, interrupts
from vq9drv.counters import index_flag, overflow_flag


@pytest.mark.parametrize("status, calls", [
    (InterruptStatus(0, 0, 0, 0), []),
    (InterruptStatus(0, 0x8001, 0, 0), [("dio_cap_reset", 1, 0x8001)]),
    (InterruptStatus(0x0004, 0, 0x00FF, index_flag(0) | overflow_flag(3)),
     [("dio_cap_reset", 0, 0x0004), ("dio_cap_reset", 2, 0x00FF),
      ("counter_cap_flags_reset", 0), ("counter_cap_flags_reset", 3)]),
    # Both flags of one channel: one reset clears them.
    (InterruptStatus(0, 0, 0, index_flag(5) | overflow_flag(5)),
     [("counter_cap_flags_reset", 5)]),
])
def test_reset_flags_resets_each_flagged_group_and_channel_once(status, calls):
    made = []
    groups, channels = interrupts.reset_flags(status, lambda name, *args: made.append((name,) + args))
    assert made == calls
    assert (groups, channels) == interrupts.flagged(status)


def test_describe_status_names_each_flag():
    status = InterruptStatus(0x0001, 0x8000, 0, overflow_flag(4) | index_flag(1))
    assert interrupts.describe_status(status) == (
        "dio0=0x0001 dio1=0x8000 dio2=0x0000 counter=0x%04X index1 overflow4 dio0 dio31"
        % (overflow_flag(4) | index_flag(1)))
