#!/usr/bin/env python3
"""Samples analog inputs 0 and 1 of board 0 for two seconds and saves a plot.

    vq9sim serve --config examples/two_sines.json &
    python3 examples/plot_sines.py sines.png
"""

import argparse
import time

import matplotlib

matplotlib.use("Agg")  # draws into the file, no display needed
import matplotlib.pyplot as plt  # noqa: E402

import vq9drv  # noqa: E402

CHANNELS = [0, 1]


def sample(board, seconds, interval):
    board.reset_adc(vq9drv.poll_list(CHANNELS))
    times, volts = [], [[] for _ in CHANNELS]
    start = time.monotonic()
    while True:
        t = time.monotonic() - start
        if t >= seconds:
            return times, volts
        times.append(t)
        for trace, code in zip(volts, board.read_adc()):
            trace.append(vq9drv.volts(code))
        time.sleep(max(0.0, start + len(times) * interval - time.monotonic()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("png", nargs="?", default="sines.png", help="output file")
    parser.add_argument("--board", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--interval", type=float, default=0.005, help="seconds between scans")
    args = parser.parse_args()

    with vq9drv.Board(args.board) as board:
        times, volts = sample(board, args.seconds, args.interval)

    fig, ax = plt.subplots(figsize=(8, 4))
    for ch, trace in zip(CHANNELS, volts):
        ax.plot(times, trace, label="ain%d" % ch)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("input (V)")
    ax.set_title("Board %d, %d scans" % (args.board, len(times)))
    ax.legend(loc="upper right")
    ax.grid(True)
    fig.savefig(args.png, dpi=100)
    print("%s: %d scans of %d channels" % (args.png, len(times), len(CHANNELS)))
    for ch, trace in zip(CHANNELS, volts):
        print("ain%d: %+.2f V to %+.2f V" % (ch, min(trace), max(trace)))


if __name__ == "__main__":
    main()
