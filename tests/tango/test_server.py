"""The Tango device server on boards simulated in process: what a client
reads and writes through a DeviceProxy, the events the board's interrupts
push, the errors it is given, and `vq9 tango` itself."""

import json
import os
import signal
import subprocess
import sys

import pytest
import tango

from conftest import EVENT_SECONDS, Events, free_port, reason, serve_boards, wait_for

EEPROM = bytes((a * 7 + 3) & 0xFF for a in range(256))
BOARDS = [
    {"ain": {"3": -2.5, "5": 7.25}, "din": [0x00F3, 0x1234, 0], "clock_in": {"1": 1000},
     "eeprom": "eeprom.bin"},
    {"ain": {"0": 4.0}},
]
VOLT = 0.01  # far above the converter's step, far below the inputs' differences
DAC_STEP = 10.0 / 8191


@pytest.fixture(scope="module")
def simulation(tmp_path_factory):
    """The configuration file of the simulated boards; the library of this
    process serves them from now on."""
    work = tmp_path_factory.mktemp("sim")
    (work / "eeprom.bin").write_bytes(EEPROM)
    config = work / "boards.json"
    config.write_text(json.dumps({"boards": BOARDS}))
    os.environ["VQ9DRV_SIMULATE"] = str(config)
    return config


@pytest.fixture(scope="module")
def server(simulation):
    with serve_boards(["vq9/test/0", "vq9/test/1"]) as context:
        yield context


@pytest.fixture
def dev(server):
    return server.get_device("vq9/test/0")


def test_inputs_read_in_physical_units_match_the_simulated_boards(server, dev):
    other = server.get_device("vq9/test/1")
    assert dev.state() == tango.DevState.ON
    assert dev.get_attribute_config("AnalogInput3").unit == "V"
    assert dev.AnalogInput3 == pytest.approx(-2.5, abs=VOLT)
    assert dev.AnalogInput5 == pytest.approx(7.25, abs=VOLT)
    assert other.AnalogInput0 == pytest.approx(4.0, abs=VOLT)
    assert dev.AnalogInput0 == pytest.approx(0.0, abs=VOLT)

    dev.SetScanChannels([5, 3, 0])
    assert list(dev.ScanChannels) == [5, 3, 0]
    assert list(dev.AnalogInputs) == pytest.approx([7.25, -2.5, 0.0], abs=VOLT)
    assert len(other.AnalogInputs) == 16

    assert (dev.DigitalInput0, dev.DigitalInput1, dev.DigitalInput2) == (0x00F3, 0x1234, 0)
    assert dev.EepromRead(7) == EEPROM[7]
    assert list(dev.EepromDump()) == list(EEPROM)
    assert dev.ErrorWord == 0 and list(dev.Errors or []) == []


def test_written_values_read_back(dev):
    dev.AnalogOutput1 = -5.0
    assert dev.AnalogOutput1 == pytest.approx(-5.0, abs=DAC_STEP)
    dev.DigitalOutput2 = 0xA5A5
    assert dev.DigitalOutput2 == 0xA5A5
    dev.CounterSetup4 = 0x0001
    assert dev.CounterSetup4 == 0x0001
    dev.WatchdogPeriod = 10.0
    assert dev.WatchdogPeriod == 10.0
    dev.BatteryCharging = True
    assert dev.BatteryCharging
    dev.BatteryCharging = False
    assert not dev.BatteryCharging

    dev.EepromWrite([200, 0x42])
    assert dev.EepromRead(200) == 0x42
    dev.EepromWrite([200, EEPROM[200]])


@pytest.mark.parametrize("attribute, value, why", [
    ("AnalogOutput0", 10.5, "API_WAttrOutsideLimit"),
    ("WatchdogPeriod", 0.5, "Vq9_OutOfRange"),
])
def test_values_outside_their_range_are_refused(dev, attribute, value, why):
    before = dev.read_attribute(attribute).value
    with pytest.raises(tango.DevFailed) as failed:
        dev.write_attribute(attribute, value)
    assert why in reason(failed)
    assert dev.read_attribute(attribute).value == before


@pytest.mark.parametrize("command, argument, why", [
    ("EepromRead", 256, "Vq9_OutOfRange"),  # refused before the library is called
    ("SetScanChannels", [2, 16], "Vq9_OutOfRange"),
    ("CounterTimer", [0, 1e-9], "Vq9_OutOfRange"),
    ("ResetCounterFlags", 6, "ErrIllegalParam"),  # refused by the library
    ("CounterLoadTrigger", [0, 9], "ErrIllegalParam"),
])
def test_errors_reach_the_client_with_their_bits(dev, command, argument, why):
    with pytest.raises(tango.DevFailed) as failed:
        dev.command_inout(command, argument)
    assert reason(failed) == why
    assert dev.state() == tango.DevState.ON  # nothing lasting
    if why.startswith("Err"):
        assert why in dev.LastError


def test_a_counter_interrupt_pushes_events(dev):
    dev.CounterSetup1 = 0x0001  # counts its 1 kHz clock input up
    counter = Events(dev, "Counter0")
    frequency = Events(dev, "CounterFrequency1")
    interrupts = Events(dev, "InterruptCount")
    try:
        counter.next("Counter0 (on subscribing)")
        start = interrupts.next("InterruptCount (on subscribing)")
        dev.CounterTimer([0, 5])  # channel 0 interrupts five times a second
        counter.next("Counter0 after its interrupt")
        assert interrupts.next("InterruptCount after the interrupt") > start
        hz = frequency.until("CounterFrequency1 of a whole gate",
                             lambda v: v is not None and not isinstance(v, tuple) and v > 0)
        assert hz == pytest.approx(1000, rel=0.1)
        assert dev.CounterFrequency1 == pytest.approx(1000, rel=0.1)
    finally:
        dev.CounterInterrupt([0, 0])
        for events in (counter, frequency, interrupts):
            events.close()


def test_init_does_not_reset_the_board(dev):
    # Closing and opening the board would switch backup off and zero the DACs.
    dev.BatteryBackup = True
    dev.AnalogOutput2 = 3.0
    dev.Init()
    assert dev.state() == tango.DevState.ON
    assert dev.BatteryBackup
    assert dev.AnalogOutput2 == pytest.approx(3.0, abs=DAC_STEP)
    dev.BatteryBackup = False


def test_vq9_tango_serves_boards_without_a_database(simulation):
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "vq9drv", "tango", "rig", "--no-database", "--port", str(port),
         "--boards", "0", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        board1 = tango.DeviceProxy("tango://127.0.0.1:%d/vq9/rig/1#dbase=no" % port)

        def answers():
            if server.poll() is not None:
                pytest.fail("vq9 tango ended: %s" % server.stdout.read())
            try:
                return board1.state() == tango.DevState.ON
            except tango.DevFailed:
                return False

        wait_for("vq9 tango to serve vq9/rig/1", answers, timeout=60, interval=0.2)
        assert board1.AnalogInput0 == pytest.approx(4.0, abs=VOLT)
        board0 = tango.DeviceProxy("tango://127.0.0.1:%d/vq9/rig/0#dbase=no" % port)
        board0.AnalogOutput3 = 1.5
        assert board0.AnalogOutput3 == pytest.approx(1.5, abs=DAC_STEP)
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            out, _ = server.communicate(timeout=EVENT_SECONDS * 2)
        except subprocess.TimeoutExpired:
            server.kill()
            out, _ = server.communicate()
            pytest.fail("vq9 tango did not end on SIGTERM: %s" % out)
    assert server.returncode == 0, out
