// Analog output: four DAC channels and twelve trim DACs on the bridge's serial
// audio interface. Each update puts one word at byte 160 of the analog buffer,
// lets audio output channel 2 fetch it and clocks it out through time-slot
// list 2, whose entries 2 to 5 pick the receiving device.
#include "bridge_regs.h"
#include "clsboardcore.h"
#include "controller_regs.h"
#include "serial_words.h"

using namespace bridge;

namespace {

constexpr uint16_t kLastDac = 3;
constexpr uint8_t kLastTrim = 11;
constexpr uint32_t kMaxMagnitude = serial::DAC_MAGNITUDE;

// Trim channel t's address on the serial bus.
constexpr uint8_t kTrimAddress[12] = {0x0A, 0x09, 0x08, 0x03, 0x02, 0x07,
                                      0x06, 0x01, 0x00, 0x05, 0x04, 0x00};

}  // namespace

void ClsBoardCore::WriteDAC(uint16_t channel, int16_t value) {
    if (!InRange(channel, kLastDac) || !DmaReady()) return;
    RegsGuard lock(*this);
    // The polarity changes only at the lowest magnitude: 0 when leaving a
    // positive value, 1 when leaving a negative one.
    if ((value < 0) != (dacValues_[channel] < 0)) SetDAC(channel, value < 0 ? 0 : -1);
    SetDAC(channel, value);
}

void ClsBoardCore::SetDAC(uint16_t channel, int16_t value) {
    dacValues_[channel] = value;
    uint32_t m;
    if (value < 0) {
        dacPolarity_ |= 1u << channel;
        m = static_cast<uint16_t>(-value);
    } else {
        dacPolarity_ &= ~(1u << channel);
        m = static_cast<uint16_t>(value);
    }
    if (m > kMaxMagnitude) m = kMaxMagnitude;
    Route((channel & 2) ? TSL2_ROUTE_DAC23 : TSL2_ROUTE_DAC01);
    SendDAC(serial::DAC_COMMAND | ((channel & 1u) << serial::DAC_OUTPUT_SHIFT) | m);
}

void ClsBoardCore::WriteTrimDAC(uint8_t channel, uint8_t value) {
    if (!InRange(channel, kLastTrim) || !DmaReady()) return;
    RegsGuard lock(*this);
    trimValues_[channel] = value;
    Route(TSL2_ROUTE_TRIM);
    SendDAC((uint32_t{kTrimAddress[channel]} << serial::TRIM_ADDRESS_SHIFT) | value);
}

// The polarity word travels with every transfer, trim DACs included. A wait
// that times out ends the transfer: the later steps would only wait as well,
// and a word sent without its polarity would drive the wrong sign.
void ClsBoardCore::SendDAC(uint32_t word) {
    const uint32_t timeouts = TimeoutsOnThisThread();
    DebiWrite(ctrl::STATUS, dacPolarity_);
    if (TimeoutsOnThisThread() != timeouts) return;
    const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                              static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    WriteDmaMem(analogBuf_, bytes, sizeof bytes, 0, kDacWordOffset);
    WriteMem(MC1, (MC1_AUDIO_OUT2 << kWriteEnableShift) | MC1_AUDIO_OUT2);
    WriteMem(ISR, ISR_AUDIO_OUT2);
    constexpr char kOp[] = "ClsBoardCore::SendDAC";
    if (!WaitReg(kOp, MC1, MC1_AUDIO_OUT2, 0)) return;
    WriteMem(TSL2_0, TSL2_LOAD);
    if (!WaitReg(kOp, SSR, SSR_SERIAL_OUT, SSR_SERIAL_OUT)) return;
    WriteMem(TSL2_0, TSL2_SYNC);
    if (!WaitReg(kOp, SERIAL_IN2, SERIAL_OUT_PROGRESS, 0)) return;
    WriteMem(TSL2_0, TSL2_SHIFT);
    WaitRegNonZero(kOp, SERIAL_IN2, SERIAL_OUT_PROGRESS);
}

// Time-slot list 2, entries 2 to 5: the device that receives the next word.
void ClsBoardCore::Route(const uint32_t (&entries)[4]) {
    WriteMem(TSL2_2, entries[0]);
    WriteMem(TSL2_3, entries[1]);
    WriteMem(TSL2_4, entries[2]);
    WriteMem(TSL2_5, entries[3]);
}

// Run at start-up, which a time-out ends: every further transfer would only
// time out as well.
void ClsBoardCore::LoadTrimDACs() {
    for (uint8_t t = 0; t < serial::LOADED_TRIMS; ++t) {
        const uint32_t timeouts = TimeoutsOnThisThread();
        const uint8_t value = I2CRead(serial::TRIM_EEPROM[t]);
        if (TimeoutsOnThisThread() != timeouts) return;
        WriteTrimDAC(t, value);
    }
}
