"""The interrupt function of a board whose notifications go to readers on
other threads, as `vq9 watch` and `vq9 serve` take them."""

import queue
import threading
import time

from . import counters

DIO_GROUPS = 3
# Notifications a reader may fall behind by before the newest are dropped.
BACKLOG = 100000


class Notifications:
    """Use as Board(h, on_interrupt=notifications): at each notification it
    reads the captured status, clears the capture flags it names, enables
    the next notification, and hands (time, InterruptStatus) to every
    subscriber's queue. Readers never run on the notification thread, so a
    slow or gone reader does not hold the board's interrupts up."""

    def __init__(self):
        self._lock = threading.Lock()
        self._subscribers = []
        self.dropped = 0

    def subscribe(self):
        q = queue.Queue(BACKLOG)
        with self._lock:
            self._subscribers.append(q)
        return q

    def unsubscribe(self, q):
        with self._lock:
            if q in self._subscribers:
                self._subscribers.remove(q)

    def __call__(self, board):
        status = board.interrupt_status()
        at = time.time()
        for group, word in enumerate(status[:DIO_GROUPS]):
            if word:
                board.dio_cap_reset(group, word)
        for channel in range(counters.CHANNELS):
            if any(counters.channel_flags(status.counter, channel)):
                board.counter_cap_flags_reset(channel)
        board.interrupt_enable(True)
        with self._lock:
            subscribers = list(self._subscribers)
        for q in subscribers:
            try:
                q.put_nowait((at, status))
            except queue.Full:
                self.dropped += 1
