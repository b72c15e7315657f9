"""The command-line tool `vq9` (python3 -m vq9drv).

Each subcommand is registered by a function that takes argparse's
subparsers and sets `run` (args -> exit code) on its parser. Modules of
this package named in EXTENSIONS that exist add theirs through
add_subcommands(subparsers) the same way.
"""

import argparse
import csv
import importlib
import json
import signal
import sys
import threading
import time

from . import counters
from ._library import library
from .board import Board, dac_code, poll_list, volts
from .devices import list_devices
from .errors import BoardNotFoundError, Vq9Error, describe

EXTENSIONS = ("vq9drv.cli_measure", "vq9drv.panel")
DIO_GROUPS = 3
EEPROM_SIZE = 256


def _int(text):
    return int(text, 0)


def _channels(text):
    """'0-3,8' -> [0, 1, 2, 3, 8]."""
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        first, last = _int(lo), _int(hi) if hi else _int(lo)
        if first > last:
            raise argparse.ArgumentTypeError("empty channel range %r" % part)
        out.extend(range(first, last + 1))
    return out


def _emit(args, data, text_lines):
    if args.json:
        print(json.dumps(data))
    else:
        for line in text_lines:
            print(line)


def _open(args, **kwargs):
    """The board named by args.board, open; a handle that the device
    directory does not list is refused before the library is asked, which
    would also log its own line."""
    found = list_devices()
    if found is not None and args.board >= len(found[1]):
        where, names = found
        raise BoardNotFoundError(
            "no board at handle %d (%s lists %d); is `vq9sim serve` running?"
            % (args.board, where, len(names)),
            0x00010000,
            args.board,
        )
    return Board(args.board, library=args.library, **kwargs).open()


def _add(sub, name, help, run, json_output=True):
    p = sub.add_parser(name, help=help, description=help)
    p.set_defaults(run=run)
    if json_output:
        p.add_argument("--json", action="store_true", help="machine-readable output")
    return p


# ---- list ----


def cmd_list(args):
    library(args.library)  # a library that does not load fails the command, not each board
    found = list_devices()
    handles = range(len(found[1])) if found is not None else range(16)
    boards = []
    for h in handles:
        entry = {"handle": h, "name": found[1][h] if found else None}
        try:
            Board(h, library=args.library).open().close()
        except Vq9Error as e:
            if found is None and isinstance(e, BoardNotFoundError):
                continue
            entry["error"] = str(e)
        boards.append(entry)
    lines = []
    for b in boards:
        line = "%d  %s" % (b["handle"], b["name"] or "")
        if "error" in b:
            line += "  (does not open: %s)" % b["error"]
        lines.append(line.rstrip())
    if not boards and not args.json:
        print("no boards", file=sys.stderr)
    _emit(args, boards, lines)
    return 0


# ---- ain, dac, dio ----


def cmd_ain(args):
    channels = args.channels or list(range(16))
    if len(channels) > 16:
        raise SystemExit("vq9: ain: at most 16 channels")
    with _open(args) as b:
        b.reset_adc(poll_list(channels))
        codes = b.read_adc()
    rows = [{"channel": c, "code": k, "volts": round(volts(k), 6)} for c, k in zip(channels, codes)]
    _emit(args, rows, ["%2d %6d %+9.4f V" % (r["channel"], r["code"], r["volts"]) for r in rows])
    return 0


def cmd_dac(args):
    try:
        value = dac_code(float(args.value)) if args.volts else _int(args.value)
    except ValueError:
        raise SystemExit("vq9: dac: VALUE %r is not a number" % args.value)
    with _open(args) as b:
        b.write_dac(args.channel, value)
    return 0


def cmd_dio(args):
    with _open(args) as b:
        if args.word is not None:
            b.dio_write_bank_set(args.group, args.word)
        groups = range(DIO_GROUPS) if args.group is None else [args.group]
        rows = [
            {"group": g, "in": b.dio_read_bank(g), "out": b.dio_write_bank_get(g)} for g in groups
        ]
    _emit(
        args, rows, ["group %d  in 0x%04X  out 0x%04X" % (r["group"], r["in"], r["out"]) for r in rows]
    )
    return 0


# ---- counter ----


