// The serial ADC: sixteen inputs behind a multiplexer that the controller's
// select registers (0x84, 0x86) set. A rising edge of the conversion pulse
// (GPIO_CTRL bit 12) converts the selected input and shifts out the data
// word of the conversion before it, so every result arrives one conversion
// late.
//
// Scaling: -10 V to +10 V map linearly onto the signed 16-bit code
// (1 LSB = 20 V / 65536); the code sits in bits 16-31 of the data word, bits
// 0-15 are 0. Inputs beyond the range clip.
#ifndef VQ9SIM_ADC_H
#define VQ9SIM_ADC_H

#include <array>
#include <cstdint>
#include <random>

#include "clock.h"
#include "signal_source.h"

namespace vq9sim {

class Adc {
  public:
    static constexpr int kChannels = 16;
    static constexpr double kFullScale = 10.0;  // volts at code 32768

    Adc();

    // A select word from the controller: bits 8-11 pick the input; the mode
    // and bits 12-14 and the low byte do not change the conversion.
    void Select(uint16_t word) { select_ = word; }
    // Converts the selected input at the current time and returns the data
    // word of the previous conversion.
    uint32_t Convert();
    void AdvanceTo(Nanos t) { now_ = t; }

    void SetSource(int channel, const AnalogSource& source) { sources_[channel] = source; }
    const AnalogSource& Source(int channel) const { return sources_[channel]; }
    double Volts(int channel) const { return sources_[channel].At(now_); }
    void SeedNoise(uint32_t seed) { rng_.seed(seed); }

    static int16_t Code(double volts);
    static uint32_t DataWord(int16_t code) { return uint32_t{static_cast<uint16_t>(code)} << 16; }

  private:
    std::array<AnalogSource, kChannels> sources_;
    uint16_t select_ = 0;
    uint32_t shiftRegister_ = 0;  // data word of the last conversion
    Nanos now_{0};
    std::mt19937 rng_;
};

}  // namespace vq9sim

#endif
