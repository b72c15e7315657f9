#!/usr/bin/env python3
"""Counts the interrupts of a counter channel that board 0 divides from its
2 MHz time base, delivered to a Python interrupt function.

    vq9sim serve &
    python3 examples/count_interrupts.py --hz 100 --seconds 2
"""

import argparse
import threading
import time

import vq9drv


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--board", type=int, default=0)
    parser.add_argument("--channel", type=int, default=0, help="counter channel 0 to 5")
    parser.add_argument("--hz", type=float, default=100.0, help="interrupts a second")
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()

    flag = vq9drv.counters.overflow_flag(args.channel)
    count = 0
    lock = threading.Lock()

    # Runs on the board's notification thread after each notification.
    def on_interrupt(board):
        nonlocal count
        if board.interrupt_status().counter & flag:
            board.counter_cap_flags_reset(args.channel)
            with lock:
                count += 1
        board.interrupt_enable(True)

    with vq9drv.Board(args.board, on_interrupt=on_interrupt) as board:
        vq9drv.start_timer(board, args.channel, args.hz)
        time.sleep(args.seconds)
    print("%d interrupts in %g s (%g expected)" % (count, args.seconds, args.hz * args.seconds))


if __name__ == "__main__":
    main()
