/*
 * Decodes serial words into the DAC magnitudes and trim values, and applies the polarity switches
 * when outputs are read.
 */
#include "analog_out.h"

#include "hex.h"
#include "serial_words.h"

namespace vq9sim {

int AnalogOut::DacChannel(Device device, uint32_t word) {
    // Dac23 adds 2 and the output bit adds 1, which gives channels 0 to 3.
    return (device == Device::Dac23 ? 2 : 0) + ((word & serial::DAC_OUTPUT_BIT) ? 1 : 0);
}

void AnalogOut::Receive(Device device, uint32_t word) {
    if (device == Device::Trim) {
        const uint32_t address = word >> serial::TRIM_ADDRESS_SHIFT;
        // Addresses 12 and above are recorded as errors and change no trim.
        if (address >= kTrims) {
            errors_.Record(ModelError::Source::SerialOut,
                           "trim DAC word " + Hex(word) + " names no trim address");
            return;
        }
        trims_[address] = word & 0xFF;
        return;
    }
    if ((word & serial::DAC_COMMAND_MASK) != serial::DAC_COMMAND) {
        errors_.Record(ModelError::Source::SerialOut, "DAC word " + Hex(word) + " not understood");
        return;
    }
    magnitude_[DacChannel(device, word)] = word & serial::DAC_MAGNITUDE;
}

int16_t AnalogOut::Dac(int channel) const {
    const int m = magnitude_[channel];
    // Bit n of the polarity word negates channel n: with polarity 0x0004, magnitude 100 on channel
    // 2 reads -100.
    return static_cast<int16_t>((polarity_ >> channel) & 1 ? -m : m);
}

}  // namespace vq9sim
