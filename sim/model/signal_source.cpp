/*
 * Evaluates the board's input signals at a simulated time. The factories fill in an analog
 * source's shape, offset, amplitude and frequency, and At computes a constant, a sine or a
 * sawtooth ramp from them. The noise value is only stored, since At gives the noiseless value.
 * Digital sources are constants or square waves, and their level and next edge are computed from
 * period and origin alone.
 */
#include "signal_source.h"

#include <algorithm>
#include <cmath>

namespace vq9sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Seconds(Nanos t) {
    return static_cast<double>(t.count()) * 1e-9;
}

}  // namespace

AnalogSource AnalogSource::Constant(double volts) {
    AnalogSource s;
    s.offset = volts;
    return s;
}

AnalogSource AnalogSource::Sine(double centre, double peak, double hz) {
    AnalogSource s;
    s.shape = Shape::Sine;
    s.offset = centre;
    s.amplitude = peak;
    s.hz = hz;
    return s;
}

AnalogSource AnalogSource::Ramp(double start, double rise, double hz) {
    AnalogSource s;
    s.shape = Shape::Ramp;
    s.offset = start;
    s.amplitude = rise;
    s.hz = hz;
    return s;
}

AnalogSource AnalogSource::WithNoise(double sigma) const {
    AnalogSource s = *this;
    s.noise = sigma;
    return s;
}

double AnalogSource::At(Nanos t) const {
    switch (shape) {
        case Shape::Constant:
            break;
        case Shape::Sine:
            return offset + amplitude * std::sin(2 * kPi * hz * Seconds(t));
        case Shape::Ramp: {
            const double cycles = hz * Seconds(t);
            // The fractional part of the elapsed cycles gives a sawtooth. For example, at 10 Hz
            // and t = 0.25 s, cycles is 2.5 and the value is offset + amplitude * 0.5; it falls
            // back to offset at each whole cycle.
            return offset + amplitude * (cycles - std::floor(cycles));
        }
    }
    return offset;
}

DigitalSource DigitalSource::Constant(bool level) {
    DigitalSource s;
    s.level = level;
    return s;
}

DigitalSource DigitalSource::Clock(double hz, Nanos origin) {
    DigitalSource s;
    // The period is rounded to whole nanoseconds, at least 2, so half a period is never 0. For
    // example, 1 kHz gives 1,000,000 ns. A frequency of 0 or less leaves period 0, which makes a
    // constant low.
    if (hz > 0) s.period = Nanos(std::max<Nanos::rep>(2, std::llround(1e9 / hz)));
    s.origin = origin;
    return s;
}

bool DigitalSource::At(Nanos t) const {
    if (period.count() == 0) return level;
    // Before origin the wave reads low.
    if (t < origin) return false;
    // The wave is high in the first half of each period. With an odd period the integer halving
    // makes the high part shorter: period 3 is high for 1 ns and low for 2.
    return (t - origin) % period < period / 2;
}

Nanos DigitalSource::NextEdge(Nanos t, bool rising) const {
    if (period.count() == 0) return kNever;
    // Falling edges lie half a period after the rising ones.
    const Nanos first = rising ? origin : origin + period / 2;
    if (t < first) return first;
    // For example, with origin 0, period 10 and rising, t = 25 gives 0 + (2 + 1) * 10 = 30. t = 20
    // also gives 30, because the edge must lie strictly after t.
    return first + ((t - first) / period + 1) * period;
}

}  // namespace vq9sim
