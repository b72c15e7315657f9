// Register map of the PCI bridge as the board uses it: byte offsets of the
// 32-bit registers and the bits the library and the simulator rely on.
#ifndef VQ9_CORE_BRIDGE_REGS_H
#define VQ9_CORE_BRIDGE_REGS_H

#include <cstdint>

namespace bridge {

constexpr uint32_t kRegisterSpace = 0x200;  // offsets 0x000 to 0x1FF

constexpr uint32_t PCI_BT_A = 0x04C;
constexpr uint32_t DEBI_CONFIG = 0x07C;
constexpr uint32_t DEBI_COMMAND = 0x080;
constexpr uint32_t DEBI_PAGE = 0x084;
constexpr uint32_t DEBI_AD = 0x088;
constexpr uint32_t I2C_TRANSFER = 0x08C;
constexpr uint32_t I2C_STATUS = 0x090;
constexpr uint32_t BaseA2_out = 0x0B8;
constexpr uint32_t ProtA2_out = 0x0BC;
constexpr uint32_t PageA2_out = 0x0C0;
constexpr uint32_t RPS_PAGE1 = 0x0C8;
constexpr uint32_t RPS_TOV1 = 0x0D8;
constexpr uint32_t IER = 0x0DC;
constexpr uint32_t GPIO_CTRL = 0x0E0;
constexpr uint32_t ACON1 = 0x0F4;
constexpr uint32_t ACON2 = 0x0F8;
constexpr uint32_t MC1 = 0x0FC;
constexpr uint32_t MC2 = 0x100;
constexpr uint32_t RPS_ADDR1 = 0x108;
constexpr uint32_t ISR = 0x10C;
constexpr uint32_t PSR = 0x110;
constexpr uint32_t SSR = 0x114;
constexpr uint32_t SERIAL_IN0 = 0x140;  // the RPS store's register field 0x50
constexpr uint32_t SERIAL_IN1 = 0x144;  // ADC data word
constexpr uint32_t SERIAL_IN2 = 0x148;  // bits 24-31: serial output progress
constexpr uint32_t TSL1_0 = 0x180;      // time-slot list 1, entries 0 and 1
constexpr uint32_t TSL1_1 = 0x184;
constexpr uint32_t TSL2_0 = 0x1C0;  // time-slot list 2, entries 0 to 5
constexpr uint32_t TSL2_1 = 0x1C4;
constexpr uint32_t TSL2_2 = 0x1C8;
constexpr uint32_t TSL2_3 = 0x1CC;
constexpr uint32_t TSL2_4 = 0x1D0;
constexpr uint32_t TSL2_5 = 0x1D4;

// MC1 and MC2 writes carry a write-enable mask in bits 16-31.
constexpr uint32_t kWriteEnableShift = 16;

constexpr uint32_t MC1_AUDIO_OUT2 = 0x0008;  // bit 3: audio output channel 2 DMA
constexpr uint32_t MC1_RPS1 = 0x2000;        // bit 13: RPS task 1 runs

constexpr uint32_t MC2_UPLOAD_I2C = 0x0001;   // bit 0
constexpr uint32_t MC2_UPLOAD_DEBI = 0x0002;  // bit 1
constexpr uint32_t MC2_ADC_START = 0x0800;    // bit 11: start signal of a scan

constexpr uint32_t IRQ_BOARD = 0x0040;       // IER/ISR/PSR bit 6: controller interrupt line
constexpr uint32_t ISR_AUDIO_OUT2 = 0x0800;  // ISR bit 11
constexpr uint32_t PSR_CONVERSION = 0x0020;  // bit 5: conversion complete
constexpr uint32_t PSR_DEBI_BUSY = 0x80000;  // bit 19
constexpr uint32_t SSR_SERIAL_OUT = 0x0200;  // bit 9
constexpr uint32_t GPIO_CONVERT = 0x1000;    // bit 12: ADC conversion pulse

// DEBI command word: bits 0-15 controller address, bit 16 read, length 2 from bit 17.
constexpr uint32_t DEBI_CMD_WRITE = 0x00040000;
constexpr uint32_t DEBI_CMD_READ = 0x00050000;

// I2C transfer word: bit 1 error, bit 0 busy.
constexpr uint32_t I2C_ERROR = 0x2;
constexpr uint32_t I2C_BUSY = 0x1;

}  // namespace bridge

#endif
