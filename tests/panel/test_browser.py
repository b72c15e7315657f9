"""The panel in a real browser: Debian's headless Chromium, driven through
chromedriver, against vq9sim serving a sine and a counter clock."""

import math
import os

import pytest

from conftest import COUNTER_CHANNEL, SINE, sim_state, wait_for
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
        value: document.getElementById("b0-ain-" + arguments[0] + "-value").textContent};
"""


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
    # A sample's time is known to the length of its scan, which a loaded
    # machine stretches now and then; most samples sit on the sine.
    median, tenth_worst = residuals[len(residuals) // 2], residuals[len(residuals) * 9 // 10]
    assert median < 0.02 and tenth_worst < 0.1, \
        "drawn samples stray from the sine: median %.3f V, 90th percentile %.3f V" % (
            median, tenth_worst)
    assert all(drawn["painted"]), "points not drawn on the canvas: %s" % drawn["painted"]
    assert drawn["value"].endswith(" V")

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

    browser.screenshot(os.path.join(artifact_dir(), "panel.png"))

    # Without the token the browser gets the refusal, not the page.
    browser.get(panel.base)
    body = browser.run("return document.body.innerText;")
    assert "token" in body and "vq9 panel" not in body
