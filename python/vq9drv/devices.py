"""Names of the installed boards, found as the library finds them, without
opening one.

The C library has no export for a board's name. With $VQ9DRV_SIMULATE set,
the library serves simulated boards itself and the names are those it gives
them. Otherwise, on systems where driver-served boards appear in a device
directory, the names are read from it, in the library's order (handle n is
entry n), from a directory the library trusts.
"""

import json
import os
import re
import stat
import sys

CLASS_DIRECTORY = "{4D36E96C-E325-11CE-BFC1-08002BE10318}"
DEVICE_DIR_VARIABLE = "VQ9DRV_DEVICE_DIR"
SIMULATE_VARIABLE = "VQ9DRV_SIMULATE"
MAX_BOARDS = 16
SIMULATED_NAME = "Vortalis Q9 data-acquisition board %d"
_BOARD = re.compile(r"^board(\d+)$")


class ListingError(Exception):
    """The boards cannot be listed: the message says why."""


def simulation():
    """$VQ9DRV_SIMULATE when it asks for simulated boards, else None."""
    return os.environ.get(SIMULATE_VARIABLE) or None


def simulated_boards(spec):
    """The number of boards the text of $VQ9DRV_SIMULATE makes: boards=N,
    else as many as its configuration file names, at least one. Raises
    ListingError for a text the library refuses."""
    boards, config = 0, None
    for item in spec.split(","):
        if not item:
            continue
        key, eq, value = item.partition("=")
        if not eq:
            key, value = "config", item
        if key == "boards" and value.isdigit() and len(value) <= 2 and 1 <= int(value) <= MAX_BOARDS:
            boards = int(value)
        elif key in ("config", "eeprom") and value:
            config = value if key == "config" else config
        elif key == "boards":
            raise ListingError("%s=%s: boards must be 1 to 16, not '%s'" % (SIMULATE_VARIABLE, spec, value))
        else:
            raise ListingError("%s=%s: '%s' is neither boards=N, config=FILE nor eeprom=FILE"
                               % (SIMULATE_VARIABLE, spec, item))
    if not boards and config:
        try:
            with open(config, encoding="utf-8") as f:
                described = json.load(f).get("boards")
        except (OSError, ValueError, AttributeError):
            described = None
        if isinstance(described, list):
            boards = min(len(described), MAX_BOARDS)
    return max(boards, 1)


def _trusted_directory(path):
    """True for a directory of this user or root, not a link, that group and
    others cannot write: the only kind the library looks in."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return (stat.S_ISDIR(st.st_mode) and st.st_uid in (os.getuid(), 0)
            and not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH))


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


def find_boards():
    """(where, [name of entry 0, name of entry 1, ...]) as the library finds
    the boards, or None where they are not listed in a directory. Raises
    ListingError when the library would find none for a reason to tell."""
    spec = simulation()
    if spec is not None:
        count = simulated_boards(spec)
        return "%s=%s" % (SIMULATE_VARIABLE, spec), [SIMULATED_NAME % i for i in range(count)]
    root = device_directory()
    if root is None:
        return None
    class_dir = os.path.join(root, CLASS_DIRECTORY)
    if not os.path.exists(root):
        return root, []
    for d in (root, class_dir):
        if os.path.exists(d) and not _trusted_directory(d):
            raise ListingError("%s is not a directory of this user that only it may write; "
                               "the library looks for no board there" % d)
    try:
        files = os.listdir(class_dir)
    except OSError:
        return root, []
    indices = sorted(int(m.group(1)) for m in map(_BOARD.match, files) if m)
    names = []
    for n in indices:
        path = os.path.join(class_dir, "board%d" % n)
        text = ""
        if not os.path.islink(path + ".info"):
            try:
                with open(path + ".info", encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                pass
        names.append(_info_value(text, "FriendlyName") or _info_value(text, "DeviceDesc") or path)
    return root, names


def list_devices():
    """As find_boards(), with no board where it raises."""
    try:
        return find_boards()
    except ListingError:
        root = simulation() and SIMULATE_VARIABLE
        return root or device_directory(), []
