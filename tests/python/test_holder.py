"""`vq9 serve` keeps boards open: the other commands go through it and
leave the board as it is."""

import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import errors_of, ok, vq9

BOUND_SECONDS = 60


def start_holder(*boards, env=None):
    p = subprocess.Popen([sys.executable, "-m", "vq9drv", "serve", *boards],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = p.stdout.readline()  # printed once it listens
    if not line.startswith("vq9 serve: holding"):
        p.kill()
        pytest.fail("vq9 serve did not start: %s %s" % (line, p.communicate()[1]))
    return p


def stop_holder(p):
    p.send_signal(signal.SIGTERM)
    try:
        return p.communicate(timeout=BOUND_SECONDS)
    finally:
        p.kill()


@pytest.fixture
def held(sim):
    p = start_holder("1")
    yield p
    _, err = stop_holder(p)
    assert p.returncode == 0 and "Traceback" not in err


def test_commands_through_the_holder_leave_the_outputs_as_they_are(sim, held):
    ok("dac", "1", "2", "-5", "--volts")
    ok("dio", "1", "1", "0x00FF")
    for command in (["list"], ["ain", "1", "0"], ["counter", "1", "0"], ["eeprom", "1"]):
        r = vq9(*command)
        assert r.returncode == 0 and r.stderr == "", (command, r.stderr)
    state = sim.state(1)
    assert state["dac"][2] == -4096 and state["dio_out"][1] == 0x00FF
    rows = json.loads(ok("dio", "1", "--json"))
    assert rows[1]["out"] == 0x00FF
    assert rows[1]["out_is"] == "last written through vq9 serve (pid %d)" % held.pid
    assert json.loads(ok("list", "--json"))[1]["held_by"] == held.pid


def test_scan_and_watch_through_the_holder(sim, held):
    sim.set(1, "ain.4", 2.5)
    out = ok("scan", "1", "--channels", "4", "--count", "3")
    assert [line.split(",")[1] for line in out.splitlines()[1:]] == ["2.50000"] * 3
    out = ok("watch", "1", "--counter", "3", "--hz", "50", "--count", "3", "--json",
             timeout=BOUND_SECONDS)
    assert [json.loads(line)["n"] for line in out.splitlines()] == [1, 2, 3]
    # The command's capture ends with it: the next one may capture again.
    out = ok("watch", "1", "--counter", "3", "--hz", "50", "--count", "1", "--json",
             timeout=BOUND_SECONDS)
    assert json.loads(out)["source"] == "overflow3"


def test_errors_come_back_from_the_holder_as_one_line(sim, held):
    sim.set(1, "fault.i2c-no-ack", 1)
    try:
        r = vq9("eeprom", "1", "write", "0", "0")
    finally:
        sim.set(1, "fault.i2c-no-ack", 0)
    assert r.returncode == 1 and r.stderr.count("\n") == 1 and "ErrI2C" in r.stderr


def test_a_second_holder_of_the_board_is_refused(sim, held):
    r = vq9("serve", "1")
    assert r.returncode == 1
    assert r.stderr == "vq9: error: board 1 is already held by vq9 serve (pid %d)\n" % held.pid


def test_a_killed_holder_is_passed_over(sim):
    p = start_holder("1")
    p.kill()
    p.wait(timeout=BOUND_SECONDS)
    r = vq9("ain", "1", "0")  # its socket is left behind, but nobody answers
    assert r.returncode == 0 and "initialised it" in r.stderr
    stop_holder(start_holder("1"))  # and a new holder takes its place


def test_the_runtime_directory_is_private(sim, held, runtime_dir):
    sockets = [os.path.join(runtime_dir, "vq9", n) for n in os.listdir(os.path.join(runtime_dir, "vq9"))]
    assert sockets and all(os.stat(s).st_mode & 0o077 == 0 for s in sockets)
    assert os.stat(os.path.join(runtime_dir, "vq9")).st_mode & 0o777 == 0o700


def test_a_holder_of_simulated_boards_keeps_them_between_commands(tmp_path):
    env = dict(os.environ, VQ9DRV_SIMULATE="boards=2")
    p = start_holder("0", env=env)
    try:
        ok("dac", "0", "1", "2.5", "--volts", env=env)
        ok("dio", "0", "2", "0x0F0F", env=env)
        rows = json.loads(ok("dio", "0", "2", "--json", env=env))
        assert rows[0]["out"] == 0x0F0F and "vq9 serve" in rows[0]["out_is"]
        r = vq9("ain", "0", "0", env=env)
        assert r.returncode == 0 and errors_of(r.stderr) == [] and "initialised" not in r.stderr
    finally:
        stop_holder(p)
