"""Argument types of the `vq9` command line, for argparse, shared by the
modules that add commands to it: a value that does not parse or is out of
range is bad usage, said in one line, before any board is touched."""

import argparse
import ipaddress
import math

from . import counters
from .board import ADC_CHANNELS


def integer(text):
    """An integer in any base Python writes (0x10, 0o20, 16)."""
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not an integer" % text) from None


def ranged(lo, hi):
    """An argparse type: an integer from lo to hi."""

    def parse(text):
        value = integer(text)
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError("%s is out of range (%d to %d)" % (text, lo, hi))
        return value

    return parse


def finite(lo=0.0, hi=math.inf):
    """An argparse type: a finite number from lo to hi."""

    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a number" % text) from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError("%s is not a finite number" % text)
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError("%s is out of range (%g to %g)" % (text, lo, hi))
        return value

    return parse


def timer_hz(text):
    """A counter timer's rate in hertz, one the time base divides to."""
    value = finite(0.0)(text)
    try:
        counters.timer_period(value)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return value


def channels(text):
    """'0-3,8' -> [0, 1, 2, 3, 8], analog input channels 0 to 15."""
    channel = ranged(0, ADC_CHANNELS - 1)
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        first, last = channel(lo), channel(hi) if hi else channel(lo)
        if first > last:
            raise argparse.ArgumentTypeError("empty channel range %r" % part)
        out.extend(range(first, last + 1))
    return out


def is_loopback(host):
    """Whether listening on `host` serves this machine only."""
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"
