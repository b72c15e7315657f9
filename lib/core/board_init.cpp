// Start-up and shut-down of a board, and the board interrupt at the bridge.
#include <functional>
#include <initializer_list>

#include "bridge_regs.h"
#include "clsboardcore.h"
#include "controller_regs.h"
#include "vq9drv.h"

using namespace bridge;

namespace {

constexpr uint32_t kMc1Stop15 = 0x80000000;    // MC1 bit 15 cleared
constexpr uint32_t kMc1Start = 0x0B000B00;     // MC1 bits 8, 9 and 11 set
constexpr uint32_t kMc1StopAll = 0x3FFF0000;   // MC1 bits 0-13 cleared
constexpr uint32_t kAcon1Adc = 0x20019999;     // serial input only
constexpr uint32_t kAcon1AdcDac = 0x60019999;  // serial input and output
constexpr uint32_t kAcon2 = 0x00D80000;
constexpr uint32_t kTsl1Entries[2] = {0x01400000, 0x01400001};
constexpr uint32_t kTsl2Entry1 = 0x00000080;
constexpr uint32_t kPageA2OneWord = 8;

constexpr uint8_t kEepromDevice = 0xA0;
constexpr uint8_t kEepromDeviceAlt = 0xA8;

constexpr uint8_t kWarmUpList[] = {0x80};  // channel 0, end of list
constexpr int kWarmUpScans = 500;

}  // namespace

// Runs before any other thread can reach the board, with the register lock
// held throughout.
void ClsBoardCore::InitBoard(uint8_t flag) {
    RegsGuard lock(*this);
    InterruptDisable();
    WriteMem(MC1, kMc1Stop15);
    AllocDMAB(kDmaBufSize, analogBuf_);
    AllocDMAB(kDmaBufSize, rpsBuf_);
    // A buffer that was not granted leaves its descriptor as it was; a board
    // programmed with it would send the bridge to bus address 0.
    if (!DmaReady()) SetErrorFlags(ErrMemAlloc);
    if (errorFlags_ != 0) return;

    // A path of the board that does not answer costs one time-out, not one
    // per wait (minutes, while the open holds up every call of the handle):
    // the first time-out on a path fails the later waits on it at once, and
    // the steps that need it are skipped. The other steps run, so a board
    // whose controller answers always starts with its watchdog, charging,
    // outputs and interrupt sources off, as the library's copies say. The
    // board stays open with ErrTimeout set (and ErrI2C for the EEPROM).
    struct Step {
        uint8_t needs;
        std::function<void()> run;
    };
    const Step steps[] = {
        {0,
         [this, flag] {
             WriteMem(MC1, kMc1Start);
             DebiInit();
             WriteMem(GPIO_CTRL, GPIO_IDLE);
             eepromDevice_ = flag ? kEepromDeviceAlt : kEepromDevice;
         }},
        {kPathI2C,
         [this] {
             if (!I2CReset()) SetErrorFlags(ErrI2C);
         }},
        {kPathScan | kPathDebi,
         [this] {
             WriteMem(ACON2, kAcon2);
             InitADC();
         }},
        {0, [this] { InitDAC(); }},
        {kPathI2C | kPathDebi | kPathDac, [this] { LoadTrimDACs(); }},
        {kPathI2C | kPathDebi | kPathDac, [this] { LoadTrimDACs(); }},
        {kPathDebi | kPathDac,
         [this] {
             for (uint16_t c = 0; c < 4; ++c) SetDAC(c, 0);
         }},
        {kPathDebi,
         [this] {
             chargeEnable_ = 0;
             watchdogPeriod_ = 0;
             counterIntShadow_ = 0;
             CounterIntSourcesOff();
         }},
        {kPathDebi,
         [this] {
             // Without the status read the battery backup state is unknown:
             // the control word is left as it is rather than switched off.
             const uint32_t timeouts = TimeoutsOnThisThread();
             const uint16_t status = DebiRead(ctrl::STATUS);
             if (TimeoutsOnThisThread() == timeouts) MiscControlSet(status & ctrl::STATUS_BACKUP);
         }},
        {kPathDebi, [this] { DIOInit(); }},
    };
    startingUp_ = true;
    startupFailedPaths_ = 0;
    for (const Step& step : steps) {
        // A step runs only while every path it needs answers: one that is
        // down would leave it half done.
        if (startupFailedPaths_ & step.needs) continue;
        step.run();
    }
    startingUp_ = false;
}

// The scans here take no ADC lock: no other thread can reach the board yet,
// and taking it under the register lock would invert the lock order.
void ClsBoardCore::InitADC() {
    WriteMem(TSL1_0, kTsl1Entries[0]);
    WriteMem(TSL1_1, kTsl1Entries[1]);
    WriteMem(ACON1, kAcon1Adc);
    WriteMem(RPS_ADDR1, rpsBuf_.physAddr);
    WriteMem(RPS_PAGE1, 0);
    WriteMem(RPS_TOV1, 0);
    LoadPollList(kWarmUpList);

    // Scan until the converter's output moves. A scan that never completes
    // ends the warm-up: each further one would only time out as well.
    uint16_t first = 0;
    BeginScan();
    if (!FinishScan(&first)) return;
    for (int i = 0; i < kWarmUpScans; ++i) {
        uint16_t v = 0;
        BeginScan();
        if (!FinishScan(&v) || v != first) return;
    }
}

void ClsBoardCore::InitDAC() {
    WriteMem(PCI_BT_A, 0);
    const uint32_t a = analogBuf_.physAddr + kDacWordOffset;
    WriteMem(BaseA2_out, a);
    WriteMem(ProtA2_out, a + 4);
    WriteMem(PageA2_out, kPageA2OneWord);
    WriteMem(TSL2_0, TSL2_IDLE);
    WriteMem(TSL2_1, kTsl2Entry1);
    WriteMem(ACON1, kAcon1AdcDac);
}

// Frees only the buffers that were granted, so a board whose start-up stopped
// for want of a buffer shuts down cleanly as well.
void ClsBoardCore::ShutdownBoard() {
    InterruptDisable();
    MiscControlSet(0);
    WriteMem(MC1, kMc1StopAll);
    WriteMem(ACON1, kAcon1Adc);
    for (DmaBuf* buf : {&rpsBuf_, &analogBuf_}) {
        if (buf->size != 0) CloseDMAB(*buf);
        *buf = DmaBuf{};
    }
}

void ClsBoardCore::InterruptEnable(uint16_t enable) {
    if (enable) {
        WriteMem(IER, IRQ_BOARD);
    } else {
        InterruptDisable();
    }
}

uint16_t ClsBoardCore::InterruptEnableGet() {
    return (ReadMem(IER) & IRQ_BOARD) ? 1 : 0;
}

void ClsBoardCore::InterruptDisable() {
    RegsGuard lock(*this);
    WriteMem(IER, 0);
    WriteMem(ISR, IRQ_BOARD);
}

uint16_t ClsBoardCore::InterruptPending() {
    return (ReadMem(PSR) & IRQ_BOARD) ? 1 : 0;
}

// A bit is set where a source has captured an event and its interrupt is enabled.
void ClsBoardCore::InterruptStatus(uint16_t* status) {
    using namespace ctrl;
    RegsGuard lock(*this);
    for (int g = 0; g < 3; ++g) {
        const uint16_t flags = DebiRead(DIO_BASE[g] + DIO_OUTPUT);
        status[g] = flags & DebiRead(DIO_BASE[g] + DIO_INT_READBACK);
    }
    status[3] = DebiRead(STATUS) & counterIntShadow_;
}
