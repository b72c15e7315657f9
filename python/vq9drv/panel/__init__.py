"""`vq9 panel`: a live web page for one or more boards.

The panel opens the boards, serves the page on the loopback address unless
told otherwise, prints its URL with a random token and runs until Ctrl-C (or
SIGTERM), which closes the boards.
"""

import signal
import sys

from ..arguments import channels, integer, is_loopback
from . import board_view, server


def add_subcommands(sub):
    p = sub.add_parser(
        "panel",
        help="serve a live web page for boards",
        description="Serve a live web page for a board (or several with --boards): strip "
        "charts of the analog inputs, the outputs, digital I/O, counters, watchdog, "
        "battery, interrupts and errors. Prints the page's URL, which carries a random "
        "token; the boards stay open until Ctrl-C.",
    )
    p.set_defaults(run=run)
    p.add_argument("board", nargs="?", type=integer, metavar="BOARD", help="board handle, 0 to 15")
    p.add_argument("--boards", type=integer, nargs="+", default=[], metavar="BOARD",
                   help="more board handles")
    p.add_argument("--channels", type=channels, default=[0, 1, 2, 3], metavar="LIST",
                   help="analog inputs charted at start, e.g. 0-3 or 0,2,5 (default 0-3)")
    p.add_argument("--rate", type=int, default=100, choices=board_view.SCAN_RATES_HZ,
                   metavar="HZ", help="scans per second at start: %s (default 100)"
                   % ", ".join(map(str, board_view.SCAN_RATES_HZ)))
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1: this machine only)")
    p.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    p.add_argument("--read-only", action="store_true",
                   help="serve a page that cannot change the boards")


def run(args):
    handles = ([] if args.board is None else [args.board]) + args.boards
    if not handles:
        print("vq9: error: name a board (vq9 panel 0) or several (vq9 panel --boards 0 1)",
              file=sys.stderr)
        return 2
    try:
        views = [board_view.BoardView(h, args.channels, args.rate, args.library)
                 for h in dict.fromkeys(handles)]
    except ValueError as error:
        print("vq9: error: %s" % error, file=sys.stderr)
        return 2
    return serve(views, args.host, args.port, args.read_only)


def serve(views, host, port, read_only):
    """Opens the boards, serves the page until Ctrl-C or SIGTERM and closes
    the boards again. A board that does not open raises (after closing
    those opened before it)."""
    signal.signal(signal.SIGTERM, _interrupt)
    opened = []
    try:
        for view in views:
            view.start()
            opened.append(view)
        try:
            panel = server.PanelServer((host, port), views, server.new_token(), read_only)
        except OSError as error:
            print("vq9: error: cannot listen on %s port %d: %s" % (host, port, error.strerror),
                  file=sys.stderr)
            return 1
        if not is_loopback(host):
            print("vq9 panel: listening on %s: whoever reaches it with the URL can use "
                  "the boards" % host, file=sys.stderr)
        print("vq9 panel: %s%s" % (panel.url(), " (read-only)" if read_only else ""), flush=True)
        print("vq9 panel: Ctrl-C stops the panel and closes the boards", flush=True)
        try:
            panel.serve_forever(poll_interval=0.2)
        finally:
            panel.stopping.set()
            panel.server_close()
    except KeyboardInterrupt:
        pass
    finally:
        for view in reversed(opened):
            view.stop()
    return 0


def _interrupt(signum, frame):
    raise KeyboardInterrupt
