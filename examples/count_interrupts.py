#!/usr/bin/env python3
"""Counts the interrupts of a counter channel that board 0 divides from its
2 MHz time base, and the rate they come at by the board's clock.

    vq9sim serve &
    python3 examples/count_interrupts.py --hz 1000 --seconds 2

The driver captures each interrupt into a FIFO buffer set, with the board
time and a sequence number, and clears the counter's flag itself: every one
is counted, however busy the machine, where an interrupt function is called
only as often as the machine keeps up.
"""

import argparse
import time

import vq9drv
from vq9drv import counters

BUFFERS = 256
FETCH_EVERY_S = 0.05


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--board", type=int, default=0)
    parser.add_argument("--channel", type=int, default=0, help="counter channel 0 to 5")
    parser.add_argument("--hz", type=float, default=100.0, help="interrupts a second")
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    try:
        counters.timer_period(args.hz)
        vq9drv.board.check_int("--channel", args.channel, 0, counters.CHANNELS - 1)
        vq9drv.board.check_float("--seconds", args.seconds, 0, lo_open=True)
    except ValueError as e:
        parser.error(str(e))

    entries = []
    with vq9drv.Board(args.board) as board:
        source = counters.overflow_source(args.channel)
        # Each entry also holds the counter capture status word (0x82).
        with board.open_irq_fifo_buffers(source, [0x82], BUFFERS) as fifo:
            vq9drv.start_timer(board, args.channel, args.hz)
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                time.sleep(FETCH_EVERY_S)
                entries += fifo.fetch()
    if len(entries) < 2:
        print("%d interrupts in %g s" % (len(entries), args.seconds))
        return
    # Sequence numbers count the interrupts, those dropped while every
    # buffer was full included; board time wraps at 2^32 microseconds.
    count = entries[-1].sequence - entries[0].sequence + 1
    span_us = (entries[-1].time_us - entries[0].time_us) & 0xFFFFFFFF
    rate = (count - 1) * 1e6 / span_us if span_us else 0.0
    print("%d interrupts in %g s: %.1f Hz (%g Hz asked)" % (count, args.seconds, rate, args.hz))


if __name__ == "__main__":
    main()
