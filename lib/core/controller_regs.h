// Addresses of the board controller's 16-bit registers, reached over DEBI.
#ifndef VQ9_CORE_CONTROLLER_REGS_H
#define VQ9_CORE_CONTROLLER_REGS_H

#include <cstdint>

namespace ctrl {

// Counter pairs: CRA, CRB, then per channel the preload/latch low half (high = low + 2).
constexpr uint16_t CRA[3] = {0x00, 0x04, 0x08};
constexpr uint16_t CRB[3] = {0x02, 0x06, 0x0A};
constexpr uint16_t COUNTER_DATA[6] = {0x0C, 0x14, 0x1C, 0x10, 0x18, 0x20};

// Digital I/O, per group: base 0x40, 0x50, 0x60, plus these offsets.
constexpr uint16_t DIO_BASE[3] = {0x40, 0x50, 0x60};
constexpr uint16_t DIO_INPUT = 0x0;          // read
constexpr uint16_t DIO_INT_ENABLE = 0x2;     // write
constexpr uint16_t DIO_EDGE = 0x4;           // write
constexpr uint16_t DIO_CAP_COMMAND = 0x6;    // write
constexpr uint16_t DIO_OUTPUT = 0x8;         // write: outputs; read: capture flags
constexpr uint16_t DIO_INT_READBACK = 0xA;   // read
constexpr uint16_t DIO_EDGE_READBACK = 0xC;  // read
constexpr uint16_t DIO_CAP_READBACK = 0xE;   // read

constexpr uint16_t STATUS = 0x82;       // read: status and counter flags; write: DAC polarity
constexpr uint16_t ADC_SELECT0 = 0x84;  // write
constexpr uint16_t ADC_SELECT1 = 0x86;  // write
constexpr uint16_t CONTROL = 0x88;      // read: bit 14 watchdog timed out; write: bits 12, 15
constexpr uint16_t MISC = 0x90;         // write only: the miscellaneous control word

constexpr uint16_t CONTROL_MISC_WRITE = 0x8000;  // 0x88 bit 15: 0x90 accepts a full write
constexpr uint16_t CONTROL_WD_TIMEOUT = 0x4000;  // 0x88 bit 14, read
constexpr uint16_t CONTROL_CAP_ENABLE = 0x1000;  // 0x88 bit 12: capture command direction

}  // namespace ctrl

#endif
