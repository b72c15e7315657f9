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
constexpr uint32_t GPIO_IDLE = 0x10005000;   // GPIO_CTRL after start-up, pulse line high

// DEBI command word: bits 0-15 controller address, bit 16 read, length 2 from bit 17.
constexpr uint32_t DEBI_CMD_WRITE = 0x00040000;
constexpr uint32_t DEBI_CMD_READ = 0x00050000;

// I2C transfer word: up to three bytes in bits 31-24, 23-16 and 15-8, each
// with a two-bit attribute in bits 7-6, 5-4 and 3-2; bit 1 error, bit 0 busy.
constexpr uint32_t I2C_ERROR = 0x2;
constexpr uint32_t I2C_BUSY = 0x1;
constexpr int I2C_BYTE_SHIFT[3] = {24, 16, 8};
constexpr int I2C_ATTR_SHIFT[3] = {6, 4, 2};
constexpr uint32_t I2C_ATTR_NONE = 0;      // byte not used
constexpr uint32_t I2C_ATTR_STOP = 1;      // stop condition after the byte
constexpr uint32_t I2C_ATTR_CONTINUE = 2;  // byte follows the previous one
constexpr uint32_t I2C_ATTR_START = 3;     // start condition before the byte
constexpr uint32_t I2C_STATUS_ABORT = 0x80;

// Serial input register 2, bits 24-31: progress of the serial output transfer.
constexpr uint32_t SERIAL_OUT_PROGRESS = 0xFF000000;

// Time-slot list 2, entry 0: the steps of one serial output transfer.
constexpr uint32_t TSL2_IDLE = 0x00001A09;   // no transfer (start-up value)
constexpr uint32_t TSL2_LOAD = 0x00001A08;   // load the fetched word; SSR bit 9 when loaded
constexpr uint32_t TSL2_SYNC = 0x00001229;   // clear the progress field
constexpr uint32_t TSL2_SHIFT = 0x00001A01;  // shift the word out through entries 2 to 5

// Time-slot list 2, entries 2 to 5: the device that receives the serial word.
constexpr uint32_t TSL2_ROUTE_DAC01[4] = {0x20000018, 0x20000008, 0x10000038, 0x10000029};
constexpr uint32_t TSL2_ROUTE_DAC23[4] = {0x40000018, 0x40000008, 0x10000038, 0x10000029};
constexpr uint32_t TSL2_ROUTE_TRIM[4] = {0x10000018, 0x10000008, 0x40000038, 0x40000029};

// RPS instruction words. Bits 28-31 hold the operation; the write and store
// words carry the register count in bits 8-15 and the byte offset / 4 in bits 0-7.
namespace rps {
constexpr uint32_t OP_SHIFT = 28;
constexpr uint32_t OP_CONTROL = 0x0;  // clear the conditions named in the low bits
constexpr uint32_t OP_PAUSE = 0x2;    // wait until the conditions named are true
constexpr uint32_t OP_UPLOAD = 0x4;   // upload as MC2 bits 0 (I2C) and 1 (DEBI) do
constexpr uint32_t OP_JUMP = 0x8;     // next word: bus address
constexpr uint32_t OP_WRITE = 0x9;    // next words: register values
constexpr uint32_t OP_STORE = 0xA;    // next word: bus address for the register
constexpr uint32_t ARG_MASK = 0x0FFFFFFF;
constexpr uint32_t REG_COUNT_SHIFT = 8;
constexpr uint32_t REG_COUNT_MASK = 0xFF;
constexpr uint32_t REG_FIELD_MASK = 0xFF;

constexpr uint32_t COND_DEBI_DONE = 0x00000002;
constexpr uint32_t COND_CONVERSION = 0x00080000;  // PSR bit 5
constexpr uint32_t COND_START = 0x00200000;       // MC2 bit 11
}  // namespace rps

}  // namespace bridge

#endif
