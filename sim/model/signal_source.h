// Input signals of the simulated board as functions of time: an analog
// source per ADC channel and a digital source per digital input.
#ifndef VQ9SIM_SIGNAL_SOURCE_H
#define VQ9SIM_SIGNAL_SOURCE_H

#include <cstdint>

#include "clock.h"

namespace vq9sim {

struct AnalogSource {
    enum class Shape : uint8_t { Constant, Sine, Ramp };
    Shape shape = Shape::Constant;
    double offset = 0;     // volts: the level, the sine's centre, the ramp's start
    double amplitude = 0;  // volts: the sine's peak, the ramp's rise over one period
    double hz = 0;         // sine and ramp frequency
    double noise = 0;      // standard deviation of gaussian noise added per conversion, volts

    static AnalogSource Constant(double volts);
    static AnalogSource Sine(double centre, double peak, double hz);
    static AnalogSource Ramp(double start, double rise, double hz);
    AnalogSource WithNoise(double sigma) const;

    // The noiseless value at time t.
    double At(Nanos t) const;
};

// A constant level, or a square wave of 50 % duty whose rising edges fall at
// origin + k * period.
struct DigitalSource {
    bool level = false;  // the constant level, when period is 0
    Nanos period{0};
    Nanos origin{0};

    static DigitalSource Constant(bool level);
    // A square wave of the given frequency starting with a rising edge at `origin`.
    static DigitalSource Clock(double hz, Nanos origin);

    bool At(Nanos t) const;
    // The first rising (or falling) edge strictly after t; kNever for a constant.
    Nanos NextEdge(Nanos t, bool rising) const;
};

}  // namespace vq9sim

#endif
