"""The Board's calls of each family against the simulated board."""

import os
import sys
import threading
import time

import pytest

import vq9drv
from vq9drv import counters
from conftest import SOURCE

BOUND_SECONDS = 20


def test_analog_in_and_out(sim, board):
    sim.set(0, "ain.2", -2.5)
    board.reset_adc(vq9drv.poll_list([2, 3, 2]))
    assert board.read_adc() == [-8192, 0, -8192]
    board.start_adc()
    assert board.wait_done_adc() == [-8192, 0, -8192]

    board.write_dac(1, vq9drv.dac_code(-5.0))
    board.write_dac(3, 9000)  # limited to 8191
    board.write_trim_dac(5, 51)  # trim address 7
    state = sim.state()
    assert state["dac"] == [0, -4096, 0, 8191]
    assert state["trim"][7] == 51


def test_digital_io(sim, board):
    sim.set(0, "din.1", "0xA5A5")
    assert board.dio_read_bank(1) == 0xA5A5
    board.dio_write_bank_set(2, 0x0101)
    board.do_set_active(35)
    board.do_set_inactive(32)
    assert board.dio_write_bank_get(2) == 0x0108
    board.dio_edge_set(0, 0x00F0)
    board.dio_cap_enable_set(0, 0x000F, True)
    board.dio_mode_set(2, 1)
    assert (board.dio_edge_get(0), board.dio_cap_enable_get(0), board.dio_mode_get(2)) == (
        0x00F0, 0x000F, 1 << 6)
    assert sim.state()["dio_out"][2] == 0x0108


def test_eeprom_battery_and_watchdog(sim, board):
    board.i2c_write(0x10, 0x5A)
    assert board.i2c_read(0x10) == 0x5A
    board.backup_enable_set(True)
    board.watchdog_period_set(3)
    board.watchdog_enable_set(True)
    board.watchdog_reset()
    assert (board.backup_enable_get(), board.watchdog_enable_get(),
            board.watchdog_period_get(), board.watchdog_timeout()) == (0x0008, 0x0004, 3, 0)
    state = sim.state()
    assert state["battery"]["backup"] and state["watchdog"]["period"] == 3


def test_counter_setup_and_latch(sim, board):
    setup = vq9drv.CounterSetup(count_enable=1, clock_mode=2, clock_polarity=0, clock_source=2,
                                index_polarity=0, index_source=1, load_trigger=0,
                                interrupt_source=0)
    board.counter_mode_set(4, vq9drv.encode_setup(setup))
    assert vq9drv.decode_setup(board.counter_mode_get(4)) == setup
    board.counter_preload(4, 0x12345678)
    board.counter_latch_source_set(4, 0)
    assert sim.state()["counters"][4]["preload"] == 0x12345678
    board.counter_soft_index(4)  # loads the preload; the time base counts up from it
    assert 0x12345678 <= board.counter_read_latch(4) < 0x12345678 + 2000000 * BOUND_SECONDS


@pytest.mark.parametrize(
    "call, args, cls",
    [
        ("write_dac", (7, 0), vq9drv.IllegalParamError),
        ("watchdog_period_set", (4,), vq9drv.IllegalParamError),
        ("dio_read_bank", (3,), vq9drv.IllegalParamError),
        ("counter_int_source_set", (6, 1), vq9drv.IllegalParamError),
    ],
)
def test_an_argument_out_of_range_raises_the_bit_it_raised(board, call, args, cls):
    with pytest.raises(cls) as e:
        getattr(board, call)(*args)
    assert e.value.word & 0x00010000 and e.value.handle == 0
    assert "ErrIllegalParam" in str(e.value)
    assert board.errors() == 0  # reported once, by the exception


def test_an_eeprom_that_does_not_answer_raises_i2c_error(sim, board):
    sim.set(0, "fault.i2c-no-ack", 1)
    try:
        with pytest.raises(vq9drv.I2CError) as e:
            board.i2c_read(0x10)
        assert e.value.word & 0x00020000 and "ErrI2C" in str(e.value)
    finally:
        sim.set(0, "fault.i2c-no-ack", 0)
    board.i2c_read(0x10)  # and the board works on
    refused = sim.run("set", "0", "fault.i2c-no-acks", "1")
    assert refused.returncode != 0 and "unknown fault" in refused.stderr


HAS_TIMEOUT_BIT = "ErrTimeout" in open(
    os.path.join(SOURCE, "include", "vq9drv.h")).read()


@pytest.mark.skipif(not HAS_TIMEOUT_BIT, reason="the library has no time-out bit")
def test_a_board_that_stops_answering_raises_timeout_error(sim, board):
    sim.set(0, "fault.debi-stuck", 1)
    try:
        with pytest.raises(vq9drv.Vq9TimeoutError) as e:
            board.dio_read_bank(0)
        assert e.value.word & 0x00040000 and isinstance(e.value, TimeoutError)
    finally:
        sim.set(0, "fault.debi-stuck", 0)


@pytest.mark.skipif(not HAS_TIMEOUT_BIT, reason="the library has no time-out bit")
def test_a_board_dead_at_start_up_raises_at_open_and_is_closed(sim):
    sim.set(1, "fault.debi-stuck", 1)
    try:
        with pytest.raises(vq9drv.StartupError) as e:
            vq9drv.Board(1).open()
        assert e.value.word & 0x00040000 and "ErrTimeout" in str(e.value)
    finally:
        sim.set(1, "fault.debi-stuck", 0)
    with vq9drv.Board(1) as again:  # closed again: the handle opens anew
        assert again.dio_write_bank_get(0) == 0


