// Analog input: a poll list becomes a program for the bridge's RPS sequencer
// (task 1), which converts every entry of a scan on its own once the host
// raises the start signal.
#include <initializer_list>
#include <vector>

#include "bridge_regs.h"
#include "clsboardcore.h"
#include "controller_regs.h"

using namespace bridge;

namespace {

constexpr int kMaxEntries = 16;
constexpr uint8_t kEndOfList = 0x80;
constexpr uint8_t kModeBit = 0x10;
constexpr int kSettleJumps = 20;

// RPS instructions of the scan program.
constexpr uint32_t Op(uint32_t op, uint32_t arg = 0) {
    return (op << rps::OP_SHIFT) | arg;
}
// Writes one register, whose value follows in the next word.
constexpr uint32_t WriteReg(uint32_t offset) {
    return Op(rps::OP_WRITE, (1u << rps::REG_COUNT_SHIFT) | (offset / 4));
}
constexpr uint32_t kRpsPauseStart = Op(rps::OP_PAUSE, rps::COND_START);
constexpr uint32_t kRpsWriteDebiCommand = WriteReg(DEBI_COMMAND);
constexpr uint32_t kRpsWriteDebiAd = WriteReg(DEBI_AD);
constexpr uint32_t kRpsWriteGpio = WriteReg(GPIO_CTRL);
constexpr uint32_t kRpsClearDebiDone = Op(rps::OP_CONTROL, rps::COND_DEBI_DONE);
constexpr uint32_t kRpsUploadDebi = Op(rps::OP_UPLOAD, MC2_UPLOAD_DEBI);
constexpr uint32_t kRpsPauseDebiDone = Op(rps::OP_PAUSE, rps::COND_DEBI_DONE);
constexpr uint32_t kRpsJump = Op(rps::OP_JUMP);
constexpr uint32_t kRpsNop = Op(rps::OP_CONTROL);
constexpr uint32_t kRpsPauseConversion = Op(rps::OP_PAUSE, rps::COND_CONVERSION);
// Stores the ADC data word (serial input 0, register field 0x50) to the next word's address.
constexpr uint32_t kRpsStoreAdc =
    Op(rps::OP_STORE, (1u << rps::REG_COUNT_SHIFT) | (SERIAL_IN0 / 4));
constexpr uint32_t kRpsClearStart = Op(rps::OP_CONTROL, rps::COND_START);

constexpr uint32_t kGpioConvertHigh = GPIO_IDLE;
constexpr uint32_t kGpioConvertLow = GPIO_IDLE & ~GPIO_CONVERT;

constexpr uint16_t kHeaderSelect = 0x00F0;
constexpr int kTrailerNops = 8;

// Analog buffer word 0 takes the first conversion of a scan, which belongs to
// no entry: the ADC delivers each result one conversion late.
constexpr uint32_t kFirstResultOffset = 4;

// PSR reads that let a single conversion settle, before and between pulses.
constexpr int kSettleReads = 330;
constexpr int kBetweenPulseReads = 132;

uint16_t SelectWord(uint8_t entry) {
    return static_cast<uint16_t>((entry << 8) | ((entry & kModeBit) ? 0xF0 : 0xA0));
}

class RpsProgram {
  public:
    explicit RpsProgram(size_t capacity) { words_.reserve(capacity); }

    void Add(std::initializer_list<uint32_t> words) {
        words_.insert(words_.end(), words.begin(), words.end());
    }
    void DebiWrite(uint32_t command, uint32_t value) {
        Add({kRpsWriteDebiCommand, command, kRpsWriteDebiAd, value, kRpsClearDebiDone,
             kRpsUploadDebi, kRpsPauseDebiDone});
    }
    void ConversionPulse() {
        Add({kRpsWriteGpio, kGpioConvertLow, kRpsNop, kRpsWriteGpio, kGpioConvertHigh});
    }
    void StoreResult(uint32_t busAddr) { Add({kRpsPauseConversion, kRpsStoreAdc, busAddr}); }
    size_t Size() const { return words_.size(); }
    const std::vector<uint32_t>& Words() const { return words_; }

  private:
    std::vector<uint32_t> words_;
};

}  // namespace

// Under the scan lock, so that a scan starts with a whole program and counts
// the entries of the program it runs.
void ClsBoardCore::LoadPollList(const uint8_t* pollList) {
    using namespace ctrl;
    RegsGuard lock(*this);
    ScanGuard scan(*this);
    WriteMem(MC1, MC1_RPS1 << kWriteEnableShift);

    const uint32_t prog = rpsBuf_.physAddr;
    RpsProgram p(rpsBuf_.size / 4);
    p.Add({kRpsPauseStart});
    p.DebiWrite(DEBI_CMD_WRITE | ADC_SELECT0, kHeaderSelect);

    adcEntryCount_ = 0;
    for (int i = 0; i < kMaxEntries; ++i) {
        const uint8_t e = pollList[i];
        const uint16_t s = SelectWord(e);
        p.DebiWrite(DEBI_CMD_WRITE | ADC_SELECT0, s);
        p.DebiWrite(DEBI_CMD_WRITE | ADC_SELECT1, s);
        // Jumps to the next word only pass time while the channel settles.
        for (int j = 0; j < kSettleJumps; ++j) {
            p.Add({kRpsJump, prog + 4 * static_cast<uint32_t>(p.Size() + 2)});
        }
        p.ConversionPulse();
        p.StoreResult(analogBuf_.physAddr + 4u * adcEntryCount_);
        ++adcEntryCount_;
        if (e & kEndOfList) break;
    }

    // A closing conversion fetches the last entry's result.
    for (int i = 0; i < kTrailerNops; ++i) p.Add({kRpsNop});
    p.ConversionPulse();
    p.StoreResult(analogBuf_.physAddr + 4u * adcEntryCount_);
    p.Add({kRpsClearStart, kRpsJump, prog});

    WriteDmaMem(rpsBuf_, p.Words().data(), static_cast<uint32_t>(4 * p.Size()), 0, 0);
    WriteMem(MC1, (MC1_RPS1 << kWriteEnableShift) | MC1_RPS1);
}

