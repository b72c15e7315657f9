"""`vq9 tango`: a Tango Controls device server for this machine's boards.

One device of class Vq9Board per board (see device.py). The server is found
through a Tango database (TANGO_HOST), or runs without one on a fixed port
(--no-database), where clients name its devices in full:
tango://HOST:PORT/vq9/INSTANCE/0#dbase=no.

PyTango (Debian: python3-tango) is imported only when the server runs, so
the other `vq9` commands work without it.
"""

import sys

from ..arguments import integer, is_loopback

# Tango names a server after its class, as its test context does.
SERVER = "Vq9Board"
DEVICE_CLASS = "Vq9Board"
DEVICE_DOMAIN = "vq9"


def add_subcommands(sub):
    p = sub.add_parser(
        "tango",
        help="serve boards as Tango Controls devices",
        description="Run a Tango device server with one Vq9Board device per board, named "
        "vq9/INSTANCE/HANDLE. With a Tango database (TANGO_HOST) it serves the devices "
        "registered for server Vq9Board/INSTANCE, registering those of --boards first; with "
        "--no-database it serves the --boards on --port. The boards stay open until the "
        "server ends (Ctrl-C or SIGTERM).",
    )
    p.set_defaults(run=run)
    p.add_argument("instance", metavar="INSTANCE",
                   help="the server's instance name, e.g. the machine's (rig1)")
    p.add_argument("--boards", type=integer, nargs="+", default=[], metavar="BOARD",
                   help="board handles to serve (without a database: default 0)")
    p.add_argument("--no-database", action="store_true",
                   help="run without a Tango database, on --port")
    p.add_argument("--port", type=int, default=0,
                   help="port to listen on (needed with --no-database)")
    p.add_argument("--host", default=None,
                   help="address to listen on (with --no-database default 127.0.0.1: "
                        "this machine only)")
    p.add_argument("--verbose", "-v", type=int, default=0, metavar="LEVEL",
                   help="Tango's log level 0 to 5 on standard output")


def run(args):
    try:
        import tango  # noqa: F401
    except ImportError as error:
        print("vq9: error: vq9 tango needs PyTango (Debian: apt install python3-tango): %s"
              % error, file=sys.stderr)
        return 1
    from . import server

    if args.no_database and not args.port:
        print("vq9: error: --no-database needs --port", file=sys.stderr)
        return 2
    if not all(0 <= h <= 15 for h in args.boards):
        print("vq9: error: a board handle is 0 to 15", file=sys.stderr)
        return 2
    host = args.host
    if args.no_database:
        host = host or "127.0.0.1"
        if not is_loopback(host):
            print("vq9 tango: listening on %s without a database: whoever reaches the port "
                  "can use the boards (no Tango access control)" % host, file=sys.stderr)
    return server.serve(args.instance, list(dict.fromkeys(args.boards)), args.no_database,
                        host, args.port, args.verbose, args.library)
