"""The examples run against the simulated board."""

import os
import re
import subprocess

from conftest import SOURCE, run_python

EXAMPLES = os.path.join(SOURCE, "examples")


def test_plot_example_writes_a_png_of_two_sines(sim, tmp_path):
    png = tmp_path / "sines.png"
    r = run_python(os.path.join(EXAMPLES, "plot_sines.py"), str(png), "--seconds", "0.5",
                   timeout=120)
    assert r.returncode == 0, r.stderr
    data = png.read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) > 10000
    assert int(re.search(r"(\d+) scans", r.stdout).group(1)) > 10


def test_interrupt_counting_example(sim):
    r = run_python(os.path.join(EXAMPLES, "count_interrupts.py"), "--hz", "50", "--seconds", "1",
                   timeout=120)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout.split()[0]) > 0


def test_c_scan_example(sim):
    sim.set(0, "ain.3", 5.0)
    r = subprocess.run([os.environ["VQ9_SCAN_INPUTS"]], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    rows = [line.split() for line in r.stdout.splitlines()]
    assert len(rows) == 10 and all(len(row) == 4 and row[3] == "+5.0000" for row in rows)
