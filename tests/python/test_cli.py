"""The vq9 command as a user runs it."""

import csv
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import errors_of, ok, run_python, vq9

BOUND_SECONDS = 60


def test_list_names_the_served_boards(sim):
    lines = ok("list").splitlines()
    assert [line.split()[0] for line in lines] == ["0", "1"]
    assert "board 1" in lines[1]
    assert [b["handle"] for b in json.loads(ok("list", "--json"))] == [0, 1]


def test_ain_gives_codes_and_volts(sim):
    sim.set(1, "ain.5", 1.25)
    rows = json.loads(ok("ain", "1", "5", "6", "--json"))
    assert rows == [{"channel": 5, "code": 4096, "volts": 1.25},
                    {"channel": 6, "code": 0, "volts": 0.0}]
    assert len(ok("ain", "1").splitlines()) == 16


def test_outputs_written_by_the_tool_show_in_the_simulator(sim):
    # Closing a board leaves its outputs as they are (until the next open).
    ok("dac", "1", "2", "-2.5", "--volts")
    assert sim.state(1)["dac"][2] == -2048
    ok("dio", "1", "1", "0x1234")
    assert sim.state(1)["dio_out"][1] == 0x1234
    sim.set(1, "din.0", 0x00FF)
    rows = json.loads(ok("dio", "1", "--json"))
    assert {k: rows[0][k] for k in ("group", "in", "out")} == {"group": 0, "in": 0x00FF, "out": 0}
    assert rows[0]["out_is"] == "written since this command opened the board"
    r = vq9("dio", "1", "0")
    assert "in 0x00FF (read from the lines)  out 0x0000 (written since" in r.stdout
    # Said once: the open set the outputs to 0, and how to keep them.
    assert r.stderr.count("opening board 1 initialised it (outputs to 0)") == 1
    assert "vq9 serve 1" in r.stderr


def test_eeprom_write_and_dump(sim):
    ok("eeprom", "1", "write", "0x21", "0x7E")
    r = vq9("eeprom", "1", "write", "0x41", "0")  # trim channel 1's byte
    assert r.returncode == 2 and "--force" in r.stderr
    assert sim.state(1)["eeprom"][2 * 0x41 : 2 * 0x42] == "80"  # as every board starts
    ok("eeprom", "1", "write", "0x41", "0x81", "--force")
    assert sim.state(1)["eeprom"][2 * 0x41 : 2 * 0x42] == "81"
    ok("eeprom", "1", "write", "0x41", "0x80", "--force")
    dump = json.loads(ok("eeprom", "1", "--json"))
    assert len(dump) == 256 and dump[0x21] == 0x7E
    assert ok("eeprom", "1").splitlines()[2].startswith("20: FF 7E")


def test_counter_shows_mode_latch_and_flags(sim):
    data = json.loads(ok("counter", "1", "2", "--json"))
    assert set(data) == {"channel", "mode", "setup", "latch", "flags"}
    assert data["flags"] == {"overflow": False, "index": False}


def test_scan_writes_timestamped_samples(sim, tmp_path):
    sim.set(1, "ain.3", -1.0)
    out = tmp_path / "scan.csv"
    ok("scan", "1", "--channels", "2-3", "--count", "4", "--csv", str(out))
    rows = list(csv.reader(out.open()))
    assert rows[0] == ["time_s", "ain2", "ain3"] and len(rows) == 5
    times = [float(r[0]) for r in rows[1:]]
    assert times == sorted(times) and all(abs(float(r[2]) + 1.0) < 0.001 for r in rows[1:])


def test_watch_prints_each_interrupt(sim):
    out = ok("watch", "1", "--counter", "3", "--hz", "20", "--count", "4", "--json", timeout=120)
    lines = [json.loads(line) for line in out.splitlines()]
    assert [line["n"] for line in lines] == [1, 2, 3, 4]
    assert [line["source"] for line in lines] == ["overflow3"] * 4
    # Board time: 20 Hz from one overflow to the next (served late on a busy machine).
    assert lines[3]["time"] - lines[1]["time"] == pytest.approx(0.1, abs=0.02)
    sim.set(1, "din.0", 0)
    p = _start_vq9("watch", "1", "--dio", "0:0x0004", "--count", "1",
                   "--seconds", str(BOUND_SECONDS))
    try:
        while p.poll() is None:  # ends at its first line, or after its --seconds
            sim.set(1, "din.0", 0x0004)  # a rising edge on channel 2
            sim.set(1, "din.0", 0)
            time.sleep(0.1)
        out, err = p.communicate(timeout=BOUND_SECONDS)
    finally:
        p.kill()
    assert p.returncode == 0, err
    assert out.split()[2] == b"dio2"


@pytest.mark.parametrize(
    "args, named",
    [
        (["counter", "1", "2"], None),  # the working case: no error line
        (["ain", "7"], "no such board: 7"),
    ],
)
def test_errors_are_one_line_and_exit_non_zero(sim, args, named):
    r = vq9(*args)
    if named is None:
        assert r.returncode == 0 and errors_of(r.stderr) == []
        return
    assert r.returncode == 1 and "Traceback" not in r.stderr
    assert errors_of(r.stderr) == [line for line in r.stderr.splitlines()]
    assert r.stderr.count("\n") == 1 and r.stderr.startswith("vq9: error: ")
    assert named in r.stderr


