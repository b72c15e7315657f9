"""The command-line tool `vq9` (python3 -m vq9drv).

Each subcommand is registered by a function that takes argparse's
subparsers and sets `run` (args -> exit code) on its parser. Modules of
this package named in EXTENSIONS that exist add theirs through
add_subcommands(subparsers) the same way.

Arguments are checked when they are parsed: a value out of range is bad
usage (status 2) before any board is touched. A command uses the board
through `vq9 serve` when it holds that board, else opens it itself.
"""

import argparse
import csv
import ctypes
import importlib
import json
import os
import signal
import sys
import tempfile
import time

from . import __version__, arguments, counters, holder
from ._library import library
from .board import (
    ADC_CHANNELS,
    DAC_CHANNELS,
    DAC_FULL_SCALE_CODE,
    DAC_FULL_SCALE_VOLTS,
    DIO_GROUPS,
    EEPROM_SIZE,
    HANDLES,
    TRIM_EEPROM_ADDRESSES,
    Board,
    dac_code,
    poll_list,
    volts,
)
from .devices import ListingError, find_boards
from .errors import BoardNotFoundError, Vq9Error, describe

EXTENSIONS = ("vq9drv.cli_measure", "vq9drv.panel", "vq9drv.tango")
EBUSY_CODE = "ErrCode=0x10,"  # how the library logs a board another process holds
EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED, EXIT_BROKEN_PIPE = 1, 2, 130, 141
POLL_S = 0.1


class UsageError(Exception):
    """Bad usage found after parsing: exit status 2."""


def emit(args, data, text_lines):
    if args.json:
        print(json.dumps(data))
    else:
        for line in text_lines:
            print(line)


