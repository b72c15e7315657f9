"""Names of the installed boards, read where the library finds them.

The C library has no export for a board's name. On systems where simulated
and driver-served boards appear in a device directory, the names are read
from it, in the library's order (handle n is entry n).
"""

import os
import re
import sys

CLASS_DIRECTORY = "{4D36E96C-E325-11CE-BFC1-08002BE10318}"
DEVICE_DIR_VARIABLE = "VQ9DRV_DEVICE_DIR"
_BOARD = re.compile(r"^board(\d+)$")


def device_directory():
    """$VQ9DRV_DEVICE_DIR, else the user's runtime directory, as the library
    resolves it; None where boards are not found through a directory."""
    if sys.platform == "win32":
        return None
    d = os.environ.get(DEVICE_DIR_VARIABLE)
    if d:
        return d
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "vq9drv")
    return "/tmp/vq9drv-%d" % os.getuid()


def _info_value(text, key):
    for line in text.splitlines():
        if line.startswith(key + "="):
            return line[len(key) + 1 :]
    return None


def list_devices():
    """(device directory, [name of entry 0, name of entry 1, ...]), or None
    where boards are not listed in a directory."""
    root = device_directory()
    if root is None:
        return None
    class_dir = os.path.join(root, CLASS_DIRECTORY)
    try:
        files = os.listdir(class_dir)
    except OSError:
        return root, []
    indices = sorted(int(m.group(1)) for m in map(_BOARD.match, files) if m)
    names = []
    for n in indices:
        path = os.path.join(class_dir, "board%d" % n)
        try:
            with open(path + ".info", encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        names.append(_info_value(text, "FriendlyName") or _info_value(text, "DeviceDesc") or path)
    return root, names
