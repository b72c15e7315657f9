"""Helpers of the Tango server tests: bounded waits, change events
collected from a subscription, and the server run without a database."""

import contextlib
import queue
import socket
import time

import pytest
import tango
from tango.test_context import MultiDeviceTestContext

from vq9drv.tango.device import Vq9Board, close_boards

EVENT_SECONDS = 15
SERVER_START_SECONDS = 60


def wait_for(what, check, timeout=15.0, interval=0.05):
    """Calls check until it returns a true value; fails naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_served = []


@contextlib.contextmanager
def serve_boards(names):
    """Serves the devices `names` of class Vq9Board in this process without
    a database; yields the test context. The boards close at the end."""
    # Tango's server runs once per process: a second one crashes it.
    if _served:
        pytest.fail("one Tango server per process: run each test file apart (ctest -R tango)")
    _served.append(names)
    context = MultiDeviceTestContext(
        [{"class": Vq9Board, "devices": [{"name": n} for n in names]}],
        host="127.0.0.1", timeout=SERVER_START_SECONDS)
    try:
        with context:
            yield context
    finally:
        close_boards()


class Events:
    """Change events of one attribute, from subscribing on: values, and the
    errors events carried."""

    def __init__(self, proxy, attribute):
        self.proxy = proxy
        self.queue = queue.Queue()
        self.id = proxy.subscribe_event(attribute, tango.EventType.CHANGE_EVENT, self._push)

    def _push(self, event):
        self.queue.put(event.errors if event.err else event.attr_value.value)

    def next(self, what, timeout=EVENT_SECONDS):
        try:
            return self.queue.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("no change event of %s within %d s" % (what, timeout))

    def until(self, what, check, timeout=EVENT_SECONDS):
        """The first event value that satisfies check."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.next(what, max(deadline - time.monotonic(), 0.01))
            if check(value):
                return value

    def close(self):
        self.proxy.unsubscribe_event(self.id)


def reason(failed):
    return failed.value.args[0].reason
