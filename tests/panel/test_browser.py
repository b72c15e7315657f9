"""The panel in a real browser: Debian's headless Chromium, driven through
chromedriver, against vq9sim serving a sine and a counter clock."""

import math
import os
import time

import pytest

from conftest import COUNTER_CHANNEL, COUNTER_CLOCK_HZ, SINE, sim_set, sim_state, wait_for
from webdriver import Browser, artifact_dir, find_browser


@pytest.fixture
def browser():
    found = find_browser()
    if found is None:
        pytest.skip("the browser test needs Debian's chromium and chromium-driver "
                    "(scripts/install-deps installs them where the system offers them)")
    b = Browser(*found, log_path=os.path.join(artifact_dir(), "chromedriver.log"))
    yield b
    b.quit()


def fit_sine(points, hz):
    """Least-squares fit of v = a sin(wt) + b cos(wt) + c at the known
    frequency: (amplitude, offset, the absolute residuals in order)."""
    w = 2 * math.pi * hz
    rows = [(math.sin(w * t), math.cos(w * t), 1.0) for t, _ in points]
    ata = [[sum(r[i] * r[j] for r in rows) for j in range(3)] for i in range(3)]
    atv = [sum(r[i] * v for r, (_, v) in zip(rows, points)) for i in range(3)]
    a, b, c = _solve3(ata, atv)
    residual = [v - (a * r[0] + b * r[1] + c) for r, (_, v) in zip(rows, points)]
    return math.hypot(a, b), c, sorted(abs(e) for e in residual)


def _solve3(m, y):
    m = [row[:] + [value] for row, value in zip(m, y)]
    for i in range(3):
        pivot = max(range(i, 3), key=lambda r: abs(m[r][i]))
        m[i], m[pivot] = m[pivot], m[i]
        for r in range(3):
            if r != i:
                f = m[r][i] / m[i][i]
                m[r] = [x - f * p for x, p in zip(m[r], m[i])]
    return [m[i][3] / m[i][i] for i in range(3)]


DRAWN = """
// Null until the page has its boards (they come from the panel's first answer).
const chart = window.vq9panel?.boards?.[0]?.charts?.[arguments[0]];
if (!chart) return null;
const ctx = chart.canvas.getContext("2d");
// Whether the trace's colour is on the canvas around each of some drawn points.
const painted = chart.drawn.filter((p, i) => i % 10 === 0).map((p) => {
  const d = ctx.getImageData(Math.round(p.x) - 2, Math.round(p.y) - 2, 5, 5).data;
  for (let k = 0; k < d.length; k += 4) {
    if (d[k + 2] > 150 && d[k] < 90 && d[k + 3] > 0) return true;
  }
  return false;
});
return {points: chart.drawn.map((p) => [p.t, p.v]), painted: painted,
        xy: chart.drawn.map((p) => [p.x, p.y]), axes: chart.axes,
        css_width: chart.canvas.clientWidth, canvas_width: chart.canvas.width,
        ratio: window.devicePixelRatio, window_width: window.innerWidth,
        value: document.getElementById("b0-ain-" + arguments[0] + "-value").textContent};
"""


def check_axes(drawn):
    """Volt ticks labelled beside the plot, a time axis under it, and the
    trace inside the plot where the axes say its values and times are."""
    axes, plot = drawn["axes"], drawn["axes"]["plot"]
    volts = [tick["v"] for tick in axes["y"]]
    assert len(volts) >= 3 and volts == sorted(volts)
    assert all(tick["label"] == "%s V" % tick["label"][:-2] for tick in axes["y"])
    values = [v for _, v in drawn["points"]]
    assert volts[0] <= min(values) and max(values) <= volts[-1]
    for tick in axes["y"]:  # right-aligned in the left margin, whole
        assert tick["width"] <= tick["right"] < plot["left"], tick
    seconds = [tick["t"] for tick in axes["x"]]
    assert len(seconds) >= 4 and all(b - a == 1 for a, b in zip(seconds, seconds[1:]))
    assert all(tick["label"] == "%d s" % tick["t"] for tick in axes["x"])
    assert all(tick["top"] > plot["bottom"] for tick in axes["x"])  # under the plot
    for (t, v), (x, y) in zip(drawn["points"], drawn["xy"]):
        assert plot["left"] <= x <= plot["right"] and plot["top"] <= y <= plot["bottom"]
    # A point's place agrees with the ticks' scales.
    (t0, x0), (t1, x1) = [(tick["t"], tick["x"]) for tick in axes["x"][:2]]
    (v0, y0), (v1, y1) = [(tick["v"], tick["y"]) for tick in axes["y"][:2]]
    for (t, v), (x, y) in list(zip(drawn["points"], drawn["xy"]))[::25]:
        assert x == pytest.approx(x0 + (t - t0) * (x1 - x0) / (t1 - t0), abs=0.5)
        assert y == pytest.approx(y0 + (v - v0) * (y1 - y0) / (v1 - v0), abs=0.5)


