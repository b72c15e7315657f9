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

void ClsBoardCore::LoadPollList(const uint8_t* pollList) {
    using namespace ctrl;
    RegsGuard lock(*this);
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

// Taking the ADC lock first makes a reload wait for a scan in flight, whose
// WaitDoneADC copies as many results as its own poll list had entries.
void ClsBoardCore::ResetADC(const uint8_t* pollList) {
    if (!DmaReady()) return;
    AdcGuard adc(*this);
    LoadPollList(pollList);
}

void ClsBoardCore::BeginScan() {
    if (DmaReady()) WriteMem(MC2, (MC2_ADC_START << kWriteEnableShift) | MC2_ADC_START);
}

// Returns false when no scan completed (no buffers, or the sequencer never
// cleared the start signal); the results are then left untouched.
bool ClsBoardCore::FinishScan(uint16_t* results) {
    if (!DmaReady() || !WaitReg(MC2, MC2_ADC_START, 0)) return false;
    const uint8_t n = adcEntryCount_;
    uint32_t words[kMaxEntries];
    ReadDmaMem(analogBuf_, words, 4u * n, 0, kFirstResultOffset);
    for (uint8_t k = 0; k < n; ++k) results[k] = static_cast<uint16_t>(words[k] >> 16);
    return true;
}

void ClsBoardCore::StartADC() {
    LockAdc();
    BeginScan();
}

void ClsBoardCore::WaitDoneADC(uint16_t* results) {
    FinishScan(results);
    UnlockAdc();
}

void ClsBoardCore::ReadADC(uint16_t* results) {
    StartADC();
    WaitDoneADC(results);
}

uint16_t ClsBoardCore::ReadADCSingle(uint16_t entry) {
    const uint16_t s = SelectWord(static_cast<uint8_t>(entry));
    RegsGuard lock(*this);
    DebiWrite(ctrl::ADC_SELECT0, s);
    DebiWrite(ctrl::ADC_SELECT1, s);
    for (int i = 0; i < kSettleReads; ++i) ReadMem(PSR);

    // The ADC hands out the previous conversion's data, so it converts twice.
    for (int pulse = 0; pulse < 2; ++pulse) {
        if (pulse == 1) {
            for (int i = 0; i < kBetweenPulseReads; ++i) ReadMem(PSR);
        }
        const uint32_t g = ReadMem(GPIO_CTRL);
        for (int i = 0; i < 3; ++i) WriteMem(GPIO_CTRL, g & ~GPIO_CONVERT);
        WriteMem(GPIO_CTRL, g | GPIO_CONVERT);
        if (!WaitReg(PSR, PSR_CONVERSION, PSR_CONVERSION)) return 0;
    }
    return static_cast<uint16_t>(ReadMem(SERIAL_IN1) >> 16);
}
