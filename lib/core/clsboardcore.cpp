#include "clsboardcore.h"

#include "bridge_regs.h"
#include "clscounter.h"
#include "vq9drv.h"

namespace {
void NoErrCallback(uint32_t) {}
}  // namespace

ClsBoardCore::ClsBoardCore() : errCallback_(NoErrCallback) {
    CounterCreate();
}

ClsBoardCore::~ClsBoardCore() {
    CounterDestroy();
}

void ClsBoardCore::DebiInit() {
    WriteMem(bridge::DEBI_CONFIG, 0x01CA0000);
    WriteMem(bridge::DEBI_PAGE, 0);
}

void ClsBoardCore::DebiTransfer() {
    WriteMem(bridge::MC2,
             (bridge::MC2_UPLOAD_DEBI << bridge::kWriteEnableShift) | bridge::MC2_UPLOAD_DEBI);
    if (WaitReg(bridge::MC2, bridge::MC2_UPLOAD_DEBI, bridge::MC2_UPLOAD_DEBI)) {
        WaitReg(bridge::PSR, bridge::PSR_DEBI_BUSY, 0);
    }
}

uint16_t ClsBoardCore::DebiRead(uint16_t address) {
    RegsGuard lock(*this);
    WriteMem(bridge::DEBI_COMMAND, bridge::DEBI_CMD_READ | address);
    DebiTransfer();
    return static_cast<uint16_t>(ReadMem(bridge::DEBI_AD));
}

void ClsBoardCore::DebiWrite(uint16_t address, uint16_t value) {
    RegsGuard lock(*this);
    WriteMem(bridge::DEBI_COMMAND, bridge::DEBI_CMD_WRITE | address);
    WriteMem(bridge::DEBI_AD, value);
    DebiTransfer();
}

void ClsBoardCore::DebiReplace(uint16_t address, uint16_t keep, uint16_t set) {
    RegsGuard lock(*this);
    WriteMem(bridge::DEBI_COMMAND, bridge::DEBI_CMD_READ | address);
    DebiTransfer();
    WriteMem(bridge::DEBI_COMMAND, bridge::DEBI_CMD_WRITE | address);
    const uint16_t old = static_cast<uint16_t>(ReadMem(bridge::DEBI_AD));
    WriteMem(bridge::DEBI_AD, static_cast<uint16_t>((old & keep) | set));
    DebiTransfer();
}

bool ClsBoardCore::WaitReg(uint32_t offset, uint32_t mask, uint32_t expected) {
    return WaitUntil(offset, [=](uint32_t v) { return (v & mask) == expected; });
}

bool ClsBoardCore::WaitRegNonZero(uint32_t offset, uint32_t mask) {
    return WaitUntil(offset, [=](uint32_t v) { return (v & mask) != 0; });
}

bool ClsBoardCore::InRange(uint32_t value, uint32_t last) {
    if (value <= last) return true;
    SetErrorFlags(ErrIllegalParam);
    return false;
}

bool ClsBoardCore::DmaReady() const {
    return rpsBuf_.size >= kDmaBufSize && analogBuf_.size >= kDmaBufSize;
}

uint32_t ClsBoardCore::GetErrors() {
    RegsGuard lock(*this);
    const uint32_t r = errorFlags_;
    errorFlags_ &= 0x0000FFFF;
    return r;
}

void ClsBoardCore::SetErrCallback(ErrCallbackFn callback) {
    RegsGuard lock(*this);
    errCallback_ = callback ? callback : NoErrCallback;
}

void ClsBoardCore::SetErrorFlags(uint32_t bits) {
    RegsGuard lock(*this);
    errorFlags_ |= bits;
    errCallback_(errorFlags_);
}
