// The EEPROM on the bridge's I2C bus: one byte per transfer at a byte address.
#include "bridge_regs.h"
#include "clsboardcore.h"
#include "vq9drv.h"

using namespace bridge;

namespace {

// Byte attributes in a transfer word: bits 7-6 for byte 1, 5-4 byte 2, 3-2 byte 3.
constexpr uint32_t kStartStop = 0xD0;          // start before byte 1, stop after byte 2
constexpr uint32_t kStartContinueStop = 0xE4;  // start, continue, stop

constexpr uint32_t kStatusAbort = 0x00000480;  // clock select with the abort bit
constexpr uint32_t kStatusClock = 0x00000400;  // clock select alone

// The EEPROM ignores the bus while it stores a byte; it is polled this often.
constexpr int kAckPolls = 114;

constexpr uint32_t kUploadI2C = (MC2_UPLOAD_I2C << kWriteEnableShift) | MC2_UPLOAD_I2C;

uint32_t SelectWord(uint32_t device, uint8_t address) {
    return (device << 24) | (uint32_t{address} << 16) | kStartStop;
}

}  // namespace

// Returns non-zero when the transfer failed. A bridge that never completes
// the transfer counts as a failure too, so the caller reports ErrI2C.
uint32_t ClsBoardCore::I2CHandshake(uint32_t word) {
    WriteMem(I2C_TRANSFER, word);
    WriteMem(MC2, kUploadI2C);
    if (!WaitReg(MC2, MC2_UPLOAD_I2C, MC2_UPLOAD_I2C)) return I2C_ERROR;
    const bool settled = WaitUntil(
        I2C_TRANSFER, [](uint32_t v) { return (v & (I2C_BUSY | I2C_ERROR)) != I2C_BUSY; });
    if (!settled) return I2C_ERROR;
    return ReadMem(I2C_TRANSFER) & I2C_ERROR;
}

void ClsBoardCore::I2CReset() {
    const uint32_t status[] = {kStatusAbort, kStatusClock, kStatusClock};
    for (uint32_t s : status) {
        WriteMem(I2C_STATUS, s);
        WriteMem(MC2, kUploadI2C);
        if (!WaitReg(MC2, MC2_UPLOAD_I2C, MC2_UPLOAD_I2C)) return;
    }
}

uint8_t ClsBoardCore::I2CRead(uint8_t address) {
    bool failed = true;
    uint8_t v = 0;
    {
        RegsGuard lock(*this);
        if (I2CHandshake(SelectWord(eepromDevice_, address)) == 0 &&
            I2CHandshake(((eepromDevice_ | 1) << 24) | kStartStop) == 0) {
            v = static_cast<uint8_t>(ReadMem(I2C_TRANSFER) >> 16);
            failed = false;
        }
    }
    if (failed) SetErrorFlags(ErrI2C);
    return v;
}

void ClsBoardCore::I2CWrite(uint8_t address, uint8_t value) {
    {
        RegsGuard lock(*this);
        const uint32_t word = (eepromDevice_ << 24) | (uint32_t{address} << 16) |
                              (uint32_t{value} << 8) | kStartContinueStop;
        if (I2CHandshake(word) == 0) {
            // The EEPROM answers again once it has stored the byte.
            for (int poll = 0; poll < kAckPolls; ++poll) {
                I2CReset();
                if (I2CHandshake(SelectWord(eepromDevice_, address)) == 0) return;
            }
        }
    }
    SetErrorFlags(ErrI2C);
}