@pytest.mark.parametrize(
    "args, named",
    [
        (["ain", "0", "16"], "16 is out of range (0 to 15)"),
        (["ain", "0", "0", "3", "19", "35"], "19 is out of range"),
        (["ain", "16"], "16 is out of range (0 to 15)"),
        (["scan", "0", "--channels", "16-17", "--count", "1"], "16 is out of range"),
        (["dac", "0", "1", "100000"], "100000 is out of range (-8191 to 8191)"),
        (["dac", "0", "9", "0"], "9 is out of range (0 to 3)"),
        (["dac", "0", "1", "12", "--volts"], "12 is out of range (-10 to 10)"),
        (["dac", "0", "1", "inf", "--volts"], "not a finite number"),
        (["dac", "0", "1", "nan", "--volts"], "not a finite number"),
        (["dio", "0", "0", "0x10000"], "0x10000 is out of range"),
        (["dio", "0", "3"], "3 is out of range (0 to 2)"),
        (["counter", "0", "6"], "6 is out of range (0 to 5)"),
        (["eeprom", "0", "write", "300", "1"], "300 is out of range (0 to 255)"),
        (["eeprom", "0", "write", "1", "256"], "256 is out of range (0 to 255)"),
        (["watch", "0", "--counter", "0", "--hz", "0"], "out of range"),
        (["watch", "0", "--counter", "0", "--hz", "3e6"], "out of range"),
        (["watch", "0", "--counter", "0", "--hz", "inf"], "not a finite number"),
        (["watch", "0", "--dio", "3:1"], "3 is out of range"),
        (["watch", "0", "--dio", "2:0x0100"], "channels 40 to 47 capture nothing"),
        (["watch", "0", "--seconds", "-1"], "out of range"),
        (["scan", "0", "--channels", "0", "--count", "1", "--interval", "inf"], "not a finite"),
        (["scan", "0", "--channels", "0", "--count", "0"], "out of range"),
        (["nosuchcommand"], "invalid choice"),
    ],
)
def test_hostile_arguments_are_bad_usage_before_any_open(sim, args, named):
    before = sim.state(0)
    r = vq9(*args)
    assert r.returncode == 2, r.stderr
    assert r.stderr.count("\n") == 1 and r.stderr.startswith("vq9") and named in r.stderr
    assert "Traceback" not in r.stderr and "initialised" not in r.stderr
    assert sim.state(0)["dac"] == before["dac"]


def test_version():
    assert ok("--version").strip() == "vq9 1.0.0"


def test_a_board_held_by_another_process_is_told_apart(sim):
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, vq9drv; b = vq9drv.Board(1).open(); "
         "print('open', flush=True); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        r = vq9("ain", "1")
        assert r.returncode == 1 and r.stderr == "vq9: error: board 1 is held by another process\n"
        listed = json.loads(ok("list", "--json"))  # listing opens nothing
        assert [b["handle"] for b in listed] == [0, 1]
    finally:
        holder.communicate("", timeout=BOUND_SECONDS)


def test_a_csv_path_that_cannot_be_written_is_one_line(sim, tmp_path):
    r = vq9("scan", "1", "--channels", "0", "--count", "1", "--csv", str(tmp_path / "no" / "x.csv"))
    assert r.returncode == 1 and r.stderr.count("\n") == 1
    assert r.stderr.startswith("vq9: error: cannot write ") and "No such file" in r.stderr


def _start_vq9(*args):
    return subprocess.Popen([sys.executable, "-m", "vq9drv", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def test_ctrl_c_ends_a_scan_quietly_with_130(sim):
    p = _start_vq9("scan", "1", "--channels", "0-3", "--count", "100000", "--interval", "0.01")
    try:
        p.stdout.readline()  # header
        p.stdout.readline()  # a first scan: the board is open
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=BOUND_SECONDS)
    finally:
        p.kill()
    assert p.returncode == 130
    assert errors_of(err.decode()) == []


def test_a_closed_pipe_ends_watch_quietly_with_141(sim):
    p = _start_vq9("watch", "1", "--counter", "2", "--hz", "200")
    try:
        lines = [p.stdout.readline(), p.stdout.readline()]  # as `| head -2` does
        p.stdout.close()
        p.wait(timeout=BOUND_SECONDS)
        err = p.stderr.read().decode()
    finally:
        p.kill()
    assert all(line.startswith(b"1 ") or line.startswith(b"2 ") for line in lines)
    assert p.returncode == 141 and errors_of(err) == []


def test_an_eeprom_failure_exits_naming_err_i2c(sim):
    sim.set(1, "fault.i2c-no-ack", 1)
    try:
        r = vq9("eeprom", "1", "write", "0", "0")
    finally:
        sim.set(1, "fault.i2c-no-ack", 0)
    assert r.returncode == 1 and "ErrI2C (0x00020000)" in r.stderr
    assert len(errors_of(r.stderr)) == 1 and "Traceback" not in r.stderr


def test_library_not_found_is_one_line(sim, tmp_path):
    r = vq9("--library", str(tmp_path / "none.so"), "list")
    assert r.returncode == 1 and r.stderr.count("\n") == 1
    assert "none.so" in r.stderr and "cmake --install" in r.stderr
