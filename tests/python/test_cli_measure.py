"""`vq9 scan --rate`, `vq9 counter --frequency` and `vq9 watch --events`."""

import csv
import json

from test_cli import ok, vq9


def test_scan_at_a_rate_reports_the_pacing(sim, tmp_path):
    sim.set(1, "ain.3", 2.0)
    out = tmp_path / "scan.csv"
    r = vq9("scan", "1", "--channels", "3", "--count", "40", "--rate", "100", "--csv", str(out))
    rows = list(csv.reader(out.open()))[1:]
    assert len(rows) == 40 and all(abs(float(row[1]) - 2.0) < 0.001 for row in rows)
    times = [float(row[0]) for row in rows]
    assert times[-1] - times[0] >= 39 / 100 - 0.01
    summary = r.stderr.strip().splitlines()[-1]
    assert summary.startswith("vq9: scan: 40 scans at ") and "deadlines missed" in summary
    assert r.returncode == (0 if " 0 deadlines missed, 0 scans dropped" in summary else 1)


def test_counter_frequency(sim):
    sim.set(1, "clock-in.4", 2500)
    data = json.loads(ok("counter", "1", "4", "--frequency", "--gate", "0.2", "--json"))
    assert data["gate_channel"] == 1 and data["gate_s"] == 0.2
    assert abs(data["frequency_hz"] - 2500) <= 1 / 0.2


def test_watch_events_prints_timer_overflows_with_board_time(sim):
    out = ok("watch", "1", "--counter", "5", "--hz", "50", "--events", "--count", "5", "--json",
             timeout=120)
    events = [json.loads(line) for line in out.splitlines()]
    assert len(events) == 5 and {e["source"] for e in events} == {"counter5.overflow"}
    spans = [(b["time"] - a["time"]) / (b["sequence"] - a["sequence"])
             for a, b in zip(events, events[1:])]
    assert abs(sum(spans) / len(spans) - 0.02) < 0.005