// A scan in flight is not waited for: the scan started with its own entry
// count, and WaitDoneADC copies that many results whatever is loaded since.
void ClsBoardCore::ResetADC(const uint8_t* pollList) {
    if (!NotNull(pollList) || !DmaReady()) return;
    LoadPollList(pollList);
}

void ClsBoardCore::BeginScan() {
    if (!DmaReady()) return;
    ScanGuard scan(*this);
    scanEntries_ = adcEntryCount_;
    scanInFlight_ = true;
    WriteMem(MC2, (MC2_ADC_START << kWriteEnableShift) | MC2_ADC_START);
}

// Returns false when no scan completed (no buffers, or the sequencer never
// cleared the start signal); the results are then left untouched.
bool ClsBoardCore::FinishScan(uint16_t* results) {
    if (!DmaReady()) return false;
    if (!WaitReg("ClsBoardCore::WaitDoneADC", MC2, MC2_ADC_START, 0)) {
        AbandonScan();
        return false;
    }
    scanInFlight_ = false;
    const uint8_t n = scanEntries_;
    uint32_t words[kMaxEntries] = {};  // a failed copy yields zeros, as a failed read does
    ReadDmaMem(analogBuf_, words, 4u * n, 0, kFirstResultOffset);
    for (uint8_t k = 0; k < n; ++k) results[k] = static_cast<uint16_t>(words[k] >> 16);
    return true;
}

// A sequencer that did not finish its scan in time may still be paused in
// the middle of it, and would go on with the DEBI registers as soon as a host
// transfer satisfies its pause. It is sent back to the program's start,
// where it waits for the next start signal.
void ClsBoardCore::AbandonScan() {
    ScanGuard scan(*this);
    WriteMem(MC2, MC2_ADC_START << kWriteEnableShift);
    WriteMem(MC1, MC1_RPS1 << kWriteEnableShift);
    WriteMem(MC1, (MC1_RPS1 << kWriteEnableShift) | MC1_RPS1);
    scanInFlight_ = false;
}

// No error is raised while the ADC lock is held: an error callback that
// scans, on another thread, holds the register lock that the raise needs
// and waits for the ADC lock. Errors of the start are deferred, and raised
// after the release by WaitDoneADC, or by the board's next call or close
// if the wait never comes.
void ClsBoardCore::StartADC() {
    LockAdc();
    RaiseLater raises(*this);
    BeginScan();
    Defer(raises.TakePending());
}

// Without memory for the results the scan is given up unread; the lock that
// StartADC took is released all the same.
void ClsBoardCore::WaitDoneADC(uint16_t* results) {
    {
        RaiseLater raises(*this);
        if (NotNull(results)) FinishScan(results);
        Defer(raises.TakePending());
        UnlockAdc();
    }
    RaiseDeferred();
}

void ClsBoardCore::ReadADC(uint16_t* results) {
    if (!NotNull(results)) return;
    StartADC();
    WaitDoneADC(results);
}

// Holds the scan lock throughout: a scan started meanwhile would pulse the
// converter and take its data word.
uint16_t ClsBoardCore::ReadADCSingle(uint16_t entry) {
    const uint16_t s = SelectWord(static_cast<uint8_t>(entry));
    RegsGuard lock(*this);
    ScanGuard scan(*this);
    const uint32_t timeouts = TimeoutsOnThisThread();
    DebiWrite(ctrl::ADC_SELECT0, s);
    DebiWrite(ctrl::ADC_SELECT1, s);
    if (TimeoutsOnThisThread() != timeouts) return 0;  // the channel may not be selected
    for (int i = 0; i < kSettleReads; ++i) ReadMem(PSR);

    // The ADC hands out the previous conversion's data, so it converts twice.
    for (int pulse = 0; pulse < 2; ++pulse) {
        if (pulse == 1) {
            for (int i = 0; i < kBetweenPulseReads; ++i) ReadMem(PSR);
        }
        const uint32_t g = ReadMem(GPIO_CTRL);
        for (int i = 0; i < 3; ++i) WriteMem(GPIO_CTRL, g & ~GPIO_CONVERT);
        WriteMem(GPIO_CTRL, g | GPIO_CONVERT);
        if (!WaitReg("ClsBoardCore::ReadADCSingle", PSR, PSR_CONVERSION, PSR_CONVERSION)) return 0;
    }
    return static_cast<uint16_t>(ReadMem(SERIAL_IN1) >> 16);
}
