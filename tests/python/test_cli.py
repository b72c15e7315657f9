"""The vq9 command as a user runs it."""

import csv
import json

import pytest

from conftest import run_python


def vq9(*args, timeout=60):
    return run_python("-m", "vq9drv", *args, timeout=timeout)


def ok(*args, **kwargs):
    r = vq9(*args, **kwargs)
    assert r.returncode == 0, r.stderr
    return r.stdout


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
    assert json.loads(ok("dio", "1", "--json"))[0] == {"group": 0, "in": 0x00FF, "out": 0}


def test_eeprom_write_and_dump(sim):
    ok("eeprom", "1", "write", "0x21", "0x7E")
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


def test_watch_prints_each_notification(sim):
    out = ok("watch", "1", "--counter", "3", "--hz", "20", "--count", "3", "--json", timeout=120)
    lines = [json.loads(line) for line in out.splitlines()]
    assert [line["n"] for line in lines] == [1, 2, 3]
    assert all(line["status"]["counter"] & (1 << 11) for line in lines)  # overflow of channel 3


@pytest.mark.parametrize(
    "args, named",
    [
        (["dac", "1", "9", "0"], "ErrIllegalParam (0x00010000)"),
        (["counter", "1", "6"], "ErrIllegalParam"),
        (["ain", "7"], "handle 7"),
    ],
)
def test_errors_are_one_line_naming_the_bits_and_exit_non_zero(sim, args, named):
    r = vq9(*args)
    assert r.returncode == 1
    assert r.stderr.count("\n") == 1 and r.stderr.startswith("vq9: error: ")
    assert named in r.stderr


def test_an_eeprom_failure_exits_naming_err_i2c(sim):
    sim.set(1, "fault.i2c-no-ack", 1)
    try:
        r = vq9("eeprom", "1", "write", "0", "0")
    finally:
        sim.set(1, "fault.i2c-no-ack", 0)
    assert r.returncode == 1 and "ErrI2C (0x00020000)" in r.stderr
    assert r.stderr.count("\n") == 1


def test_library_not_found_is_one_line(sim, tmp_path):
    r = vq9("--library", str(tmp_path / "none.so"), "list")
    assert r.returncode == 1 and r.stderr.count("\n") == 1
    assert "none.so" in r.stderr and "cmake --install" in r.stderr
