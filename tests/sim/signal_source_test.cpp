// Input signals as functions of time, and the ADC's noise.
#include "signal_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "adc.h"

using namespace std::chrono_literals;
using vq9sim::Adc;
using vq9sim::AnalogSource;
using vq9sim::DigitalSource;

namespace {

TEST(SignalSource, AnalogShapesAtKnownTimes) {
    // The values follow offset plus amplitude times sine: 1.0 at 0, the peak 3.0 at a quarter
    // period and the trough -1.0 at three quarters.
    const AnalogSource sine = AnalogSource::Sine(1.0, 2.0, 50);  // period 20 ms
    EXPECT_NEAR(sine.At(0ms), 1.0, 1e-9);
    EXPECT_NEAR(sine.At(5ms), 3.0, 1e-9);
    EXPECT_NEAR(sine.At(15ms), -1.0, 1e-9);
    const AnalogSource ramp = AnalogSource::Ramp(-5.0, 10.0, 100);  // period 10 ms
    // From -5.0 the ramp climbs 10.0 per period, so a quarter period gives -2.5 and a full period
    // starts over at -5.0.
    EXPECT_NEAR(ramp.At(2500us), -2.5, 1e-9);
    EXPECT_NEAR(ramp.At(10ms), -5.0, 1e-9) << "starts over each period";
    EXPECT_DOUBLE_EQ(AnalogSource::Constant(4.5).At(3s), 4.5);
}

TEST(SignalSource, SquareWaveEdges) {
    // The clock is high for the first half of each 1 ms period from 2 ms, so 2.5 ms is low.
    // NextEdge looks strictly after its time, and a constant has no edge, which gives kNever.
    const DigitalSource clock = DigitalSource::Clock(1000, 2ms);  // rises at 2 ms, 3 ms, ...
    EXPECT_FALSE(clock.At(1ms));
    EXPECT_TRUE(clock.At(2ms));
    EXPECT_FALSE(clock.At(2500us));
    EXPECT_EQ(clock.NextEdge(0ms, true), 2ms);
    EXPECT_EQ(clock.NextEdge(2ms, true), 3ms) << "strictly after";
    EXPECT_EQ(clock.NextEdge(2ms, false), 2500us);
    EXPECT_EQ(DigitalSource::Constant(true).NextEdge(0ms, true), vq9sim::kNever);
}

TEST(SignalSource, NoiseIsSeededAndCentred) {
    // Counts how many consecutive conversions differ and averages the codes turned back into
    // volts; the first conversion only seeds `last`.
    auto convert = [](uint32_t seed, int n, double* mean) {
        Adc adc;
        adc.SeedNoise(seed);
        adc.SetSource(0, AnalogSource::Constant(1.0).WithNoise(0.01));
        double sum = 0;
        int distinct = 0;
        uint32_t last = adc.Convert();
        for (int i = 0; i < n; ++i) {
            const uint32_t w = adc.Convert();
            sum += static_cast<int16_t>(w >> 16) * Adc::kFullScale / 32768;
            distinct += w != last;
            last = w;
        }
        *mean = sum / n;
        return distinct;
    };
    double a = 0, b = 0;
    // Over half of the 2000 conversions must differ from the one before, and the mean must lie
    // within 2 mV of the 1.0 V input.
    EXPECT_GT(convert(7, 2000, &a), 1000) << "noise changes the code";
    convert(7, 2000, &b);
    EXPECT_DOUBLE_EQ(a, b) << "the same seed gives the same conversions";
    EXPECT_NEAR(a, 1.0, 0.002);
}

}  // namespace
