"""The measurement side of `vq9`: `scan` paced by vq9drv.acquire,
`counter --frequency` and `watch --events`.

An extension of vq9drv.cli (named in its EXTENSIONS): it adds its options to
the parsers of those commands and runs them where they are given; without
them the commands do what they did.
"""

import csv
import json
import sys
import time
from typing import Callable

from . import arguments, cli
from .acquire import Stream
from .board import ADC_CHANNELS, Board
from .events import EventReader
from .measure import FrequencyCounter, PeriodicTimer

# Scans kept in a `vq9 scan` ring and written out per block.
_SCAN_BLOCK = 256
# What `vq9 scan` runs without a rate: one scan after the other, as the
# output takes them.
_SCAN_UNPACED = None


def _wrap(parser, run: Callable, when: Callable) -> None:
    """Makes `parser` run `run` when `when(args)` holds, else what it ran."""
    before = parser.get_default("run")
    parser.set_defaults(run=lambda args: run(args) if when(args) else before(args))


def cmd_scan(args) -> int:
    """Paced scans as CSV, in blocks, with the pacing reported on stderr.
    Runs where a rate is asked for (--rate or --interval) on a board this
    process opened itself; a board held by `vq9 serve` is scanned by the
    plain loop, one request per scan, as is an unpaced scan."""
    if len(args.channels) > ADC_CHANNELS:
        raise cli.UsageError("scan: at most %d channels" % ADC_CHANNELS)
    rate = args.rate or (1.0 / args.interval if args.interval else None)
    out = cli.csv_output(args.csv)
    try:
        with cli.open_board(args) as b:
            if not isinstance(b, Board):
                if out is not sys.stdout:
                    out.close()
                    out = sys.stdout
                return _SCAN_UNPACED(args)
            writer = csv.writer(out)
            writer.writerow(["time_s"] + ["ain%d" % c for c in args.channels])
            left = args.count
            with Stream(b, args.channels, rate, min(_SCAN_BLOCK, args.count),
                        buffer=max(4 * _SCAN_BLOCK, 4096), on_overrun="report") as stream:
                for block in stream:
                    for t, row in zip(block.times[:left], block.volts[:left]):
                        writer.writerow(["%.6f" % t] + ["%.5f" % v for v in row])
                    left -= min(left, len(block.times))
                    if not left:
                        break
                report = stream.report()
    finally:
        if out is not sys.stdout:
            out.close()
    print("vq9: scan: %d scans at %.6g scans/s (asked %g), spread %.3g ms, "
          "%d deadlines missed, %d scans dropped"
          % (args.count, report.rate, rate, report.spread * 1e3, report.missed, report.dropped),
          file=sys.stderr)
    return 1 if report.missed or report.dropped else 0


def cmd_counter_frequency(args) -> int:
    with cli.open_board(args) as b:
        with FrequencyCounter(b, args.channel, args.gate) as counter:
            count = counter.read_count()
            gate = counter.gate
    hz = count / gate
    data = {"channel": args.channel, "frequency_hz": hz, "count": count, "gate_s": gate,
            "gate_channel": counter.gate_channel}
    cli.emit(args, data, ["channel %d  %.9g Hz  (%d edges in a %g s gate of channel %d)"
                          % (args.channel, hz, count, gate, counter.gate_channel)])
    return 0


def cmd_watch_events(args) -> int:
    with cli.open_board(args) as b:
        dio = [16 * g + bit for g, mask in args.dio for bit in range(16) if mask >> bit & 1]
        for ch in args.counter:
            PeriodicTimer(b, ch, args.hz)
        seen = 0
        with EventReader(b, dio=dio, counter_overflow=args.counter) as events:
            try:
                deadline = time.monotonic() + args.seconds if args.seconds else None
                while not (deadline and time.monotonic() >= deadline):
                    for ev in events.read(timeout=0.1):
                        seen += 1
                        if args.json:
                            print(json.dumps(ev._asdict()), flush=True)
                        else:
                            lost = "  (%d lost before)" % ev.lost if ev.lost else ""
                            values = " ".join("0x%04X" % v for v in ev.values)
                            print("%.6f %s #%d %s%s" % (ev.time, ev.source, ev.sequence,
                                                          values, lost), flush=True)
                        if args.count and seen >= args.count:
                            return 0
            except KeyboardInterrupt:
                pass
    return 0


def add_subcommands(sub) -> None:
    scan = sub.choices["scan"]
    scan.add_argument("--rate", type=arguments.finite(1e-6, 1e6), metavar="HZ",
                      help="scans per second, paced on a thread of their own (default: "
                           "1/--interval; without either, one scan after the other as the "
                           "output takes them); the rate reached, the "
                           "spread of the times and missed deadlines go to stderr, and a "
                           "missed deadline makes the exit status 1")
    global _SCAN_UNPACED
    _SCAN_UNPACED = scan.get_default("run")
    _wrap(scan, cmd_scan, lambda a: a.rate is not None or a.interval)

    counter = sub.choices["counter"]
    counter.add_argument("--frequency", action="store_true",
                         help="measure the frequency at the channel's clock input, gated by "
                              "the other channel of its pair (both are set up for it)")
    counter.add_argument("--gate", type=arguments.finite(1e-3, 3600.0), default=1.0, metavar="S",
                         help="gate time for --frequency in seconds (default 1)")
    _wrap(counter, cmd_counter_frequency, lambda a: a.frequency)

    watch = sub.choices["watch"]
    watch.add_argument("--events", action="store_true",
                       help="print each captured edge or timer overflow with its board time "
                            "(seconds), source and sequence number, and the captures lost")
    _wrap(watch, cmd_watch_events, lambda a: a.events)
