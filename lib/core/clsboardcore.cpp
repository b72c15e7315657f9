/*
 * Bridge access for the board: the DEBI transfer to the controller, register waits, and error
 * raising with its deferral. Each DEBI read or write holds the register and scan locks and first
 * waits out a scan in flight, because the scan program drives the same DEBI registers. A wait that
 * times out is counted per thread, logged at a limited rate and raised as ErrTimeout. Raises made
 * under a RaiseLater hold are queued and raised once the outermost hold for this board ends.
 * Deferred raises wait in a list until RaiseDeferred.
 */
#include "clsboardcore.h"

#include <ace/Log_Msg.h>

#include <boost/format.hpp>

#include "bridge_regs.h"
#include "clscounter.h"
#include "vq9drv.h"

namespace {

constexpr char kSourceFile[] = "clsboardcore.cpp";

void NoErrCallback(uint32_t) {}

// The bridge registers that waits poll, by name for the time-out line.
const char* WaitedRegisterName(uint32_t offset) {
    switch (offset) {
        case bridge::MC1:
            return "MC1";
        case bridge::MC2:
            return "MC2";
        case bridge::PSR:
            return "PSR";
        case bridge::SSR:
            return "SSR";
        case bridge::I2C_TRANSFER:
            return "I2C_TRANSFER";
        case bridge::SERIAL_IN2:
            return "serial input 2";
        default:
            return "register";
    }
}

}  // namespace

// The callback is never null, so SetErrorFlags can call it without a check.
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

bool ClsBoardCore::DebiTransfer() {
    constexpr char kOp[] = "ClsBoardCore::DebiTransfer";
    // The write-enable half of the word lets this write change only the DEBI upload bit of MC2.
    WriteMem(bridge::MC2,
             (bridge::MC2_UPLOAD_DEBI << bridge::kWriteEnableShift) | bridge::MC2_UPLOAD_DEBI);
    // Waits for the upload bit to read back as set, then for DEBI busy to clear. The second wait
    // is skipped once the first times out.
    return WaitReg(kOp, bridge::MC2, bridge::MC2_UPLOAD_DEBI, bridge::MC2_UPLOAD_DEBI) &&
           WaitReg(kOp, bridge::PSR, bridge::PSR_DEBI_BUSY, 0);
}

bool ClsBoardCore::WaitScanEnd() {
    // Only a scan started by BeginScan sets the flag, so with no scan in flight the DEBI registers
    // are free at once.
    if (!scanInFlight_) return true;
    if (WaitReg("ClsBoardCore::WaitScanEnd", bridge::MC2, bridge::MC2_ADC_START, 0)) {
        scanInFlight_ = false;
        return true;
    }
    // A scan that never ends leaves the sequencer paused in its program; AbandonScan sends it back
    // to its start before DEBI is used here.
    AbandonScan();
    return false;
}

// A read whose transfer timed out returns 0, not what DEBI_AD still holds.
uint16_t ClsBoardCore::DebiRead(uint16_t address) {
    RegsGuard lock(*this);
    ScanGuard scan(*this);
    // Waiting for the scan first matters because its program writes DEBI_COMMAND and DEBI_AD
    // itself.
    if (!WaitScanEnd()) return 0;
    WriteMem(bridge::DEBI_COMMAND, bridge::DEBI_CMD_READ | address);
    if (!DebiTransfer()) return 0;
    return static_cast<uint16_t>(ReadMem(bridge::DEBI_AD));
}

void ClsBoardCore::DebiWrite(uint16_t address, uint16_t value) {
    RegsGuard lock(*this);
    ScanGuard scan(*this);
    if (!WaitScanEnd()) return;
    WriteMem(bridge::DEBI_COMMAND, bridge::DEBI_CMD_WRITE | address);
    WriteMem(bridge::DEBI_AD, value);
    DebiTransfer();
}

