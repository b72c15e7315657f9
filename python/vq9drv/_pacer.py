"""Loading the pacing helper library (libvq9pacer) with ctypes, from beside
the vq9drv C library, with the exact C types of its functions."""

import ctypes
import os
import sys
import threading
from typing import Dict

from .errors import LibraryNotFoundError

INSTALLED_NAME = "libvq9pacer.dylib" if sys.platform == "darwin" else "libvq9pacer.so.1"

i64 = ctypes.c_int64
u64 = ctypes.c_uint64
u32 = ctypes.c_uint32
P = ctypes.POINTER


class Stats(ctypes.Structure):
    """vq9p_stats: what a pacer has done so far (nanoseconds of CLOCK_MONOTONIC)."""

    _fields_ = [
        ("start_ns", i64),
        ("period_ns", i64),
        ("scans", u64),
        ("missed", u64),
        ("dropped", u64),
        ("late_max_ns", i64),
        ("late_sum_ns", ctypes.c_double),
        ("late_sq_ns", ctypes.c_double),
        ("error_word", u32),
        ("running", ctypes.c_int),
    ]


PROTOTYPES = {
    "vq9p_start": (ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_void_p, u32, u32, i64, u64, u32]),
    "vq9p_read": (u32, [ctypes.c_void_p, u32, u32, P(ctypes.c_uint16), P(i64), P(i64), i64]),
    "vq9p_missed": (u32, [ctypes.c_void_p, P(i64), u32]),
    "vq9p_get_stats": (None, [ctypes.c_void_p, P(Stats)]),
    "vq9p_stop": (None, [ctypes.c_void_p]),
    "vq9p_free": (None, [ctypes.c_void_p]),
}

_loaded: Dict[str, ctypes.CDLL] = {}
_lock = threading.Lock()


def candidates(vq9drv_library: ctypes.CDLL):
    """Where the pacer is looked for: beside the vq9drv library that was
    loaded (when it was loaded by path), then by its installed name."""
    found = []
    name = getattr(vq9drv_library, "_name", None)
    if name and os.path.dirname(name):
        found.append(("beside " + name, os.path.join(os.path.dirname(name), INSTALLED_NAME)))
    found.append(("the system's library search path", INSTALLED_NAME))
    return found


def pacer_library(vq9drv_library: ctypes.CDLL) -> ctypes.CDLL:
    """The pacing library that goes with `vq9drv_library`, loaded once.
    Raises LibraryNotFoundError listing each place tried."""
    key = getattr(vq9drv_library, "_name", "") or ""
    with _lock:
        if key in _loaded:
            return _loaded[key]
        tried = []
        for what, location in candidates(vq9drv_library):
            try:
                lib = ctypes.CDLL(location, use_errno=True)
            except OSError as e:
                tried.append("%s: %s (%s)" % (what, location, e))
                continue
            for fn, (restype, argtypes) in PROTOTYPES.items():
                getattr(lib, fn).restype = restype
                getattr(lib, fn).argtypes = argtypes
            _loaded[key] = lib
            return lib
        raise LibraryNotFoundError(
            "cannot load the pacing library %s that timed acquisition needs. Looked in:\n  %s\n"
            "It is built and installed with the vq9drv library (`make build`, "
            "`cmake --install build`)." % (INSTALLED_NAME, "\n  ".join(tried))
        )
