"""The Tango device server against a vq9sim daemon, a real child process:
written values as the simulated board holds them, a digital input changed
while the server runs pushing its event, and the board's faults reaching
the client."""

import json
import os
import subprocess
import tempfile
import time

import pytest
import tango

from conftest import Events, reason, serve_boards, wait_for

VQ9SIM = os.environ["VQ9SIM"]


def sim(device_dir, *args):
    r = subprocess.run([VQ9SIM, args[0], "--dir", device_dir, *args[1:]],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def sim_state(device_dir):
    return json.loads(sim(device_dir, "state", "0"))


@pytest.fixture(scope="module")
def device_dir():
    # A socket's path must stay short: not under pytest's tmp_path.
    directory = tempfile.mkdtemp(prefix="vq9t-")
    os.environ["VQ9DRV_DEVICE_DIR"] = directory
    daemon = subprocess.Popen([VQ9SIM, "serve", "--dir", directory],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def answers():
        if daemon.poll() is not None:
            pytest.fail("vq9sim ended: %s" % daemon.stderr.read().decode())
        return subprocess.run([VQ9SIM, "state", "--dir", directory, "0"],
                              capture_output=True, timeout=60).returncode == 0

    try:
        wait_for("vq9sim to answer", answers, timeout=30, interval=0.1)
        yield directory
    finally:
        daemon.terminate()
        try:
            daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()


@pytest.fixture(scope="module")
def dev(device_dir):
    with serve_boards(["vq9/test/0"]) as context:
        yield context.get_device("vq9/test/0")


def test_written_values_reach_the_simulated_board(device_dir, dev):
    dev.AnalogOutput0 = 5.0
    dev.AnalogOutput3 = -10.0
    dev.DigitalOutput1 = 0x00FF
    dev.WatchdogPeriod = 60.0  # the board takes it when the watchdog is enabled
    dev.WatchdogEnabled = True
    dev.BatteryCharging = True
    state = sim_state(device_dir)
    assert state["dac"][0] == 4096 and state["dac"][3] == -8191
    assert state["dio_out"][1] == 0x00FF
    assert state["watchdog"]["enabled"] is True and state["watchdog"]["period"] == 3
    assert state["battery"]["charging"] is True
    dev.WatchdogEnabled = False
    dev.BatteryCharging = False
    state = sim_state(device_dir)
    assert state["watchdog"]["enabled"] is False and state["battery"]["charging"] is False


def test_a_captured_digital_edge_pushes_the_input_word(device_dir, dev):
    dev.DigitalWatch0 = 0x0003
    assert dev.DigitalWatch0 == 0x0003
    events = Events(dev, "DigitalInput0")
    try:
        assert events.next("DigitalInput0 (on subscribing)") == 0
        sim(device_dir, "set", "0", "din.0", "0x0002")
        assert events.next("DigitalInput0 after a rising edge") == 0x0002
        sim(device_dir, "set", "0", "din.0", "0x0102")  # channel 8 is not watched
        sim(device_dir, "set", "0", "din.0", "0x0103")
        assert events.next("DigitalInput0 after the next edge") == 0x0103
    finally:
        events.close()
        dev.DigitalWatch0 = 0
        sim(device_dir, "set", "0", "din.0", "0")


@pytest.mark.parametrize("fault, read, bits", [
    ("i2c-no-ack", lambda dev: dev.EepromRead(0), "ErrI2C"),
    ("debi-stuck", lambda dev: dev.DigitalInput0, "ErrTimeout"),
])
def test_board_faults_reach_the_client(device_dir, dev, fault, read, bits):
    errors = Events(dev, "LastError")
    try:
        errors.next("LastError (on subscribing)")
        sim(device_dir, "set", "0", "fault." + fault, "1")
        try:
            with pytest.raises(tango.DevFailed) as failed:
                read(dev)
        finally:
            sim(device_dir, "set", "0", "fault." + fault, "0")
        assert bits in reason(failed).split("|")
        assert bits in failed.value.args[0].desc
        assert bits in errors.next("LastError after the fault")
    finally:
        errors.close()
    read(dev)  # the board answers again
    assert dev.state() == tango.DevState.ON
