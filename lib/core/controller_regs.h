// Addresses of the board controller's 16-bit registers, reached over DEBI.
#ifndef VQ9_CORE_CONTROLLER_REGS_H
#define VQ9_CORE_CONTROLLER_REGS_H

#include <cstdint>

namespace ctrl {

// Counter pairs: CRA, CRB, then per channel the preload/latch low half (high = low + 2).
constexpr uint16_t CRA[3] = {0x00, 0x04, 0x08};
constexpr uint16_t CRB[3] = {0x02, 0x06, 0x0A};
constexpr uint16_t COUNTER_DATA[6] = {0x0C, 0x14, 0x1C, 0x10, 0x18, 0x20};
// Capture flags of channel c in register 0x82, in the order 0, 3, 1, 4, 2, 5.
constexpr uint16_t COUNTER_OVERFLOW_FLAG[6] = {0x0400, 0x1000, 0x4000, 0x0800, 0x2000, 0x8000};
constexpr uint16_t COUNTER_INDEX_FLAG[6] = {0x0010, 0x0040, 0x0100, 0x0020, 0x0080, 0x0200};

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

// Status register 0x82, read.
constexpr uint16_t STATUS_WD_PERIOD = 0x0003;
constexpr uint16_t STATUS_WD_ENABLE = 0x0004;
constexpr uint16_t STATUS_BACKUP = 0x0008;
constexpr uint16_t STATUS_COUNTER_FLAGS = 0xFFF0;  // bits 4-15: counter capture flags

// Miscellaneous control word, register 0x90. Bits 0-3 sit where 0x82 reports them.
constexpr uint16_t MISC_WD_PERIOD = 0x0003;
constexpr uint16_t MISC_WD_ENABLE = 0x0004;
constexpr uint16_t MISC_BACKUP = 0x0008;
constexpr uint16_t MISC_MODE_SHIFT = 4;  // DIO mode index i is bit i + 4
constexpr uint16_t MISC_CHARGE = 0x4000;
constexpr uint16_t MISC_WD_RESTART = 0x8000;  // written alone: restart the watchdog

// Counter CRB: bits 13-15 act when written as 1 (capture-flag clears) and read
// back as other state, so they are never carried over from a read.
constexpr uint16_t CRB_KEEP = 0x1FFF;
constexpr uint16_t CRB_CLEAR_A = 0xA000;  // bits 15 and 13: clear type-A flags
constexpr uint16_t CRB_CLEAR_B = 0xC000;  // bits 15 and 14: clear type-B flags
constexpr uint16_t CRB_MODE_HI = 0x4000;  // read: mode bit of the even index
constexpr uint16_t CRB_MODE_LO = 0x2000;  // read: mode bit of the odd index

}  // namespace ctrl

#endif
