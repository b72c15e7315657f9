"""Python interface of vq9drv, the programming interface of the Vortalis Q9
data-acquisition boards, over its C library (loaded with ctypes).

    import vq9drv
    with vq9drv.Board(0) as board:
        board.reset_adc(vq9drv.poll_list([0, 1]))
        print([vq9drv.volts(c) for c in board.read_adc()])

The C library is loaded on first use from the path given to Board(...,
library=PATH) or vq9drv.load(PATH), else from $VQ9DRV_LIBRARY, else from the
tree this package was installed into, else by its installed name.
"""

from ._library import LIBRARY_VARIABLE, load
from .acquire import Acquisition, Block, OverrunError, PacingReport, Stream
from .board import Board, InterruptStatus, dac_code, poll_list, volts
from .counters import CounterSetup, decode_setup, encode_setup, start_timer
from .errors import (
    ERROR_BITS,
    AlreadyOpenError,
    BoardClosedError,
    BoardFaultError,
    BoardNotFoundError,
    I2CError,
    IllegalParamError,
    LibraryNotFoundError,
    StartupError,
    Vq9Error,
    Vq9TimeoutError,
    bit_names,
    describe,
)
from .events import Event, EventReader
from .fifo import FifoEntry, IrqFifoSet
from .measure import EdgeCounter, FrequencyCounter, PeriodicTimer, frequency

__version__ = "1.0.0"

__all__ = [
    "Acquisition",
    "Block",
    "EdgeCounter",
    "Event",
    "EventReader",
    "FrequencyCounter",
    "OverrunError",
    "PacingReport",
    "PeriodicTimer",
    "Stream",
    "frequency",
    "AlreadyOpenError",
    "Board",
    "BoardClosedError",
    "BoardFaultError",
    "BoardNotFoundError",
    "CounterSetup",
    "ERROR_BITS",
    "FifoEntry",
    "I2CError",
    "IllegalParamError",
    "InterruptStatus",
    "IrqFifoSet",
    "LIBRARY_VARIABLE",
    "LibraryNotFoundError",
    "StartupError",
    "Vq9Error",
    "Vq9TimeoutError",
    "bit_names",
    "dac_code",
    "decode_setup",
    "describe",
    "encode_setup",
    "load",
    "poll_list",
    "start_timer",
    "volts",
]