def check_fills_the_window(drawn):
    assert drawn["css_width"] > 0.75 * drawn["window_width"], drawn["css_width"]
    assert drawn["canvas_width"] == round(drawn["css_width"] * drawn["ratio"])


# The median distance of samples from the sine their times give: about
# 2.5 ms of the sine's steepest slope.
MEDIAN_V = 0.04
TEXT = "return document.getElementById(arguments[0]).textContent;"
CLASS = "return document.getElementById(arguments[0]).className;"


def test_the_page_shows_the_board_live(browser, start_panel, sim):
    panel = start_panel("--rate", "100")
    browser.get(panel.url)

    # The chart draws the simulated sine: two seconds of points that fit it.
    def two_seconds_drawn():
        drawn = browser.run(DRAWN, SINE["channel"])
        if drawn and drawn["points"] and drawn["points"][-1][0] - drawn["points"][0][0] >= 2:
            return drawn
    drawn = wait_for("two seconds of the sine on the chart", two_seconds_drawn, timeout=30)
    amplitude, offset, residuals = fit_sine(drawn["points"], SINE["hz"])
    assert amplitude == pytest.approx(SINE["amplitude"], abs=0.1)
    assert offset == pytest.approx(SINE["offset"], abs=0.05)
    # A sample's time is when its scan's call began; the conversion comes a
    # trip to the board later, a trip a loaded machine stretches by
    # milliseconds now and then. Most samples sit on the sine.
    median, tenth_worst = residuals[len(residuals) // 2], residuals[len(residuals) * 9 // 10]
    assert median < MEDIAN_V and tenth_worst < 0.15, \
        "drawn samples stray from the sine: median %.3f V, 90th percentile %.3f V" % (
            median, tenth_worst)
    assert all(drawn["painted"]), "points not drawn on the canvas: %s" % drawn["painted"]
    assert drawn["value"].endswith(" V")
    check_axes(drawn)
    check_fills_the_window(drawn)
    assert browser.run(TEXT, "b0-rate-reached").startswith("reached ")
    assert browser.run(TEXT, "connection") == "live"

    # Flipping an output switch shows in the simulator.
    browser.click("#b0-dout-21")  # group 1, bit 5
    wait_for("output channel 21 in vq9sim state",
             lambda: sim_state(sim)["dio_out"] == [0, 1 << 5, 0])

    # A counter counting its clock input: its value moves on the page.
    browser.run("""
        const setup = document.getElementById(arguments[0]);
        setup.value = "0001";
        setup.dispatchEvent(new Event("change"));
    """, "b0-cnt-%d-setup" % COUNTER_CHANNEL)
    latch = "return document.getElementById(arguments[0]).textContent;"
    latch_id = "b0-cnt-%d-latch" % COUNTER_CHANNEL
    wait_for("a counter value", lambda: browser.run(latch, latch_id).isdigit())
    first = int(browser.run(latch, latch_id))
    wait_for("the counter to move", lambda: int(browser.run(latch, latch_id)) > first)

    # Counter 1 as a frequency: its 1 kHz clock, gated by counter 4.
    browser.click("#b0-cnt-%d-measure" % COUNTER_CHANNEL)
    freq_id = "b0-cnt-%d-freq" % COUNTER_CHANNEL
    shown = wait_for("a frequency", lambda: browser.run(TEXT, freq_id).endswith("Hz") and
                     browser.run(TEXT, freq_id), timeout=20)
    number, unit = shown.split()
    hz = float(number) * {"Hz": 1, "kHz": 1e3, "MHz": 1e6}[unit]
    assert hz == pytest.approx(COUNTER_CLOCK_HZ, rel=0.01)
    assert browser.run(TEXT, "b0-cnt-%d-freq" % (COUNTER_CHANNEL + 3)) == "gate"

    browser.screenshot(os.path.join(artifact_dir(), "panel.png"))

    # Without the token the browser gets the refusal, not the page.
    browser.get(panel.base)
    body = browser.run("return document.body.innerText;")
    assert "token" in body and "vq9 panel" not in body


RECORDED = "return window.vq9panel.lastRecording || null;"
LAST_DRAWN = """
const chart = window.vq9panel?.boards?.[0]?.charts?.[arguments[0]];
return chart && chart.drawn.length ? chart.drawn[chart.drawn.length - 1].t : null;
"""


def test_pause_and_recording_to_csv(browser, start_panel):
    panel = start_panel("--rate", "100")
    browser.get(panel.url)
    wait_for("the chart", lambda: browser.run(LAST_DRAWN, SINE["channel"]), timeout=30)
    browser.click("#b0-record")
    browser.click("#b0-pause")
    frozen = browser.run(LAST_DRAWN, SINE["channel"])
    wait_for("scans recorded while paused",
             lambda: int(browser.run(TEXT, "b0-record-note").split()[1]) >= 150)
    assert browser.run(LAST_DRAWN, SINE["channel"]) == frozen, "a paused chart moved"
    browser.click("#b0-pause")
    wait_for("the chart to move on", lambda: browser.run(LAST_DRAWN, SINE["channel"]) > frozen)
    browser.click("#b0-record")
    recording = wait_for("the recording saved", lambda: browser.run(RECORDED))
    assert recording["name"].startswith("vq9-board0-") and recording["name"].endswith(".csv")
    lines = recording["text"].splitlines()
    assert lines[0] == "time_s,ain%d_v" % SINE["channel"]
    rows = [tuple(map(float, line.split(","))) for line in lines[1:]]
    assert len(rows) >= 150
    times = [t for t, _ in rows]
    # The scans made while recording, paused or not, each once: no gap near
    # the pause's length (the pacing's own, under load, are far shorter).
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert min(gaps) > 0 and max(gaps) < 1.0, "gaps in the recording: %.3f to %.3f s" % (
        min(gaps), max(gaps))
    amplitude, offset, residuals = fit_sine(rows, SINE["hz"])
    assert amplitude == pytest.approx(SINE["amplitude"], abs=0.1)
    assert residuals[len(residuals) // 2] < MEDIAN_V

    # The charts follow the window's width.
    before = browser.run(DRAWN, SINE["channel"])["css_width"]
    browser.set_window_size(900, 1200)
    narrower = wait_for("the chart to narrow", lambda: (
        lambda d: d["css_width"] < before - 300 and d)(browser.run(DRAWN, SINE["channel"])))
    check_fills_the_window(narrower)
    check_axes(narrower)


def test_the_header_shows_failing_calls_while_they_fail(browser, start_panel, sim):
    panel = start_panel("--rate", "100")
    browser.get(panel.url)
    wait_for("the page live", lambda: browser.run(TEXT, "connection") == "live", timeout=30)
    sim_set(sim, "fault.bus-error", "1")  # every scan times out
    try:
        wait_for("the header in its error state",
                 lambda: "failing" in browser.run(CLASS, "connection"), timeout=20)
        # The header names the board's failing calls (the scans, and the
        # state the page polls, whichever it shows first); the board's note
        # lists each of them.
        header = browser.run(TEXT, "connection")
        assert "board 0: " in header and "live" not in header
        note = wait_for("the scans among the failing calls", lambda: (
            lambda n: "read_adc()" in n and n)(browser.run(TEXT, "b0-failing")), timeout=20)
        assert "failing since" in note
        # It stays so while the calls go on failing.
        time.sleep(2)
        assert "failing" in browser.run(CLASS, "connection")
    finally:
        sim_set(sim, "fault.bus-error", "0")
    wait_for("the header live again", lambda: browser.run(TEXT, "connection") == "live",
             timeout=20)
    assert browser.run("return document.getElementById('b0-failing').hidden;")