def _open_logged(board):
    """Opens `board`, turning the line the library logs on standard error
    when it cannot into the error's message."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as log:
        os.dup2(log.fileno(), 2)
        try:
            board.open()
            failure = None
        except BoardNotFoundError as e:
            failure = e
        finally:
            libc = ctypes.CDLL(None)
            libc.fflush(None)
            os.dup2(saved, 2)
            os.close(saved)
        log.seek(0)
        said = log.read().decode(errors="replace")
    if failure is None:
        if said:
            sys.stderr.write(said)
        return board
    lines = [line for line in said.splitlines() if line.strip()]
    # The ErrIllegalParam of a handle without a board says nothing more.
    failure.word = 0
    if any(EBUSY_CODE in line for line in lines):
        failure.args = ("board %d is held by another process" % board.handle,)
    elif lines and "VQ9DRV_SIMULATE" in lines[-1]:
        failure.args = (lines[-1],)
    raise failure


def open_board(args):
    """The board named by args.board: through `vq9 serve` when it holds it,
    else opened here, saying once that the open initialised it."""
    remote = holder.connect(args.board)
    if remote is not None:
        return remote
    found = find_boards()
    if found is not None and args.board >= len(found[1]):
        where, names = found
        raise BoardNotFoundError(
            "no such board: %d (%s lists %d)" % (args.board, where, len(names)), 0, args.board
        )
    board = _open_logged(Board(args.board, library=args.library))
    print("vq9: opening board %d initialised it (outputs to 0); `vq9 serve %d` keeps it open "
          "so that commands leave it as it is" % (args.board, args.board), file=sys.stderr)
    return board


def _add(sub, name, help, run, json_output=True):
    p = sub.add_parser(name, help=help, description=help)
    p.set_defaults(run=run)
    if json_output:
        p.add_argument("--json", action="store_true", help="machine-readable output")
    return p


# ---- list ----


def cmd_list(args):
    library(args.library)  # a library that does not load fails the command, not each board
    found = find_boards()
    if found is None:
        raise UsageError("boards are not listed on this system; `vq9 ain N` opens board N")
    where, names = found
    boards = []
    for h, name in enumerate(names):
        entry = {"handle": h, "name": name}
        remote = holder.connect(h)
        if remote is not None:
            entry["held_by"] = remote.pid
            remote.close()
        boards.append(entry)
    lines = [
        "%d  %s%s" % (b["handle"], b["name"], "  (held by vq9 serve, pid %d)" % b["held_by"]
                      if "held_by" in b else "")
        for b in boards
    ]
    if not boards and not args.json:
        print("no boards (%s)" % where, file=sys.stderr)
    emit(args, boards, lines)
    return 0


# ---- ain, dac, dio ----


def cmd_ain(args):
    channels = args.channels or list(range(ADC_CHANNELS))
    if len(channels) > ADC_CHANNELS:
        raise UsageError("ain: at most 16 channels")
    with open_board(args) as b:
        codes = b.scan(poll_list(channels))
    rows = [{"channel": c, "code": k, "volts": round(volts(k), 6)} for c, k in zip(channels, codes)]
    emit(args, rows, ["%2d %6d %+9.4f V" % (r["channel"], r["code"], r["volts"]) for r in rows])
    return 0


def _dac_value(text, in_volts):
    """The code of VALUE: volts from -10 to 10, or a code from -8191 to 8191."""
    if in_volts:
        return dac_code(arguments.finite(-DAC_FULL_SCALE_VOLTS, DAC_FULL_SCALE_VOLTS)(text))
    return arguments.ranged(-DAC_FULL_SCALE_CODE, DAC_FULL_SCALE_CODE)(text)


def cmd_dac(args):
    try:
        value = _dac_value(args.value, args.volts)
    except argparse.ArgumentTypeError as e:
        raise UsageError("dac: VALUE %s" % e) from None
    with open_board(args) as b:
        b.write_dac(args.channel, value)
    return 0


def cmd_dio(args):
    with open_board(args) as b:
        if args.word is not None:
            b.dio_write_bank_set(args.group, args.word)
        groups = range(DIO_GROUPS) if args.group is None else [args.group]
        rows = [
            {"group": g, "in": b.dio_read_bank(g), "out": b.dio_write_bank_get(g)} for g in groups
        ]
        # The library reads no output line back: its word is the last one
        # written through it, so through this process or the holder.
        out_is = ("last written through vq9 serve (pid %d)" % b.pid
                  if isinstance(b, holder.RemoteBoard) else "written since this command opened the board")
    for r in rows:
        r["out_is"] = out_is
    emit(args, rows, ["group %d  in 0x%04X (read from the lines)  out 0x%04X (%s)"
                       % (r["group"], r["in"], r["out"], out_is) for r in rows])
    return 0


# ---- counter ----


def cmd_counter(args):
    with open_board(args) as b:
        mode = b.counter_mode_get(args.channel)
        latch = b.counter_read_latch(args.channel)
        status = b.counter_cap_status()
    overflow, index = counters.channel_flags(status, args.channel)
    data = {
        "channel": args.channel,
        "mode": mode,
        "setup": counters.decode_setup(mode)._asdict(),
        "latch": latch,
        "flags": {"overflow": overflow, "index": index},
    }
    setup = " ".join("%s=%d" % kv for kv in data["setup"].items())
    emit(
        args,
        data,
        [
            "channel %d" % args.channel,
            "mode    0x%04X  %s" % (mode, setup),
            "latch   %d" % latch,
            "flags   overflow=%d index=%d" % (overflow, index),
        ],
    )
    return 0


# ---- eeprom ----


def cmd_eeprom(args):
    if args.action == "write":
        if args.address is None or args.byte is None:
            raise UsageError("eeprom write: ADDR and BYTE are needed")
        if args.address in TRIM_EEPROM_ADDRESSES and not args.force:
            raise UsageError(
                "eeprom write: 0x%02X holds the value of trim DAC channel %d, which every open "
                "loads; --force writes it" % (args.address, TRIM_EEPROM_ADDRESSES.index(args.address)))
    elif args.address is not None or args.byte is not None:
        raise UsageError("eeprom dump takes no ADDR or BYTE")
    with open_board(args) as b:
        if args.action == "write":
            b.i2c_write(args.address, args.byte)
            return 0
        data = [b.i2c_read(a) for a in range(EEPROM_SIZE)]
    lines = [
        "%02X: %s" % (a, " ".join("%02X" % x for x in data[a : a + 16]))
        for a in range(0, EEPROM_SIZE, 16)
    ]
    emit(args, data, lines)
    return 0


# ---- watch ----

DIO_CAPTURE_CHANNELS = 40  # channels 0 to 39 capture edges
CAPTURE_WORDS = [0x82]  # each entry also holds the counter capture status
CAPTURE_BUFFERS = 256
FETCH_EVERY_S = 0.02  # 256 buffers last 50 ms at 5 kHz


def _dio_spec(text):
    """GROUP[:MASK] -> (group, mask); without a mask, the group's channels
    that capture."""
    g, colon, mask = text.partition(":")
    group = arguments.ranged(0, DIO_GROUPS - 1)(g)
    capturing = (1 << min(16, DIO_CAPTURE_CHANNELS - 16 * group)) - 1
    if not colon:
        return group, capturing
    mask = arguments.ranged(1, 0xFFFF)(mask)
    if mask & ~capturing:
        raise argparse.ArgumentTypeError("%s: channels 40 to 47 capture nothing" % text)
    return group, mask


def cmd_watch(args):
    """Each interrupt of the sources named, captured by the driver into a
    FIFO set of its own: every one comes with its board time and sequence
    number, however late the command fetches (a gap in the numbers shows
    captures dropped while the buffers were full)."""
    sources = {counters.overflow_source(ch): "overflow%d" % ch for ch in args.counter}
    for g, mask in args.dio:
        sources.update({16 * g + bit: "dio%d" % (16 * g + bit) for bit in range(16) if mask >> bit & 1})
    if not sources:
        raise UsageError("watch: name what to watch (--counter CH, --dio GROUP[:MASK])")
    with open_board(args) as b:
        sets, enables = [], {}
        try:
            # Capture is on before a source's set opens, which enables it.
            for g, mask in args.dio:
                enables.setdefault(g, b.dio_cap_enable_get(g))
                b.dio_cap_enable_set(g, mask, True)
            for source in sources:
                sets.append(b.open_irq_fifo_buffers(source, CAPTURE_WORDS, CAPTURE_BUFFERS))
            for ch in args.counter:
                counters.start_timer(b, ch, args.hz)
            b.interrupt_enable(True)
            _print_captures(args, sets, sources)
        finally:
            # A board held by vq9 serve outlives the command: its timers and
            # interrupts go back to what they were.
            if isinstance(b, holder.RemoteBoard):
                for fifo in sets:
                    fifo.close()
                for ch in args.counter:
                    b.counter_int_source_set(ch, 0)
                for g, word in enables.items():
                    b.dio_cap_enable_set(g, 0xFFFF & ~word, False)
    return 0


def _print_captures(args, sets, sources):
    deadline = time.monotonic() + args.seconds if args.seconds else None
    seen = 0
    first = last = None  # board time in microseconds, unwrapped
    while True:
        batch = []
        for fifo in sets:
            batch.extend((e, fifo.source) for e in fifo.fetch())
        if batch:
            # Board time is 32 bits of microseconds: it wraps every 71 minutes.
            stamped = []
            for entry, source in batch:
                t = entry.time_us
                if last is not None:
                    t = last + ((entry.time_us - last) & 0xFFFFFFFF)
                    if t - last > 0x80000000:
                        t -= 0x100000000
                stamped.append((t, entry, source))
            stamped.sort(key=lambda x: x[0])
            for t, entry, source in stamped:
                if first is None:
                    first = t
                last = max(last if last is not None else t, t)
                seen += 1
                at = (t - first) / 1e6
                if args.json:
                    print(json.dumps({"n": seen, "time": at, "source": sources[source],
                                      "sequence": entry.sequence}))
                else:
                    print("%d %.6f %s seq=%d" % (seen, at, sources[source], entry.sequence))
                if args.count and seen >= args.count:
                    sys.stdout.flush()
                    return
            sys.stdout.flush()
        if deadline and time.monotonic() >= deadline:
            return
        time.sleep(FETCH_EVERY_S)


# ---- scan ----


def csv_output(path):
    """Where a scan's CSV goes: the file `path` (a one-line error if it
    cannot be written), or standard output."""
    if not path:
        return sys.stdout
    try:
        return open(path, "w", newline="")
    except OSError as e:
        raise Vq9Error("cannot write %s: %s" % (path, e.strerror or e)) from None


def cmd_scan(args):
    if len(args.channels) > ADC_CHANNELS:
        raise UsageError("scan: at most 16 channels")
    entries = poll_list(args.channels)
    out = csv_output(args.csv)
    try:
        with open_board(args) as b:
            writer = csv.writer(out)
            writer.writerow(["time_s"] + ["ain%d" % c for c in args.channels])
            start = time.monotonic()
            for i in range(args.count):
                if args.interval:
                    delay = start + i * args.interval - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                t = time.monotonic() - start
                codes = b.scan(entries)
                writer.writerow(["%.6f" % t] + ["%.5f" % volts(k) for k in codes])
    finally:
        if out is not sys.stdout:
            out.close()
    return 0


# ---- serve ----


class _Stop(Exception):
    pass


def _stop(signum, frame):
    raise _Stop


def cmd_serve(args):
    found = find_boards()
    handles = list(dict.fromkeys(args.boards))
    if not handles:
        if found is None:
            raise UsageError("serve: name the boards to hold")
        handles = list(range(len(found[1])))
        if not handles:
            raise BoardNotFoundError("no boards (%s)" % found[0])
    held = {}
    served = None
    signal.signal(signal.SIGTERM, _stop)
    try:
        for h in handles:
            other = holder.connect(h)
            if other is not None:
                other.close()
                raise holder.HolderError("board %d is already held by vq9 serve (pid %s)"
                                         % (h, other.pid), 0, h)
            if found is not None and h >= len(found[1]):
                raise BoardNotFoundError("no such board: %d (%s lists %d)" % (h, found[0], len(found[1])), 0, h)
            board = _open_logged(Board(h, library=args.library))
            board.name = found[1][h] if found else None
            held[h] = board
        served = holder.Holder(held)
        served.listen()
        served.serve()
        print("vq9 serve: holding board%s %s (opening initialised them); Ctrl-C closes them"
              % ("s" if len(held) > 1 else "", ", ".join(map(str, held))), flush=True)
        while True:
            time.sleep(3600)
    except _Stop:
        return 0
    finally:
        if served is not None:
            served.stop()
        for board in held.values():
            board.close()


def _board_arg(p):
    p.add_argument("board", type=arguments.ranged(0, HANDLES - 1), metavar="BOARD",
                   help="board handle, 0 to 15")


def add_subcommands(sub):
    _add(sub, "list", "list the boards (without opening them), with their names", cmd_list)

    p = _add(sub, "ain", "read analog inputs: codes and volts", cmd_ain)
    _board_arg(p)
    p.add_argument("channels", nargs="*", type=arguments.ranged(0, ADC_CHANNELS - 1),
                   metavar="CH", help="channels 0 to 15 (default all 16)")

    p = _add(sub, "dac", "set an analog output", cmd_dac, json_output=False)
    _board_arg(p)
    p.add_argument("channel", type=arguments.ranged(0, DAC_CHANNELS - 1), metavar="CH",
                   help="DAC channel 0 to 3")
    p.add_argument("value", metavar="VALUE", help="signed code, -8191 to 8191 (10 V)")
    p.add_argument("--volts", action="store_true", help="VALUE is in volts, -10 to 10")

    p = _add(sub, "dio", "read digital groups, or set a group's output word", cmd_dio)
    _board_arg(p)
    p.add_argument("group", nargs="?", type=arguments.ranged(0, DIO_GROUPS - 1), metavar="GROUP",
                   help="group 0 to 2")
    p.add_argument("word", nargs="?", type=arguments.ranged(0, 0xFFFF), metavar="WORD",
                   help="output word to write, 0 to 0xFFFF")

    p = _add(sub, "counter", "show a counter channel: mode, latch and flags", cmd_counter)
    _board_arg(p)
    p.add_argument("channel", type=arguments.ranged(0, counters.CHANNELS - 1), metavar="CH",
                   help="counter channel 0 to 5")

    p = _add(sub, "eeprom", "dump the EEPROM or write one byte", cmd_eeprom)
    _board_arg(p)
    p.add_argument("action", nargs="?", choices=["dump", "write"], default="dump")
    p.add_argument("address", nargs="?", type=arguments.ranged(0, EEPROM_SIZE - 1), metavar="ADDR")
    p.add_argument("byte", nargs="?", type=arguments.ranged(0, 0xFF), metavar="BYTE")
    p.add_argument("--force", action="store_true",
                   help="write a byte that holds a trim DAC value")

    p = _add(sub, "watch", "print each interrupt of counters or digital inputs until Ctrl-C",
             cmd_watch)
    _board_arg(p)
    p.add_argument("--dio", action="append", type=_dio_spec, default=[], metavar="GROUP[:MASK]",
                   help="capture rising edges of these digital channels (0 to 39)")
    p.add_argument("--counter", action="append", type=arguments.ranged(0, counters.CHANNELS - 1),
                   default=[], metavar="CH",
                   help="run counter CH as a timer that interrupts --hz times a second")
    p.add_argument("--hz", type=arguments.timer_hz, default=10.0, help="timer rate (default 10)")
    p.add_argument("--count", type=arguments.ranged(0, sys.maxsize), default=0,
                   help="stop after N interrupts")
    p.add_argument("--seconds", type=arguments.finite(), default=0,
                   help="stop after this many seconds")

    p = _add(sub, "scan", "timestamped analog samples as CSV", cmd_scan, json_output=False)
    _board_arg(p)
    p.add_argument("--channels", type=arguments.channels, required=True, metavar="LIST",
                   help="channels, e.g. 0-3 or 0,2,5")
    p.add_argument("--count", type=arguments.ranged(1, sys.maxsize), required=True, metavar="N",
                   help="number of scans")
    p.add_argument("--interval", type=arguments.finite(), default=0, metavar="S",
                   help="seconds between scans (default: as fast as they run)")
    p.add_argument("--csv", metavar="FILE", help="write to FILE instead of standard output")

    p = _add(sub, "serve", "hold boards open for the other commands until Ctrl-C", cmd_serve,
             json_output=False)
    p.add_argument("boards", nargs="*", type=arguments.ranged(0, HANDLES - 1), metavar="BOARD",
                   help="board handles (default: every board listed)")


class _Parser(argparse.ArgumentParser):
    """Bad usage is one line on standard error and exit status 2."""

    def error(self, message):
        print("%s: error: %s (see %s --help)" % (self.prog, message, self.prog), file=sys.stderr)
        sys.exit(EXIT_USAGE)


def build_parser():
    parser = _Parser(prog="vq9", description="Vortalis Q9 boards from the command line.")
    parser.add_argument("--version", action="version", version="vq9 " + __version__)
    parser.add_argument("--library", metavar="PATH",
                        help="the C library to load (default: $VQ9DRV_LIBRARY, else the installed one)")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    add_subcommands(sub)
    for name in EXTENSIONS:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as e:
            if e.name != name:
                raise
            continue
        module.add_subcommands(sub)
    return parser


def _one_line(text):
    return " ".join(str(text).split())


def main(argv=None):
    try:
        args = build_parser().parse_args(argv)
        return args.run(args)
    except UsageError as e:
        print("vq9: error: %s" % _one_line(e), file=sys.stderr)
        return EXIT_USAGE
    except Vq9Error as e:
        text = _one_line(e)
        if e.word and describe(e.word) not in text:
            text += ": " + describe(e.word)
        print("vq9: error: %s" % text, file=sys.stderr)
        return EXIT_FAILURE
    except (ListingError, ValueError, OSError) as e:
        if isinstance(e, BrokenPipeError):
            return _broken_pipe()
        print("vq9: error: %s" % _one_line(e), file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


def _broken_pipe():
    # Whatever is still buffered for the closed pipe goes nowhere, so that
    # the interpreter's last flush does not fail again.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return EXIT_BROKEN_PIPE
