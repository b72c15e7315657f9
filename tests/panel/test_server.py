"""The panel's server without a browser: the token, read-only, operations
and their errors, the stream, and closing the board on a signal."""

import os
import signal
import socket
import subprocess
import sys

import pytest

from conftest import (COUNTER_CHANNEL, COUNTER_CLOCK_HZ, SINE, sim_set, sim_state, stop_process,
                      wait_for)


@pytest.mark.parametrize("path", ["", "panel.js", "config", "events", "nowhere"])
def test_every_path_needs_the_token(start_panel, path):
    panel = start_panel()
    status, text = panel.request(path, token=False)
    assert status == 403 and "token" in text
    wrong = panel.token[:-1] + ("y" if panel.token.endswith("x") else "x")
    status, _ = panel.request(path + "?token=" + wrong, token=False)
    assert status == 403
    if path in ("", "panel.js", "config"):
        assert panel.request(path)[0] == 200


def test_an_operation_without_the_token_changes_nothing(start_panel, sim):
    panel = start_panel()
    status, _ = panel.request("boards/0/op", {"op": "do_set_active", "args": [3]}, token=False)
    assert status == 403
    assert panel.op("do_set_active", 4)[0] == 200
    assert sim_state(sim)["dio_out"][0] == 1 << 4


def test_read_only_refuses_every_change(start_panel, sim):
    panel = start_panel("--read-only")
    assert panel.request("config")[1].count('"read_only": true') == 1
    for name, args in [("write_dac", [0, 4000]), ("do_set_active", [0]),
                       ("counter_enable_set", [1, 1])]:
        assert panel.op(name, *args)[0] == 403
    # The scan is everyone's: a viewer changes neither its channels nor its rate.
    assert panel.request("boards/0/scan", {"channels": [0, 5], "rate": 50})[0] == 403
    state = sim_state(sim)
    assert state["dac"] == [0, 0, 0, 0] and state["dio_out"] == [0, 0, 0]
    scan = panel.events(1)[0]["scan"]
    assert scan["channels"] == [SINE["channel"]] and scan["rate"] == 100


@pytest.mark.parametrize("body, status", [
    ({"op": "no_such_call", "args": []}, 400),
    ({"op": "write_dac", "args": [0]}, 400),
    ({"op": "write_dac", "args": [0, 40000]}, 400),  # wider than the C argument
    ({"op": "do_set_active", "args": [True]}, 400),
    ({"op": "do_set_active", "args": ["3"]}, 400),
])
def test_malformed_operations_are_refused(start_panel, sim, body, status):
    panel = start_panel()
    assert panel.request("boards/0/op", body)[0] == status
    assert sim_state(sim)["dio_out"] == [0, 0, 0]


def test_malformed_requests_are_refused(start_panel):
    panel = start_panel()
    assert panel.request("boards/0/op", ["not", "an object"])[0] == 400
    assert panel.request("boards/0/op", {"op": "x"},
                         headers={"Content-Type": "text/plain"})[0] == 415
    assert panel.request("boards/7/op", {"op": "watchdog_reset", "args": []})[0] == 404
    assert panel.request("boards/0/scan", {"channels": [16], "rate": 100})[0] == 400
    assert panel.request("boards/0/scan", {"channels": [1], "rate": 7})[0] == 400


def test_an_error_the_library_raises_reaches_the_stream_decoded(start_panel, sim):
    panel = start_panel()
    status, text = panel.op("write_dac", 4, 100)  # there is no DAC 4
    assert status == 200 and '"ok": false' in text
    update = panel.events(1)[0]
    assert [e["bits"] for e in update["errors"]] == [["ErrIllegalParam"]]
    assert update["errors"][0]["word"] == "0x00010000"
    assert update["errors"][0]["call"] == "write_dac(4, 100)"
    # The board works on, and the DAC the panel set shows with its code.
    assert panel.op("write_dac", 1, -4096)[0] == 200
    assert sim_state(sim)["dac"][1] == -4096
    dac = panel.events(1)[0]["dac"][1]
    assert dac["code"] == -4096 and dac["volts"] == pytest.approx(-5.0, abs=0.001)


