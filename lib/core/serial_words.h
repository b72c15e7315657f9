// Words the bridge's serial audio interface sends to the board's DACs and
// trim DACs, and where the EEPROM keeps the trim values.
#ifndef VQ9_CORE_SERIAL_WORDS_H
#define VQ9_CORE_SERIAL_WORDS_H

#include <cstdint>

namespace serial {

// DAC word: a fixed command in bits 16-31 and 13-14, the output of the
// device in bit 15, the magnitude in bits 0-12.
constexpr uint32_t DAC_COMMAND = 0x0F004000;
constexpr uint32_t DAC_COMMAND_MASK = 0xFFFF6000;
constexpr uint32_t DAC_OUTPUT_BIT = 0x8000;
constexpr int DAC_OUTPUT_SHIFT = 15;
constexpr uint32_t DAC_MAGNITUDE = 0x1FFF;

// Trim word: the trim address in bits 8-15, the value in bits 0-7.
constexpr int TRIM_ADDRESS_SHIFT = 8;

// EEPROM bytes holding the values of trim channels 0 to 10 (channel 11 has none).
constexpr int LOADED_TRIMS = 11;
constexpr uint8_t TRIM_EEPROM[LOADED_TRIMS] = {0x40, 0x41, 0x42, 0x50, 0x51, 0x52,
                                               0x53, 0x60, 0x61, 0x62, 0x63};

}  // namespace serial

#endif