// Without the old value the register is left as it is.
void ClsBoardCore::DebiReplace(uint16_t address, uint16_t keep, uint16_t set) {
    RegsGuard lock(*this);
    ScanGuard scan(*this);
    if (!WaitScanEnd()) return;
    WriteMem(bridge::DEBI_COMMAND, bridge::DEBI_CMD_READ | address);
    if (!DebiTransfer()) return;
    WriteMem(bridge::DEBI_COMMAND, bridge::DEBI_CMD_WRITE | address);
    // The old value is read only after the read transfer. For example, old 0x1234, keep 0xFF00 and
    // set 0x0056 write 0x1256.
    const uint16_t old = static_cast<uint16_t>(ReadMem(bridge::DEBI_AD));
    WriteMem(bridge::DEBI_AD, static_cast<uint16_t>((old & keep) | set));
    DebiTransfer();
}

bool ClsBoardCore::WaitReg(const char* operation, uint32_t offset, uint32_t mask,
                           uint32_t expected) {
    return WaitUntil(operation, offset, mask, [=](uint32_t v) { return (v & mask) == expected; });
}

bool ClsBoardCore::WaitRegNonZero(const char* operation, uint32_t offset, uint32_t mask) {
    return WaitUntil(operation, offset, mask, [=](uint32_t v) { return (v & mask) != 0; });
}

// Sorts a wait by the part of the board it depends on. For example, MC2 with MC2_ADC_START gives
// kPathScan, and PSR with PSR_DEBI_BUSY gives kPathDebi.
uint8_t ClsBoardCore::PathOfWait(uint32_t offset, uint32_t mask) {
    switch (offset) {
        case bridge::I2C_TRANSFER:
            return kPathI2C;
        case bridge::MC2:
            if (mask & bridge::MC2_UPLOAD_I2C) return kPathI2C;
            if (mask & bridge::MC2_UPLOAD_DEBI) return kPathDebi;
            return kPathScan;
        case bridge::PSR:
            return (mask & bridge::PSR_DEBI_BUSY) ? kPathDebi : kPathScan;
        default:
            return kPathDac;  // MC1's audio bit, SSR and serial input 2
    }
}

// Counted per thread, so comparing the count before and after a call shows only that thread's own
// time-outs.
thread_local uint32_t ClsBoardCore::threadTimeouts_ = 0;

// Innermost hold of this thread; each hold links to the one around it, whatever board it belongs
// to.
thread_local ClsBoardCore::RaiseLater* ClsBoardCore::heldRaises_ = nullptr;

void ClsBoardCore::ReportTimeout(const char* operation, uint32_t offset, uint32_t lastValue) {
    ++threadTimeouts_;
    uint32_t suppressed = 0;
    // Allow limits how often a line is logged and reports how many lines it dropped since the last
    // one.
    if (failureLog_.Allow(&suppressed)) {
        std::string text = (boost::format("%s: time-out waiting on %s (0x%03X), last read 0x%08X") %
                            operation % WaitedRegisterName(offset) % offset % lastValue)
                               .str();
        if (suppressed)
            text += (boost::format(" (%u similar lines suppressed)") % suppressed).str();
        ACE_Log_Msg* log = ACE_Log_Msg::instance();
        log->conditional_set(kSourceFile, __LINE__, 0, 0);
        log->log(LM_DEBUG, "DEBUG %t %I%s\n", text.c_str());
    }
    SetErrorFlags(ErrTimeout);
}

ClsBoardCore::RaiseLater* ClsBoardCore::HeldRaises() const {
    RaiseLater* outermost = nullptr;
    // Walks from the innermost hold outward, keeping the last match, so the outermost hold for
    // this board is the one that collects.
    for (RaiseLater* hold = heldRaises_; hold; hold = hold->outer_) {
        if (&hold->core_ == this) outermost = hold;
    }
    return outermost;
}

ClsBoardCore::RaiseLater::RaiseLater(ClsBoardCore& core) : core_(core), outer_(heldRaises_) {
    heldRaises_ = this;
}

