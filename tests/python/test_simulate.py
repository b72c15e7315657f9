"""Every command with VQ9DRV_SIMULATE: boards served inside the process,
listed and opened as the library finds them, with no daemon and no device
directory."""

import json
import os

import pytest

from conftest import errors_of, vq9


@pytest.fixture
def simulated(tmp_path):
    env = dict(os.environ, VQ9DRV_SIMULATE="boards=2",
               VQ9DRV_DEVICE_DIR=str(tmp_path / "no-daemon-here"))
    return env


def test_list_names_the_simulated_boards(simulated):
    r = vq9("list", "--json", env=simulated)
    assert r.returncode == 0 and r.stderr == ""
    assert [b["handle"] for b in json.loads(r.stdout)] == [0, 1]


@pytest.mark.parametrize(
    "args",
    [
        ["ain", "1", "0", "15"],
        ["dac", "1", "3", "-2.5", "--volts"],
        ["dio", "1", "2", "0x00FF"],
        ["counter", "1", "5"],
        ["eeprom", "1"],
        ["eeprom", "1", "write", "0x10", "0x55"],
        ["watch", "1", "--counter", "0", "--hz", "100", "--count", "2"],
        ["scan", "1", "--channels", "0-2", "--count", "2"],
    ],
)
def test_every_command_works_on_a_simulated_board(simulated, args):
    r = vq9(*args, env=simulated, timeout=120)
    assert r.returncode == 0 and errors_of(r.stderr) == [], r.stderr


@pytest.mark.parametrize(
    "spec, board, said",
    [
        ("boards=2", "2", "no such board: 2 (VQ9DRV_SIMULATE=boards=2 lists 2)"),
        ("boards=99", "0", "boards must be 1 to 16"),
        ("color=red", "0", "'color=red' is neither boards=N"),
    ],
)
def test_what_the_simulation_does_not_have_is_one_line(simulated, spec, board, said):
    env = dict(simulated, VQ9DRV_SIMULATE=spec)
    for args in (["ain", board], ["list"]):
        r = vq9(*args, env=env)
        if args == ["list"] and board == "2":
            assert r.returncode == 0
            continue
        assert r.returncode == 1 and r.stderr.count("\n") == 1 and said in r.stderr, r.stderr


def test_a_configuration_file_gives_the_number_of_boards(simulated, tmp_path):
    config = tmp_path / "three.json"
    config.write_text(json.dumps({"boards": [{}, {}, {"ain": {"2": 1.5}}]}))
    env = dict(simulated, VQ9DRV_SIMULATE=str(config))
    assert len(json.loads(vq9("list", "--json", env=env).stdout)) == 3
    rows = json.loads(vq9("ain", "2", "2", "--json", env=env).stdout)
    assert rows[0]["volts"] == pytest.approx(1.5, abs=0.001)
