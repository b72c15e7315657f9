// The devices on the serial output: two dual DACs (channels 0/1 and 2/3) and
// the trim DAC with twelve outputs. A DAC word carries a 13-bit magnitude;
// the sign of each DAC channel is a switch driven by the polarity word of
// controller register 0x82, which acts the moment it is written.
//
// Scaling: magnitude 8191 is 10 V.
#ifndef VQ9SIM_ANALOG_OUT_H
#define VQ9SIM_ANALOG_OUT_H

#include <array>
#include <cstdint>

#include "model_errors.h"

namespace vq9sim {

class AnalogOut {
  public:
    static constexpr int kDacs = 4;
    static constexpr int kTrims = 12;  // trim addresses 0x00 to 0x0B
    static constexpr double kFullScale = 10.0;
    static constexpr int kMaxMagnitude = 8191;

    explicit AnalogOut(ModelErrors& errors) : errors_(errors) {}

    enum class Device : uint8_t { Dac01, Dac23, Trim };
    // A serial word shifted into a device; words it does not understand
    // are recorded and change nothing.
    void Receive(Device device, uint32_t word);
    void SetPolarity(uint16_t word) { polarity_ = word; }

    // The signed output of a DAC channel, -8191 to 8191.
    int16_t Dac(int channel) const;
    double DacVolts(int channel) const { return Dac(channel) * kFullScale / kMaxMagnitude; }
    uint8_t Trim(int address) const { return trims_[address]; }
    uint16_t Polarity() const { return polarity_; }

    // The channel a DAC word addresses within its device (bit 15).
    static int DacChannel(Device device, uint32_t word);

  private:
    ModelErrors& errors_;
    std::array<uint16_t, kDacs> magnitude_{};
    std::array<uint8_t, kTrims> trims_{};
    uint16_t polarity_ = 0;
};

}  // namespace vq9sim

#endif