def test_a_value_wider_than_its_c_argument_is_refused_before_the_call(sim, board):
    before = sim.state()["dac"]
    with pytest.raises(ValueError, match="signed 16-bit"):
        board.write_dac(1, 40000)
    with pytest.raises(ValueError, match="unsigned 16-bit"):
        board.write_dac(65537, 100)  # would be channel 1 if cut to 16 bits
    assert sim.state()["dac"] == before


def test_polling_instead_of_raising(sim):
    with vq9drv.Board(0, raise_errors=False) as b:
        b.write_dac(9, 0)
        assert b.errors() == 0x00010000
        assert b.errors() == 0


def test_opening_a_handle_without_a_board(sim):
    with pytest.raises(vq9drv.BoardNotFoundError) as e:
        vq9drv.Board(5).open()
    assert "handle 5" in str(e.value) and e.value.handle == 5
    with pytest.raises(vq9drv.BoardClosedError):
        vq9drv.Board(1).read_adc()


def test_a_handle_is_open_in_one_board_object_at_a_time(sim, board):
    with pytest.raises(vq9drv.AlreadyOpenError):
        vq9drv.Board(0).open()
    assert board.address() != 0  # the first one still works


def test_error_callback_gets_the_word_on_the_raising_thread(board):
    seen = []
    board.set_error_callback(lambda word: seen.append((word, threading.get_ident(),
                                                        board.errors())))
    with pytest.raises(vq9drv.IllegalParamError):
        board.write_trim_dac(12, 0)
    assert seen == [(0x00010000, threading.get_ident(), 0x00010000)]
    board.set_error_callback(None)
    with pytest.raises(vq9drv.IllegalParamError):
        board.write_trim_dac(12, 0)
    assert len(seen) == 1


def test_interrupt_function_receives_a_counter_interrupt(sim):
    got = threading.Event()
    calls = []

    def on_interrupt(b):
        status = b.interrupt_status()
        calls.append((status, threading.get_ident()))
        b.counter_cap_flags_reset(1)
        got.set()

    with vq9drv.Board(0, on_interrupt=on_interrupt) as b:
        vq9drv.start_timer(b, 1, 50)
        assert got.wait(BOUND_SECONDS), "no notification within %d s" % BOUND_SECONDS
    status, thread = calls[0]
    assert status.counter & counters.overflow_flag(1)
    assert thread != threading.get_ident()


def test_interrupt_function_may_close_its_own_board(sim):
    closed = threading.Event()

    def on_interrupt(b):
        b.close()
        closed.set()

    b = vq9drv.Board(0, on_interrupt=on_interrupt).open()
    try:
        vq9drv.start_timer(b, 0, 50)
        assert closed.wait(BOUND_SECONDS), "no notification within %d s" % BOUND_SECONDS
        assert not b.is_open
    finally:
        b.close()  # nothing if the interrupt function closed it
    with vq9drv.Board(0) as again:  # the handle is free again
        assert again.address() != 0


def test_a_close_on_another_thread_during_the_interrupt_function_raises_nothing(sim):
    inside = threading.Event()
    release = threading.Event()
    raised = []

    def on_interrupt(b):
        inside.set()
        release.wait(BOUND_SECONDS)
        b.interrupt_status()  # the board is closed by now

    hook = sys.unraisablehook
    sys.unraisablehook = lambda u: raised.append(u.exc_value)
    try:
        b = vq9drv.Board(0, on_interrupt=on_interrupt).open()
        vq9drv.start_timer(b, 0, 50)
        assert inside.wait(BOUND_SECONDS), "no notification within %d s" % BOUND_SECONDS
        closer = threading.Thread(target=b.close)
        closer.start()
        while b.is_open:
            time.sleep(0.001)
        release.set()
        closer.join(BOUND_SECONDS)
        assert not closer.is_alive(), "close did not return"
    finally:
        release.set()
        sys.unraisablehook = hook
    assert raised == []


def test_fifo_set_fetches_counter_overflows(sim, board):
    counter_word = 0x82  # the capture status register
    board.counter_mode_set(0, 0x00AC)
    board.counter_preload(0, 20000)  # 10 ms of the time base
    board.counter_soft_index(0)
    board.counter_load_trig_set(0, 1)
    with board.open_irq_fifo_buffers(46, [counter_word], buffers=8) as fifo:
        assert fifo.entry_size == 12
        assert board.open_irq_fifo_buffers(46, [], buffers=2) is fifo
        board.interrupt_enable(True)
        entries = []
        deadline = time.monotonic() + BOUND_SECONDS
        while len(entries) < 3:
            assert time.monotonic() < deadline, "fewer than 3 entries in %d s" % BOUND_SECONDS
            time.sleep(0.05)
            entries += fifo.fetch()
    sequences = [e.sequence for e in entries]
    assert sequences == sorted(sequences) and sequences[0] >= 1
    assert entries[1].time_us != entries[0].time_us
    assert all(len(e.values) == 1 for e in entries)
    with pytest.raises(ValueError):
        board.open_irq_fifo_buffers(52)
