"""The board's error flag word and the exceptions that name its bits."""

# Bits of the error flag word, as the C header names them. Bits 0 to 15 stay
# set while the board is open; bits 16 to 31 are reported once.
ERROR_BITS = {
    0x00000001: "ErrDriverOpen",
    0x00000002: "ErrBoardDetect",
    0x00000004: "ErrMemAlloc",
    0x00000008: "ErrDmaLock",
    0x00000010: "ErrThreadLaunch",
    0x00000020: "ErrIrqEnable",
    0x00000040: "ErrMissedIrq",
    0x00000080: "ErrBoardObject",
    0x00000100: "ErrDriverVersion",
    0x00010000: "ErrIllegalParam",
    0x00020000: "ErrI2C",
    0x00040000: "ErrTimeout",
}
BY_NAME = {name: bit for bit, name in ERROR_BITS.items()}

STICKY_MASK = 0x0000FFFF


def bit_names(word):
    """Names of the bits set in `word`, lowest first; unnamed bits as hex."""
    names = []
    for b in range(32):
        bit = 1 << b
        if word & bit:
            names.append(ERROR_BITS.get(bit, "0x%08X" % bit))
    return names


def describe(word):
    """'ErrI2C|ErrTimeout (0x00060000)'."""
    return "%s (0x%08X)" % ("|".join(bit_names(word)) or "no error bit", word)


class Vq9Error(Exception):
    """A failure of the board or of the library. `word` is the whole error
    flag word read from the board (0 when the failure raised no bit),
    `bits` the names of its bits, `handle` the board handle or None."""

    def __init__(self, message, word=0, handle=None):
        super().__init__(message)
        self.word = word
        self.handle = handle

    @property
    def bits(self):
        return bit_names(self.word)


class LibraryNotFoundError(Vq9Error):
    """The C library could not be loaded; the message lists where it was
    looked for and how to build and install it."""


class BoardNotFoundError(Vq9Error):
    """No board could be opened at the handle."""


class AlreadyOpenError(Vq9Error):
    """Another Board of this process holds the handle open."""


class BoardClosedError(Vq9Error):
    """A call on a Board that is not open."""


class StartupError(Vq9Error):
    """The board opened with lasting error bits (driver, detection, DMA,
    notification thread, interrupt); it was closed again."""


class BoardFaultError(Vq9Error):
    """A lasting error bit appeared while the board was open, such as
    ErrMissedIrq."""


class IllegalParamError(Vq9Error, ValueError):
    """ErrIllegalParam: an argument out of range."""


class I2CError(Vq9Error):
    """ErrI2C: an I2C transfer to the EEPROM failed."""


class Vq9TimeoutError(Vq9Error, TimeoutError):
    """ErrTimeout: the board did not finish an operation in time."""


# Which class a transient word raises, the first bit found in this order.
_TRANSIENT_CLASSES = (
    (BY_NAME["ErrTimeout"], Vq9TimeoutError),
    (BY_NAME["ErrI2C"], I2CError),
    (BY_NAME["ErrIllegalParam"], IllegalParamError),
)


def error_for(word, handle, during, sticky_new=0):
    """The exception for `word` read after `during` on board `handle`:
    `sticky_new` are the lasting bits that were not set before."""
    where = "board %d: %s" % (handle, during)
    transient = word & ~STICKY_MASK
    if transient:
        cls = Vq9Error
        for bit, c in _TRANSIENT_CLASSES:
            if transient & bit:
                cls = c
                break
        return cls("%s failed: %s" % (where, describe(word)), word, handle)
    return BoardFaultError(
        "%s: %s raised" % (where, "|".join(bit_names(sticky_new))) + " (word 0x%08X)" % word,
        word,
        handle,
    )