def cmd_counter(args):
    with _open(args) as b:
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
    _emit(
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
    with _open(args) as b:
        if args.action == "write":
            if args.address is None or args.byte is None:
                raise SystemExit("vq9: eeprom write: ADDR and BYTE are needed")
            b.i2c_write(args.address, args.byte)
            return 0
        data = [b.i2c_read(a) for a in range(EEPROM_SIZE)]
    lines = [
        "%02X: %s" % (a, " ".join("%02X" % x for x in data[a : a + 16]))
        for a in range(0, EEPROM_SIZE, 16)
    ]
    _emit(args, data, lines)
    return 0


# ---- watch ----


def _dio_spec(text):
    g, _, mask = text.partition(":")
    return _int(g), _int(mask) if mask else 0xFFFF


def _describe_status(s):
    parts = ["dio0=0x%04X dio1=0x%04X dio2=0x%04X counter=0x%04X" % s]
    for ch in range(6):
        overflow, index = counters.channel_flags(s.counter, ch)
        if overflow:
            parts.append("overflow%d" % ch)
        if index:
            parts.append("index%d" % ch)
    for g, word in enumerate(s[:DIO_GROUPS]):
        parts.extend("dio%d" % (16 * g + bit) for bit in range(16) if word >> bit & 1)
    return " ".join(parts)


def cmd_watch(args):
    done = threading.Event()
    seen = [0]

    def on_interrupt(board):
        s = board.interrupt_status()
        seen[0] += 1
        if args.json:
            print(json.dumps({"n": seen[0], "time": time.time(), "status": s._asdict()}), flush=True)
        else:
            print("%d %s" % (seen[0], _describe_status(s)), flush=True)
        for g, word in enumerate(s[:DIO_GROUPS]):
            if word:
                board.dio_cap_reset(g, word)
        for ch in range(6):
            if any(counters.channel_flags(s.counter, ch)):
                board.counter_cap_flags_reset(ch)
        if args.count and seen[0] >= args.count:
            done.set()
        else:
            board.interrupt_enable(True)

    with _open(args, on_interrupt=on_interrupt) as b:
        for g, mask in args.dio:
            b.dio_cap_enable_set(g, mask, True)
            b.dio_int_enable_set(g, b.dio_int_enable_get(g) | mask)
        for ch in args.counter:
            counters.start_timer(b, ch, args.hz)
        b.interrupt_enable(True)
        try:
            # A timed wait keeps Ctrl-C working while the callback thread runs.
            deadline = time.monotonic() + args.seconds if args.seconds else None
            while not done.wait(0.1):
                if deadline and time.monotonic() >= deadline:
                    break
        except KeyboardInterrupt:
            pass
    return 0


# ---- scan ----


def cmd_scan(args):
    if len(args.channels) > 16:
        raise SystemExit("vq9: scan: at most 16 channels")
    with _open(args) as b:
        b.reset_adc(poll_list(args.channels))
        out = open(args.csv, "w", newline="") if args.csv else sys.stdout
        try:
            writer = csv.writer(out)
            writer.writerow(["time_s"] + ["ain%d" % c for c in args.channels])
            start = time.monotonic()
            for i in range(args.count):
                if args.interval:
                    delay = start + i * args.interval - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                t = time.monotonic() - start
                codes = b.read_adc()
                writer.writerow(["%.6f" % t] + ["%.5f" % volts(k) for k in codes])
        finally:
            if out is not sys.stdout:
                out.close()
    return 0


def _board_arg(p):
    p.add_argument("board", type=_int, metavar="BOARD", help="board handle, 0 to 15")


def add_subcommands(sub):
    _add(sub, "list", "list the boards that open, with their names", cmd_list)

    p = _add(sub, "ain", "read analog inputs: codes and volts", cmd_ain)
    _board_arg(p)
    p.add_argument("channels", nargs="*", type=_int, metavar="CH", help="channels (default all 16)")

    p = _add(sub, "dac", "set an analog output", cmd_dac, json_output=False)
    _board_arg(p)
    p.add_argument("channel", type=_int, metavar="CH", help="DAC channel 0 to 3")
    p.add_argument("value", metavar="VALUE", help="signed code, 8191 is 10 V (limited to 8191)")
    p.add_argument("--volts", action="store_true", help="VALUE is in volts, -10 to 10")

    p = _add(sub, "dio", "read digital groups, or set a group's output word", cmd_dio)
    _board_arg(p)
    p.add_argument("group", nargs="?", type=_int, metavar="GROUP", help="group 0 to 2")
    p.add_argument("word", nargs="?", type=_int, metavar="WORD", help="output word to write")

    p = _add(sub, "counter", "show a counter channel: mode, latch and flags", cmd_counter)
    _board_arg(p)
    p.add_argument("channel", type=_int, metavar="CH", help="counter channel 0 to 5")

    p = _add(sub, "eeprom", "dump the EEPROM or write one byte", cmd_eeprom)
    _board_arg(p)
    p.add_argument("action", nargs="?", choices=["dump", "write"], default="dump")
    p.add_argument("address", nargs="?", type=_int, metavar="ADDR")
    p.add_argument("byte", nargs="?", type=_int, metavar="BYTE")

    p = _add(sub, "watch", "print each interrupt notification until Ctrl-C", cmd_watch)
    _board_arg(p)
    p.add_argument("--dio", action="append", type=_dio_spec, default=[], metavar="GROUP[:MASK]",
                   help="capture rising edges of these digital channels and interrupt on them")
    p.add_argument("--counter", action="append", type=_int, default=[], metavar="CH",
                   help="run counter CH as a timer that interrupts --hz times a second")
    p.add_argument("--hz", type=float, default=10.0, help="timer rate (default 10)")
    p.add_argument("--count", type=int, default=0, help="stop after N notifications")
    p.add_argument("--seconds", type=float, default=0, help="stop after this many seconds")

    p = _add(sub, "scan", "timestamped analog samples as CSV", cmd_scan, json_output=False)
    _board_arg(p)
    p.add_argument("--channels", type=_channels, required=True, metavar="LIST",
                   help="channels, e.g. 0-3 or 0,2,5")
    p.add_argument("--count", type=int, required=True, metavar="N", help="number of scans")
    p.add_argument("--interval", type=float, default=0, metavar="S",
                   help="seconds between scans (default: as fast as they run)")
    p.add_argument("--csv", metavar="FILE", help="write to FILE instead of standard output")


def build_parser():
    parser = argparse.ArgumentParser(
        prog="vq9", description="Vortalis Q9 boards from the command line."
    )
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


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except Vq9Error as e:
        text = " ".join(str(e).split())
        if e.word and describe(e.word) not in text:
            text += ": " + describe(e.word)
        print("vq9: error: %s" % text, file=sys.stderr)
        return 1
    except BrokenPipeError:
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        return 1
