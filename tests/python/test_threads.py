"""Threads on one Board: scans of different lists, error callbacks set
while errors are raised, an interrupt function that closes its board and
opens another. Each runs in a child process, bounded, so that a crash or a
deadlock fails the test with a message instead of ending the run."""

import textwrap

from conftest import run_python

BOUND_SECONDS = 120


def run_child(code):
    r = run_python("-c", textwrap.dedent(code), timeout=BOUND_SECONDS)
    assert r.returncode == 0, "exit status %d: %s" % (r.returncode, r.stderr[-2000:])
    assert "Traceback" not in r.stderr, r.stderr[-2000:]
    return r.stdout


def test_threads_scanning_different_lists_get_their_own_results(sim):
    for channel in range(8):
        sim.set(1, "ain.%d" % channel, channel)  # channel n reads n volts
    out = run_child("""
        import threading, vq9drv
        lists = [[1, 2], [3, 4, 5, 6, 7], [0]]
        wrong = []
        with vq9drv.Board(1) as b:
            def scan(channels):
                entries = vq9drv.poll_list(channels)
                for _ in range(150):
                    got = [round(vq9drv.volts(c)) for c in b.scan(entries)]
                    if got != channels:
                        wrong.append((channels, got))
            threads = [threading.Thread(target=scan, args=(l,)) for l in lists]
            for t in threads: t.start()
            for t in threads: t.join()
        print(len(wrong), wrong[:3])
    """)
    assert out.startswith("0 "), out


def test_error_callbacks_set_from_threads_while_errors_are_raised(sim):
    out = run_child("""
        import threading, time, vq9drv
        seen = []
        stop = threading.Event()
        with vq9drv.Board(1) as b:
            def setter(n):
                while not stop.is_set():
                    b.set_error_callback(lambda word, n=n: seen.append(word))
                    b.set_error_callback(None)
            def raiser():
                while not stop.is_set():
                    try:
                        b.write_trim_dac(12, 0)  # no such trim channel: ErrIllegalParam
                    except vq9drv.IllegalParamError:
                        pass
            def scanner():
                while not stop.is_set():
                    try:
                        b.scan([0, 1])
                    except vq9drv.IllegalParamError:
                        pass  # the raiser's: the error word is the board's
            threads = [threading.Thread(target=f, args=a) for f, a in
                       ((setter, (1,)), (setter, (2,)), (raiser, ()), (scanner, ()))]
            for t in threads: t.start()
            time.sleep(3)
            stop.set()
            for t in threads: t.join()
        print("ok", len(seen) > 0, set(seen) <= {0x00010000})
    """)
    assert out.split() == ["ok", "True", "True"], out


def test_the_error_callback_of_a_scan_runs_once_the_scan_is_over(sim):
    sim.set(1, "fault.debi-stuck", 1)  # every scan times out
    try:
        out = run_child("""
            import threading, vq9drv
            calls = []
            def other_scan(b):
                try:
                    b.scan([2])
                except vq9drv.Vq9Error:
                    pass
            with vq9drv.Board(1, raise_errors=False) as b:
                def callback(word):
                    if calls:
                        return
                    calls.append(None)
                    # Another thread's scan would wait for this one's if
                    # the scan still held its lock here.
                    t = threading.Thread(target=other_scan, args=(b,))
                    t.start()
                    t.join(30)
                    calls[0] = (word, t.is_alive())
                b.set_error_callback(callback)
                b.scan([0, 1])
                b.set_error_callback(None)
            print(calls)
        """)
    finally:
        sim.set(1, "fault.debi-stuck", 0)
    assert "False" in out and "True" not in out, out


def test_an_interrupt_function_that_reopens_boards_does_not_deadlock(sim):
    out = run_child("""
        import threading, time, vq9drv
        rounds = []
        other = {}
        def on_interrupt(b):
            if not b.is_open:
                return
            b.close()
            if 0 in other:
                other.pop(0).close()
            other[0] = vq9drv.Board(0).open()
            rounds.append(1)
        deadline = time.monotonic() + 3
        opened = 0
        while time.monotonic() < deadline:
            opened += 1
            # Opened again while the interrupt function of the last one may
            # still be opening board 0.
            b = vq9drv.Board(1, on_interrupt=on_interrupt).open()
            vq9drv.start_timer(b, 0, 200)
            while b.is_open and time.monotonic() < deadline + 20:
                time.sleep(0.001)
        while len(rounds) < opened and time.monotonic() < deadline + 40:
            time.sleep(0.01)  # the last interrupt function is done
        b.close()
        time.sleep(0.1)
        for o in list(other.values()):
            o.close()
        print(len(rounds))
    """)
    assert int(out) > 0, out
