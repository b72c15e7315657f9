"""Interrupt FIFO buffer sets: entries captured by the driver without the
interrupt function."""

import struct
from collections import namedtuple

# One captured entry as the driver writes it: the capture's sequence number
# in its run (from 1; a gap shows captures dropped while the buffers were
# full), the board time at the interrupt in microseconds (low 32 bits), and
# one 32-bit value per word of the set's word list.
FifoEntry = namedtuple("FifoEntry", "sequence time_us values")


class IrqFifoSet:
    """A FIFO buffer set of one interrupt source, made by
    Board.open_irq_fifo_buffers(). A context manager: closes on exit."""

    def __init__(self, board, source, word_count, buffers):
        self.board = board
        self.source = source
        self.buffers = buffers
        self.entry_size = 8 + 4 * word_count
        self._format = "<II%dI" % word_count

    def fetch(self, max_entries=None):
        """Moves captured entries out, oldest first: at most `max_entries`
        (default: as many as the set has buffers). A list of FifoEntry;
        empty when nothing was captured."""
        n = self.buffers if max_entries is None else max_entries
        data = self.board.fetch_irq_fifo_buffers(self.source, max(n, 0) * self.entry_size)
        entries = []
        for off in range(0, len(data) - self.entry_size + 1, self.entry_size):
            seq, t, *values = struct.unpack_from(self._format, data, off)
            entries.append(FifoEntry(seq, t, tuple(values)))
        return entries

    def close(self):
        """Closes the set: the source's interrupt off, entries discarded."""
        if self.board.is_open:
            self.board.close_irq_fifo_buffers(self.source)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
