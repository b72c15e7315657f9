"""Timed acquisition, counters as measurements and events, against known
simulated signals (tests/python/signals.json), through a vq9sim daemon and
on boards simulated in process: values, rates, time stamps and the overruns
reported. Tolerances hold on a loaded machine; speeds are the bench's."""

import math
import os
import subprocess
import tempfile
import time

import pytest

import vq9drv
from vq9drv import acquire as acquire_module
from conftest import SOURCE, VQ9SIM, Sim

SIGNALS = os.path.join(SOURCE, "tests", "python", "signals.json")
SINE_PEAK, SINE_HZ = 5.0, 2.0
RAMP_START, RAMP_RISE, RAMP_HZ = -4.0, 8.0, 1.0
CONSTANT = 3.3
LSB = 20.0 / 65536


def _wait_for_daemon(sim, daemon, seconds=30):
    deadline = time.monotonic() + seconds
    while sim.run("state", "0").returncode != 0:
        assert daemon.poll() is None, "vq9sim ended"
        assert time.monotonic() < deadline, "vq9sim did not answer within %d s" % seconds
        time.sleep(0.1)


@pytest.fixture(scope="module", params=["daemon", "inprocess"])
def signals(request):
    """Board 0 with the signals of signals.json; the Sim for the daemon, None
    in process. The library enumerates anew once no board is open, so the
    environment chosen here holds for this module's boards."""
    saved = {k: os.environ.get(k) for k in ("VQ9DRV_DEVICE_DIR", "VQ9DRV_SIMULATE")}
    try:
        if request.param == "inprocess":
            os.environ["VQ9DRV_SIMULATE"] = SIGNALS
            yield None
            return
        with tempfile.TemporaryDirectory() as work:
            directory = os.path.join(work, "dev")
            os.mkdir(directory, 0o700)
            os.environ["VQ9DRV_DEVICE_DIR"] = directory
            daemon = subprocess.Popen(
                [VQ9SIM, "serve", "--dir", directory, "--config", SIGNALS],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            sim = Sim(directory)
            try:
                _wait_for_daemon(sim, daemon)
                yield sim
            finally:
                daemon.terminate()
                daemon.wait(timeout=30)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


@pytest.fixture
def board(signals):
    with vq9drv.Board(0) as b:
        yield b


def check_signals(volts, times):
    """The constant, the sine and the ramp at the times given."""
    volts = [list(row) for row in volts]
    times = list(times)
    assert all(abs(row[2] - CONSTANT) <= LSB for row in volts)
    # The sine, fitted with its known frequency: amplitude and a small
    # residual say the time stamps are the scans' times.
    w = 2 * math.pi * SINE_HZ
    import numpy as np

    basis = np.array([[math.sin(w * t), math.cos(w * t), 1.0] for t in times])
    sine = np.array([row[0] for row in volts])
    coef, *_ = np.linalg.lstsq(basis, sine, rcond=None)
    residual = sine - basis @ coef
    # (A simulator starved of the processor runs its board behind the clock
    # for a while, which bends the sine a little.)
    assert abs(math.hypot(coef[0], coef[1]) - SINE_PEAK) < 0.1 * SINE_PEAK
    assert float(np.sqrt(np.mean(residual ** 2))) < 0.1 * SINE_PEAK
    # The ramp rises RAMP_RISE * RAMP_HZ volts a second between its wraps;
    # taken over 20 ms or more, the delay of a conversion after its time
    # stamp hardly shows.
    step = max(1, round(0.02 * len(times) / max(times[-1] - times[0], 1e-9)))
    slopes = [
        (b[1] - a[1]) / (tb - ta)
        for a, b, ta, tb in zip(volts, volts[step:], times, times[step:])
        if b[1] > a[1] and tb > ta
    ]
    assert slopes, "no two scans on one rise of the ramp"
    good = [s for s in slopes if abs(s - RAMP_RISE * RAMP_HZ) < 0.25 * RAMP_RISE * RAMP_HZ]
    assert len(good) >= 0.9 * len(slopes), sorted(slopes)[:: max(1, len(slopes) // 10)]


@pytest.mark.parametrize("rate, samples", [(50.0, 60), (400.0, 300), (1000.0, 500)])
def test_acquire_gives_the_signals_at_the_rate_with_every_miss_counted(board, rate, samples):
    result = board.acquire([0, 1, 2], rate, samples, on_overrun="report")
    r = result.report
    assert result.volts.shape == (samples, 3) and result.times.shape == (samples,)
    assert r.scans == samples and r.dropped == 0 and r.rate_asked == rate
    check_signals(result.volts, result.times)
    times = list(result.times)
    assert times == sorted(times) and 0 <= times[0] < (1 + r.missed) / rate
    # Each scan lies within one period after a deadline of the grid, so the
    # time of the last is the scans and the missed deadlines, to one period.
    slots = times[-1] * rate
    assert abs(slots - (samples - 1 + r.missed)) < 1, (slots, r)
    assert len(r.missed_times) == min(r.missed, 4096)
    assert 0 <= r.late_mean <= r.late_max < 1.0 / rate and r.spread <= r.late_max
    # The rate reached is over the first scan to the last: the deadlines
    # missed before the first (the thread starting) are not in it.
    between = r.missed - sum(1 for t in r.missed_times if t < times[0])
    assert abs(r.rate - rate * (samples - 1) / (samples - 1 + between)) <= rate * 2 / samples


def test_acquire_back_to_back_and_as_lists_without_numpy(board, monkeypatch):
    monkeypatch.setattr(acquire_module, "_np", False)
    result = board.acquire([2, 0], None, 40)
    assert isinstance(result.volts, list) and len(result.volts) == 40
    assert all(len(row) == 2 and abs(row[0] - CONSTANT) <= LSB for row in result.volts)
    assert result.report.missed == 0 and result.report.rate > 0
    assert result.report.late_max == 0 and result.report.spread == 0


def test_a_rate_beyond_the_transport_raises_with_the_misses(board):
    with pytest.raises(vq9drv.OverrunError) as caught:
        board.acquire([0], 1e6, 50)
    e = caught.value
    assert e.report.missed > 0 and e.report.scans == 50
    assert e.result.report is e.report and len(e.result.times) == 50
    assert e.report.rate < 1e6


@pytest.mark.parametrize("args, text", [
    (([16], 100, 10), "channel 16"),
    (([], 100, 10), "1 to 16 channels"),
    (([0], 0, 10), "rate"),
    (([0], float("nan"), 10), "rate"),
    (([0], 100, 0), "samples"),
])
def test_acquire_refuses_arguments_out_of_range(board, args, text):
    with pytest.raises(ValueError, match=text):
        board.acquire(*args)


def test_stream_yields_blocks_in_order_until_stopped(board):
    blocks = []
    with board.stream([1, 2], 500, 50, on_overrun="report") as stream:
        for block in stream:
            blocks.append(block)
            if len(blocks) == 4:
                stream.stop()
        report = stream.report()
    assert [b.index for b in blocks] == [0, 50, 100, 150]
    assert all(b.volts.shape == (50, 2) for b in blocks)
    times = [t for b in blocks for t in b.times]
    assert times == sorted(times)
    # The pacing went on after the last block read: its misses count too.
    assert (times[-1] - times[0]) * 500 < 199 + report.missed + 1
    assert all(abs(v - CONSTANT) <= LSB for b in blocks for v in b.volts[:, 1])


def test_other_scans_are_refused_while_a_stream_paces_the_board(board):
    with board.stream([1, 2], 200, 20, on_overrun="report") as stream:
        with pytest.raises(vq9drv.Vq9Error, match="paces its scans"):
            board.scan(vq9drv.poll_list([5]))
        block = next(stream)
        assert all(abs(v - CONSTANT) <= LSB for v in block.volts[:, 1])
    board.scan(vq9drv.poll_list([5]))  # free again once the stream is closed


def test_a_slow_stream_reader_gets_dropped_scans_reported(board):
    with board.stream([2], 1000, 10, buffer=10, on_overrun="report") as stream:
        next(stream)
        time.sleep(0.3)
        block = next(stream)
        assert stream.report().dropped > 0 and block.index == 10
    with board.stream([2], 1e6, 10) as stream:
        with pytest.raises(vq9drv.OverrunError) as caught:
            next(stream)
    assert caught.value.report.missed > 0 and len(caught.value.result.times) == 10


def test_a_scan_that_fails_ends_the_acquisition_with_its_error(board, signals):
    if signals is None:
        pytest.skip("faults are switched through the daemon")
    signals.set(0, "fault.bus-error", 1)
    try:
        with pytest.raises(vq9drv.Vq9TimeoutError):
            board.acquire([0], 100, 20)
    finally:
        signals.set(0, "fault.bus-error", 0)
    assert board.acquire([2], 100, 5).report.scans == 5


@pytest.mark.parametrize("channel, hz", [(3, 12345), (1, 1000)])
def test_frequency_over_a_gate_of_the_partner(board, channel, hz):
    with vq9drv.FrequencyCounter(board, channel, gate=0.1) as counter:
        assert counter.gate_channel == (channel + 3) % 6
        readings = [counter.read() for _ in range(2)]
    assert all(abs(f - hz) <= 1 / 0.1 for f in readings), readings
    assert abs(vq9drv.frequency(board, channel, 0.05) - hz) <= 1 / 0.05


def test_edge_count_follows_the_clock_input(board):
    with vq9drv.EdgeCounter(board, 2) as edges:
        before = time.monotonic()
        first = edges.count()
        time.sleep(0.2)
        second = edges.count()
        after = time.monotonic()
    assert second > first
    assert second - first <= 5000 * (after - before) + 2


def test_timer_overflows_come_as_events_with_board_time(board):
    with vq9drv.PeriodicTimer(board, 5, 200) as timer, timer.ticks() as ticks:
        events = []
        deadline = time.monotonic() + 30
        while len(events) < 40 and time.monotonic() < deadline:
            events += ticks.read(timeout=1)
    assert timer.period == 0.005 and len(events) >= 40
    assert {e.source for e in events} == {"counter5.overflow"}
    seqs = [e.sequence for e in events]
    assert seqs == sorted(seqs) and ticks.lost == sum(e.lost for e in events)
    assert sum(e.lost for e in events[1:]) == seqs[-1] - seqs[0] - (len(seqs) - 1)
    spacing = (events[-1].time - events[0].time) / (seqs[-1] - seqs[0])
    assert abs(spacing - 0.005) < 0.0005, spacing


def test_digital_edges_come_as_events(board, signals):
    if signals is None:
        pytest.skip("inputs are changed through the daemon")
    signals.set(0, "din.0", 0)
    with board.events(dio=[0, 1]) as events:
        for word in (0x1, 0x0, 0x3):
            signals.set(0, "din.0", word)
            time.sleep(0.05)
        got = []
        deadline = time.monotonic() + 10
        while len(got) < 3 and time.monotonic() < deadline:
            got += events.read(timeout=0.5)
    assert sorted(e.source for e in got) == ["dio0", "dio0", "dio1"]
    assert [e.time for e in got] == sorted(e.time for e in got)
    assert got[-1].time - got[0].time >= 0.05 and events.lost == 0
