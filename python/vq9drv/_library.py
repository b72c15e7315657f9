"""Finding and loading the C library, with the exact C types of its exports."""

import ctypes
import os
import sys
import threading

from .errors import LibraryNotFoundError

# The environment variable that names the library file to load.
LIBRARY_VARIABLE = "VQ9DRV_LIBRARY"

if sys.platform == "win32":
    INSTALLED_NAME = "vq9drv.dll"
elif sys.platform == "darwin":
    INSTALLED_NAME = "libvq9drv.1.dylib"
else:
    INSTALLED_NAME = "libvq9drv.so.1"

u8 = ctypes.c_uint8
u16 = ctypes.c_uint16
i16 = ctypes.c_int16
u32 = ctypes.c_uint32
i32 = ctypes.c_int32
P = ctypes.POINTER

# The interrupt function and the error callback; the exports use the C
# calling convention on every platform.
IsrFunction = ctypes.CFUNCTYPE(None)
ErrorCallback = ctypes.CFUNCTYPE(None, u32)

# name: (result type, argument types), in the order of the header.
PROTOTYPES = {
    "VQ9_OpenBoard": (None, [u32, u32, IsrFunction, i32]),
    "VQ9_CloseBoard": (None, [u32]),
    "VQ9_GetAddress": (u32, [u32]),
    "VQ9_GetErrors": (u32, [u32]),
    "VQ9_SetErrCallback": (None, [u32, ErrorCallback]),
    "VQ9_RegRead": (u16, [u32, u16]),
    "VQ9_RegWrite": (None, [u32, u16, u16]),
    "VQ9_InterruptEnable": (None, [u32, u16]),
    "VQ9_InterruptStatus": (None, [u32, P(u16)]),
    "VQ9_I2CRead": (u8, [u32, u8]),
    "VQ9_I2CWrite": (None, [u32, u8, u8]),
    "VQ9_ResetADC": (None, [u32, P(u8)]),
    "VQ9_ReadADC": (None, [u32, P(u16)]),
    "VQ9_StartADC": (None, [u32]),
    "VQ9_WaitDoneADC": (None, [u32, P(u16)]),
    "VQ9_WriteDAC": (None, [u32, u16, i16]),
    "VQ9_WriteTrimDAC": (None, [u32, u8, u8]),
    "VQ9_BackupEnableGet": (u16, [u32]),
    "VQ9_BackupEnableSet": (None, [u32, u16]),
    "VQ9_ChargeEnableGet": (u16, [u32]),
    "VQ9_ChargeEnableSet": (None, [u32, u16]),
    "VQ9_WatchdogTimeout": (u16, [u32]),
    "VQ9_WatchdogEnableGet": (u16, [u32]),
    "VQ9_WatchdogEnableSet": (None, [u32, u16]),
    "VQ9_WatchdogPeriodGet": (u16, [u32]),
    "VQ9_WatchdogPeriodSet": (None, [u32, u16]),
    "VQ9_WatchdogReset": (None, [u32]),
    "VQ9_DIOReadBank": (u16, [u32, u16]),
    "VQ9_DIOWriteBankGet": (u16, [u32, u16]),
    "VQ9_DIOWriteBankSet": (None, [u32, u16, u16]),
    "VQ9_DIOEdgeGet": (u16, [u32, u16]),
    "VQ9_DIOEdgeSet": (None, [u32, u16, u16]),
    "VQ9_DIOCapEnableGet": (u16, [u32, u16]),
    "VQ9_DIOCapEnableSet": (None, [u32, u16, u16, u16]),
    "VQ9_DIOCapReset": (None, [u32, u16, u16]),
    "VQ9_DIOCapStatus": (u16, [u32, u16]),
    "VQ9_DIOIntEnableGet": (u16, [u32, u16]),
    "VQ9_DIOIntEnableSet": (None, [u32, u16, u16]),
    "VQ9_DIOModeGet": (u16, [u32, u16]),
    "VQ9_DIOModeSet": (None, [u32, u16, u16]),
    "VQ9_DO_SetActive": (None, [u32, u16]),
    "VQ9_DO_SetInActive": (None, [u32, u16]),
    "VQ9_CounterModeSet": (None, [u32, u16, u16]),
    "VQ9_CounterModeGet": (u16, [u32, u16]),
    "VQ9_CounterEnableSet": (None, [u32, u16, u16]),
    "VQ9_CounterPreload": (None, [u32, u16, u32]),
    "VQ9_CounterLoadTrigSet": (None, [u32, u16, u16]),
    "VQ9_CounterLatchSourceSet": (None, [u32, u16, u16]),
    "VQ9_CounterReadLatch": (u32, [u32, u16]),
    "VQ9_CounterCapStatus": (u16, [u32]),
    "VQ9_CounterCapFlagsReset": (None, [u32, u16]),
    "VQ9_CounterSoftIndex": (None, [u32, u16]),
    "VQ9_CounterIntSourceSet": (None, [u32, u16, u16]),
    "OpenIrqFifoBuffers": (None, [u32, u32, P(u32), u32, P(i32)]),
    "CloseIrqFifoBuffers": (None, [u32, u32]),
    "FetchIrqFifoBuffers": (u32, [u32, u32, ctypes.c_void_p, u32]),
}

_HOW_TO_GET_IT = (
    "Build the library with `make build` (it is then build/lib/{name}) and "
    "install it with `cmake --install build --prefix PREFIX`; then pass its "
    "path to vq9drv.load(), or set {var} to it."
)


def _installed_tree_library():
    """The library of the tree that `cmake --install` put this package into."""
    try:
        from . import _installed  # written at install time
    except ImportError:
        return None
    return os.path.normpath(os.path.join(os.path.dirname(__file__), _installed.LIBRARY))


def candidates(path=None):
    """Where the library is looked for: (what, location) pairs. A path given
    or $VQ9DRV_LIBRARY is the only place tried, so that a wrong one is
    reported rather than passed over for another library."""
    if path is not None:
        return [("the path given", os.fspath(path))]
    env = os.environ.get(LIBRARY_VARIABLE)
    if env:
        return [("$" + LIBRARY_VARIABLE, env)]
    found = []
    tree = _installed_tree_library()
    if tree:
        found.append(("the installed tree", tree))
    found.append(("the system's library search path", INSTALLED_NAME))
    return found


def _bind(lib):
    for name, (restype, argtypes) in PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def load(path=None):
    """Loads the C library: `path` if given, else $VQ9DRV_LIBRARY if set,
    else the library installed with this package, else the installed name
    through the system's search path. Raises LibraryNotFoundError listing
    every place tried and why it failed."""
    tried = []
    for what, location in candidates(path):
        try:
            lib = ctypes.CDLL(location)
        except OSError as e:
            tried.append("%s: %s (%s)" % (what, location, e))
            continue
        try:
            return _bind(lib)
        except AttributeError as e:
            tried.append("%s: %s (not this library: %s)" % (what, location, e))
    raise LibraryNotFoundError(
        "cannot load the vq9drv C library. Looked in:\n  "
        + "\n  ".join(tried)
        + "\n"
        + _HOW_TO_GET_IT.format(name=INSTALLED_NAME, var=LIBRARY_VARIABLE)
    )


_loaded = {}
_load_lock = threading.Lock()


def library(path=None):
    """The library loaded from `path`, or by load()'s search without one;
    each is loaded once."""
    key = os.fspath(path) if path is not None else None
    with _load_lock:
        if key not in _loaded:
            _loaded[key] = load(path)
        return _loaded[key]
