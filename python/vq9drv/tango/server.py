"""Starting the device server: Tango's command line, and the devices'
registration in a Tango database."""

import sys

import tango
from tango.server import run

from . import DEVICE_CLASS, DEVICE_DOMAIN, SERVER, device


def device_name(instance, handle):
    return "%s/%s/%d" % (DEVICE_DOMAIN, instance, handle)


def register(instance, handles):
    """Adds the devices of `handles` to server Vq9Board/INSTANCE in the database
    of TANGO_HOST, with their Handle properties (again, when already
    there)."""
    db = tango.Database()
    for handle in handles:
        info = tango.DbDevInfo()
        info.name = device_name(instance, handle)
        info._class = DEVICE_CLASS
        info.server = "%s/%s" % (SERVER, instance)
        db.add_device(info)
        db.put_device_property(info.name, {"Handle": [str(handle)]})


def tango_arguments(instance, handles, no_database, host, port, verbose):
    """Tango's command line for the server."""
    argv = [SERVER, instance]
    if no_database:
        names = [device_name(instance, h) for h in handles or [0]]
        argv += ["-nodb", "-dlist", ",".join(names)]
    if host or port:
        argv += ["-ORBendPoint", "giop:tcp:%s:%s" % (host or "", port or "")]
    if verbose:
        argv.append("-v%d" % verbose)
    return argv


def serve(instance, handles, no_database, host, port, verbose, library):
    """Runs the server until Tango ends it (SIGINT or SIGTERM); the boards
    close when the process ends."""
    device.library = library
    argv = tango_arguments(instance, handles, no_database, host, port, verbose)
    try:
        if not no_database and handles:
            register(instance, handles)
        run((device.Vq9Board,), args=argv, raises=True)
    except tango.DevFailed as error:
        print("vq9: error: the Tango server did not start: %s"
              % " ".join(e.desc.strip() for e in error.args), file=sys.stderr)
        return 1
    except RuntimeError as error:
        # What omniORB raises for an endpoint it cannot bind, among others.
        where = " (can it listen on %s port %s?)" % (host or "*", port) if port else ""
        print("vq9: error: the Tango server did not start%s: %s" % (where, error),
              file=sys.stderr)
        return 1
    finally:
        device.close_boards()
    return 0
