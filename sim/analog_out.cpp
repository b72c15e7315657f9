#include "analog_out.h"

#include "hex.h"

namespace vq9sim {

namespace {

// DAC word: a fixed command in bits 16-31 and 13-14, the output in bit 15,
// the magnitude in bits 0-12.
constexpr uint32_t kDacCommandMask = 0xFFFF6000;
constexpr uint32_t kDacCommand = 0x0F004000;
constexpr uint32_t kDacOutputBit = 0x8000;
constexpr uint32_t kDacMagnitude = 0x1FFF;

// Trim word: the address in bits 8-15, the value in bits 0-7.
constexpr int kTrimAddressShift = 8;

}  // namespace

int AnalogOut::DacChannel(Device device, uint32_t word) {
    return (device == Device::Dac23 ? 2 : 0) + ((word & kDacOutputBit) ? 1 : 0);
}

void AnalogOut::Receive(Device device, uint32_t word) {
    if (device == Device::Trim) {
        const uint32_t address = word >> kTrimAddressShift;
        if (address >= kTrims) {
            errors_.Record(ModelError::Source::SerialOut,
                           "trim DAC word " + Hex(word) + " names no trim address");
            return;
        }
        trims_[address] = word & 0xFF;
        return;
    }
    if ((word & kDacCommandMask) != kDacCommand) {
        errors_.Record(ModelError::Source::SerialOut, "DAC word " + Hex(word) + " not understood");
        return;
    }
    magnitude_[DacChannel(device, word)] = word & kDacMagnitude;
}

int16_t AnalogOut::Dac(int channel) const {
    const int m = magnitude_[channel];
    return static_cast<int16_t>((polarity_ >> channel) & 1 ? -m : m);
}

}  // namespace vq9sim
