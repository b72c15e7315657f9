// The EEPROM on the bridge's I2C bus: one byte per transfer at a byte address.
#include "bridge_regs.h"
#include "clsboardcore.h"
#include "vq9drv.h"

using namespace bridge;

namespace {

// Byte attributes of a transfer word.
constexpr uint32_t kStartStop =
    (I2C_ATTR_START << I2C_ATTR_SHIFT[0]) | (I2C_ATTR_STOP << I2C_ATTR_SHIFT[1]);
constexpr uint32_t kStartContinueStop = (I2C_ATTR_START << I2C_ATTR_SHIFT[0]) |
                                        (I2C_ATTR_CONTINUE << I2C_ATTR_SHIFT[1]) |
                                        (I2C_ATTR_STOP << I2C_ATTR_SHIFT[2]);

constexpr uint32_t kStatusClock = 0x00000400;  // clock select
constexpr uint32_t kStatusAbort = kStatusClock | I2C_STATUS_ABORT;

// The EEPROM ignores the bus while it stores a byte; it is polled this often.
constexpr int kAckPolls = 114;

constexpr uint32_t kUploadI2C = (MC2_UPLOAD_I2C << kWriteEnableShift) | MC2_UPLOAD_I2C;

uint32_t Byte(int n, uint32_t value) {
    return value << I2C_BYTE_SHIFT[n];
}

uint32_t SelectWord(uint32_t device, uint8_t address) {
    return Byte(0, device) | Byte(1, address) | kStartStop;
}

}  // namespace

// Returns non-zero when the transfer failed. A bridge that never completes
// the transfer counts as a failure too (ErrTimeout is raised then), so the
// caller reports ErrI2C as well.
uint32_t ClsBoardCore::I2CHandshake(uint32_t word) {
    constexpr char kOp[] = "ClsBoardCore::I2CHandshake";
    WriteMem(I2C_TRANSFER, word);
    WriteMem(MC2, kUploadI2C);
    if (!WaitReg(kOp, MC2, MC2_UPLOAD_I2C, MC2_UPLOAD_I2C)) return I2C_ERROR;
    const bool settled = WaitUntil(kOp, I2C_TRANSFER, I2C_BUSY | I2C_ERROR, [](uint32_t v) {
        return (v & (I2C_BUSY | I2C_ERROR)) != I2C_BUSY;
    });
    if (!settled) return I2C_ERROR;
    return ReadMem(I2C_TRANSFER) & I2C_ERROR;
}

// False when an upload timed out.
bool ClsBoardCore::I2CReset() {
    const uint32_t status[] = {kStatusAbort, kStatusClock, kStatusClock};
    for (uint32_t s : status) {
        WriteMem(I2C_STATUS, s);
        WriteMem(MC2, kUploadI2C);
        if (!WaitReg("ClsBoardCore::I2CReset", MC2, MC2_UPLOAD_I2C, MC2_UPLOAD_I2C)) return false;
    }
    i2cNeedsReset_ = false;
    return true;
}

// A transfer that did not complete may still be under way in the master,
// or have left its status behind: the next transfer would take over either
// and report it as its own. The master is aborted back to idle first.
bool ClsBoardCore::I2CReady() {
    return !i2cNeedsReset_ || I2CReset();
}

uint8_t ClsBoardCore::I2CRead(uint8_t address) {
    bool failed = true;
    uint8_t v = 0;
    {
        RegsGuard lock(*this);
        if (I2CReady() && I2CHandshake(SelectWord(eepromDevice_, address)) == 0 &&
            I2CHandshake(Byte(0, eepromDevice_ | 1) | kStartStop) == 0) {
            v = static_cast<uint8_t>(ReadMem(I2C_TRANSFER) >> I2C_BYTE_SHIFT[1]);
            failed = false;
        }
    }
    if (failed) SetErrorFlags(ErrI2C);
    return v;
}

void ClsBoardCore::I2CWrite(uint8_t address, uint8_t value) {
    {
        RegsGuard lock(*this);
        const uint32_t word =
            Byte(0, eepromDevice_) | Byte(1, address) | Byte(2, value) | kStartContinueStop;
        if (I2CReady() && I2CHandshake(word) == 0) {
            // The EEPROM answers again once it has stored the byte. A poll
            // that timed out ends the polling: the bridge, not the EEPROM,
            // is what does not answer.
            const uint32_t timeouts = TimeoutsOnThisThread();
            for (int poll = 0; poll < kAckPolls && TimeoutsOnThisThread() == timeouts; ++poll) {
                if (I2CReset() && I2CHandshake(SelectWord(eepromDevice_, address)) == 0) return;
            }
        }
    }
    SetErrorFlags(ErrI2C);
}
