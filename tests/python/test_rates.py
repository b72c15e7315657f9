"""Timers reach their rate through the daemon: the example and `vq9 watch`
at 1, 3 and 5 kHz. Both count the interrupts the driver captured, by the
board's clock, so a busy machine delays their output but not the count."""

import json
import os
import re

import pytest

from conftest import SOURCE, ok, run_python

RATES_HZ = (1000, 3000, 5000)
TOLERANCE = 0.10
SECONDS = 1.5
BOUND_SECONDS = 120


@pytest.mark.parametrize("hz", RATES_HZ)
def test_count_interrupts_example_reaches_its_rate(sim, hz):
    r = run_python(os.path.join(SOURCE, "examples", "count_interrupts.py"), "--hz", str(hz),
                   "--seconds", str(SECONDS), "--channel", "1", timeout=BOUND_SECONDS)
    assert r.returncode == 0, r.stderr
    count, rate = re.match(r"(\d+) interrupts in [\d.]+ s: ([\d.]+) Hz", r.stdout).groups()
    assert abs(float(rate) - hz) <= TOLERANCE * hz, r.stdout
    assert int(count) > hz * SECONDS / 2, r.stdout


@pytest.mark.parametrize("hz", RATES_HZ)
def test_watch_reaches_its_rate(sim, hz):
    out = ok("watch", "0", "--counter", "4", "--hz", str(hz), "--seconds", str(SECONDS), "--json",
             timeout=BOUND_SECONDS)
    lines = [json.loads(line) for line in out.splitlines()]
    assert {line["source"] for line in lines} == {"overflow4"}
    # Times are the board's; a gap in the sequence numbers shows captures
    # dropped while the buffers were full, which a busy machine may cause.
    count = lines[-1]["sequence"] - lines[0]["sequence"] + 1
    rate = (count - 1) / (lines[-1]["time"] - lines[0]["time"])
    assert abs(rate - hz) <= TOLERANCE * hz, rate
    assert len(lines) > count / 2, (len(lines), count)
