"""The examples run against the simulated board."""

import os
import re
import subprocess

from conftest import SOURCE, run_python

EXAMPLES = os.path.join(SOURCE, "examples")


def test_plot_example_writes_a_png_of_two_sines(sim, tmp_path):
    png = tmp_path / "sines.png"
    r = run_python(os.path.join(EXAMPLES, "plot_sines.py"), str(png), "--seconds", "1",
                   timeout=120)
    assert r.returncode == 0, r.stderr
    data = png.read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) > 10000
    assert int(re.search(r"(\d+) scans", r.stdout).group(1)) > 10
    # A second holds whole periods of both: the configured levels show.
    ranges = {int(ch): (float(lo), float(hi)) for ch, lo, hi in
              re.findall(r"ain(\d): ([-+.\d]+) V to ([-+.\d]+) V", r.stdout)}
    assert set(ranges) == {0, 1}
    assert -5.1 < ranges[0][0] < -4 and 4 < ranges[0][1] < 5.1  # 0 V +- 5 V
    assert -1.6 < ranges[1][0] < -0.5 and 2.5 < ranges[1][1] < 3.6  # 1 V +- 2.5 V


def test_interrupt_counting_example(sim):
    r = run_python(os.path.join(EXAMPLES, "count_interrupts.py"), "--hz", "50", "--seconds", "1",
                   timeout=120)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout.split()[0]) > 0
    assert "Traceback" not in r.stderr  # no call of the closing interrupt function failed


def test_c_scan_example(sim):
    sim.set(0, "ain.3", 5.0)
    r = subprocess.run([os.environ["VQ9_SCAN_INPUTS"]], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    rows = [line.split() for line in r.stdout.splitlines()]
    assert len(rows) == 10 and all(len(row) == 4 and row[3] == "+5.0000" for row in rows)