ClsBoardCore::RaiseLater::~RaiseLater() {
    heldRaises_ = outer_;
    // Only the outermost hold collects; it raises once no hold remains, each
    // raise as it was made.
    for (uint32_t bits : pending_) core_.SetErrorFlags(bits);
}

std::vector<uint32_t> ClsBoardCore::RaiseLater::TakePending() {
    std::vector<uint32_t> raises;
    // The swap empties pending_, so the destructor raises nothing that was taken here.
    raises.swap(pending_);
    return raises;
}

// Without memory for one more entry the raise joins the last one: its bits
// still arrive, in one call with that one.
void ClsBoardCore::RaiseLater::Hold(uint32_t bits) noexcept {
    try {
        pending_.push_back(bits);
    } catch (...) {
        if (!pending_.empty()) pending_.back() |= bits;
    }
}

void ClsBoardCore::Defer(std::vector<uint32_t> raises) {
    if (raises.empty()) return;
    std::lock_guard<std::mutex> guard(deferredLock_);
    try {
        deferred_.insert(deferred_.end(), raises.begin(), raises.end());
    } catch (...) {
        uint32_t all = 0;
        for (uint32_t bits : raises) all |= bits;
        if (!deferred_.empty()) deferred_.back() |= all;
    }
    // Lets callers test for pending raises without the list's lock.
    hasDeferred_ = !deferred_.empty();
}

void ClsBoardCore::RaiseDeferred() {
    std::vector<uint32_t> raises;
    {
        std::lock_guard<std::mutex> guard(deferredLock_);
        // Swapped out under the lock and raised after it is released, because SetErrorFlags takes
        // the register lock and runs the callback.
        raises.swap(deferred_);
        hasDeferred_ = false;
    }
    for (uint32_t bits : raises) SetErrorFlags(bits);
}

// raises_ is built before the mutex is taken and destroyed after the destructor unlocks it, so
// raises made under the scan lock arrive after its release.
ClsBoardCore::ScanGuard::ScanGuard(ClsBoardCore& core) : core_(core), raises_(core) {
    core_.scanMutex_.lock();
}

ClsBoardCore::ScanGuard::~ScanGuard() {
    core_.scanMutex_.unlock();
}

bool ClsBoardCore::InRange(uint32_t value, uint32_t last) {
    // last is inclusive: InRange(3, 3) passes, while InRange(4, 3) raises ErrIllegalParam.
    if (value <= last) return true;
    SetErrorFlags(ErrIllegalParam);
    return false;
}

bool ClsBoardCore::NotNull(const void* memory) {
    if (memory) return true;
    SetErrorFlags(ErrIllegalParam);
    return false;
}

bool ClsBoardCore::DmaReady() const {
    return rpsBuf_.size >= kDmaBufSize && analogBuf_.size >= kDmaBufSize;
}

uint32_t ClsBoardCore::GetErrors() {
    RegsGuard lock(*this);
    const uint32_t r = errorFlags_;
    // Returns every flag but clears only bits 16 to 31. For example, 0x00030001 is returned and
    // 0x00000001 stays.
    errorFlags_ &= 0x0000FFFF;
    return r;
}

void ClsBoardCore::SetErrCallback(ErrCallbackFn callback) {
    RegsGuard lock(*this);
    errCallback_ = callback ? callback : NoErrCallback;
}

void ClsBoardCore::SetErrorFlags(uint32_t bits) {
    if (RaiseLater* hold = HeldRaises()) {
        hold->Hold(bits);
        return;
    }
    RegsGuard lock(*this);
    errorFlags_ |= bits;
    // The callback runs under the register lock. A raise from inside it only adds its bits, with
    // no nested call.
    if (inErrCallback_) return;
    inErrCallback_ = true;
    // Resets the flag even when the callback throws, so later raises reach the callback again.
    struct EndOfCallback {
        bool& inCallback;
        ~EndOfCallback() { inCallback = false; }
    } end{inErrCallback_};
    errCallback_(errorFlags_);
}
