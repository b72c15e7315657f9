/*
 * Turns the selected input's voltage into a delayed data word.
 */
#include "adc.h"

#include <algorithm>
#include <cmath>

namespace vq9sim {

namespace {
constexpr int kChannelShift = 8;
constexpr uint16_t kChannelMask = 0xF;
}  // namespace

Adc::Adc() : rng_(1) {}

int16_t Adc::Code(double volts) {
    // For example, 5 V gives 5 / 10 × 32768 = 16384, and +10 V gives 32768, which clamps to 32767.
    const double code = std::round(volts / kFullScale * 32768.0);
    return static_cast<int16_t>(std::clamp(code, -32768.0, 32767.0));
}

uint32_t Adc::Convert() {
    const int channel = (select_ >> kChannelShift) & kChannelMask;
    const AnalogSource& source = sources_[channel];
    double v = source.At(now_);
    if (source.noise > 0) v += std::normal_distribution<double>(0.0, source.noise)(rng_);
    // The word returned is the one held since the previous conversion, so each result arrives one
    // conversion late.
    const uint32_t out = shiftRegister_;
    shiftRegister_ = DataWord(Code(v));
    return out;
}

}  // namespace vq9sim