def test_the_stream_carries_samples_and_a_running_counter(start_panel):
    panel = start_panel("--rate", "200")
    assert panel.op("counter_mode_set", 1, 0x0001)[0] == 200  # count the clock input up
    updates = panel.events(30)
    samples = [s for u in updates for s in u["scan"]["samples"]]
    assert len(samples) > 100
    low = SINE["offset"] - SINE["amplitude"] - 0.01
    high = SINE["offset"] + SINE["amplitude"] + 0.01
    assert all(low <= s[1] <= high for s in samples)
    latches = [u["state"]["counters"][1]["latch"] for u in updates if u["state"]]
    assert latches[-1] > latches[0]


def test_interrupts_are_counted_with_their_status_words(start_panel, sim):
    panel = start_panel()
    assert panel.op("dio_cap_enable_set", 0, 0x0001, 1)[0] == 200  # rising edges of channel 0
    assert panel.op("dio_int_enable_set", 0, 0x0001)[0] == 200
    for edge in range(1, 3):
        sim_set(sim, "din.0", "0")
        sim_set(sim, "din.0", "1")
        wait_for("interrupt %d" % edge,
                 lambda: panel.events(1)[0]["interrupts"]["count"] == edge)
    recent = panel.events(1)[0]["interrupts"]["recent"]
    assert recent[0]["status"] == ["0x0001", "0x0000", "0x0000", "0x0000"]
    assert recent[0]["text"].endswith(" dio0")


def test_several_boards_on_one_page(start_panel, sim):
    panel = start_panel("--boards", "1")
    assert '"handle": 1' in panel.request("config")[1]
    assert panel.op("dio_write_bank_set", 2, 0x00A5, board=1)[0] == 200
    assert sim_state(sim, 1)["dio_out"] == [0, 0, 0xA5]
    assert sim_state(sim, 0)["dio_out"] == [0, 0, 0]
    assert {u["board"] for u in panel.events(4)} == {0, 1}

    def board_1_outputs_streamed():
        return [u["state"]["dio"]["out"] for u in panel.events(4)
                if u["board"] == 1 and u["state"]] == [[0, 0, 0xA5]] * 2
    wait_for("board 1's outputs on the stream", board_1_outputs_streamed)


def test_a_signal_closes_the_board(start_panel, sim):
    panel = start_panel()
    assert panel.op("backup_enable_set", 1)[0] == 200
    assert sim_state(sim)["battery"]["backup"] is True
    assert stop_process(panel.process, signal.SIGINT) == 0
    # Closing the board switches battery backup off again.
    assert sim_state(sim)["battery"]["backup"] is False


def test_a_panel_that_cannot_start_says_why(sim):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = str(taken.getsockname()[1])
        for args, message in [(["5"], "no board at handle 5"),
                              (["0", "--port", port], "cannot listen on 127.0.0.1 port " + port),
                              ([], "name a board")]:
            r = subprocess.run([sys.executable, "-m", "vq9drv", "panel", *args],
                               capture_output=True, text=True, timeout=60,
                               env=dict(os.environ, VQ9DRV_DEVICE_DIR=sim))
            assert r.returncode != 0 and message in r.stderr, r.stderr
            assert r.stdout == ""


def test_the_rate_reached_and_a_counter_measured_as_a_frequency(start_panel):
    panel = start_panel("--rate", "200")
    assert panel.request("boards/0/op", {"op": "frequency_start", "args": [6]})[0] == 400
    assert panel.op("frequency_start", COUNTER_CHANNEL)[0] == 200
    updates = panel.events(40)
    # The rate shown is the one the scans' own times give over the last second.
    times = [s[0] for u in updates for s in u["scan"]["samples"]]
    recent = [t for t in times if t >= times[-1] - 1.0]
    assert updates[-1]["scan"]["measured_rate"] == pytest.approx(
        (len(recent) - 1) / (recent[-1] - recent[0]), rel=0.05)
    measured = wait_for("a frequency measured", lambda: (
        lambda f: f and f["hz"] is not None and f)(
            panel.events(1)[0]["frequencies"].get(str(COUNTER_CHANNEL))))
    assert measured["hz"] == pytest.approx(COUNTER_CLOCK_HZ, rel=0.01)
    assert measured["gate_channel"] == COUNTER_CHANNEL + 3 and measured["gate_s"] == 1.0
    assert panel.op("frequency_stop", COUNTER_CHANNEL)[0] == 200
    assert panel.events(1)[0]["frequencies"] == {}
    wait_for("the pair stopped", lambda: not any(
        any(panel.events(1)[0]["state"]["counters"][c]["mode"].values()) for c in (1, 4)))
