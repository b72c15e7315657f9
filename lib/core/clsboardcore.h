// All the logic of one board, over ten primitive operations that a concrete
// board class implements (register access, DMA buffers and two locks).
//
// The virtual operations are declared in the order of their vtable slots,
// which the concrete board class keeps and extends; do not reorder them.
#ifndef VQ9_CORE_CLSBOARDCORE_H
#define VQ9_CORE_CLSBOARDCORE_H

#include <chrono>
#include <cstdint>
#include <memory>

#include "dmabuf.h"

class ClsCounter;

using ErrCallbackFn = void (*)(uint32_t errorFlags);

class ClsBoardCore {
  public:
    ClsBoardCore();
    virtual ~ClsBoardCore();
    ClsBoardCore(const ClsBoardCore&) = delete;
    ClsBoardCore& operator=(const ClsBoardCore&) = delete;

    // DEBI access to the board controller's 16-bit registers.
    virtual void DebiInit();
    virtual uint16_t DebiRead(uint16_t address);
    virtual void DebiWrite(uint16_t address, uint16_t value);
    virtual void DebiReplace(uint16_t address, uint16_t keep, uint16_t set);

    // EEPROM on the bridge's I2C bus. A failed transfer raises ErrI2C.
    virtual uint8_t I2CRead(uint8_t address);
    virtual void I2CWrite(uint8_t address, uint8_t value);

    // Board interrupt (bridge interrupt bit 6).
    virtual void InterruptEnable(uint16_t enable);
    virtual uint16_t InterruptEnableGet();
    virtual void InterruptDisable();
    virtual uint16_t InterruptPending();
    virtual void InterruptStatus(uint16_t* status);

    // Analog input. `results` holds one word per entry of the last poll list.
    virtual void ReadADC(uint16_t* results);
    virtual void ResetADC(const uint8_t* pollList);
    virtual uint16_t ReadADCSingle(uint16_t entry);

    // Analog output.
    virtual void WriteDAC(uint16_t channel, int16_t value);
    virtual void WriteTrimDAC(uint8_t channel, uint8_t value);

    // Battery backup, charging and watchdog.
    virtual void BackupEnableSet(uint16_t enable);
    virtual uint16_t BackupEnableGet();
    virtual void ChargeEnableSet(uint16_t enable);
    virtual uint16_t ChargeEnableGet();
    virtual uint16_t WatchdogTimeout();
    virtual void WatchdogEnableSet(uint16_t enable);
    virtual uint16_t WatchdogEnableGet();
    virtual void WatchdogPeriodSet(uint16_t period);
    virtual uint16_t WatchdogPeriodGet();
    virtual void WatchdogReset();

    // Digital I/O: one channel (0 to 47; capture functions 0 to 39) ...
    virtual uint16_t DIOChanCapEnableGet(uint16_t chan);
    virtual void DIOChanCapEnableSet(uint16_t chan, uint16_t enable);
    virtual void DIOChanCapReset(uint16_t chan);
    virtual uint16_t DIOChanCapStatus(uint16_t chan);
    virtual void DIOChanEdgeSet(uint16_t chan, uint16_t state);
    virtual uint16_t DIOChanEdgeGet(uint16_t chan);
    virtual void DIOChanIntEnableSet(uint16_t chan, uint16_t enable);
    virtual uint16_t DIOChanIntEnableGet(uint16_t chan);
    // ... the mode bits (0 to 5) of the miscellaneous control word ...
    virtual void DIOModeSet(uint16_t index, uint16_t state);
    virtual uint16_t DIOModeGet(uint16_t index);
    virtual uint16_t DIOChanRead(uint16_t chan);
    virtual void DIOChanWriteSet(uint16_t chan, uint16_t state);
    virtual uint16_t DIOChanWriteGet(uint16_t chan);
    // ... and a group of 16 channels (0 to 2).
    virtual uint16_t DIOCapEnableGet(uint16_t group);
    virtual void DIOCapEnableSet(uint16_t group, uint16_t mask, uint16_t enable);
    virtual void DIOCapReset(uint16_t group, uint16_t mask);
    virtual uint16_t DIOCapStatus(uint16_t group);
    virtual void DIOEdgeSet(uint16_t group, uint16_t value);
    virtual uint16_t DIOEdgeGet(uint16_t group);
    virtual void DIOIntEnableSet(uint16_t group, uint16_t value);
    virtual uint16_t DIOIntEnableGet(uint16_t group);
    virtual uint16_t DIOReadBank(uint16_t group);
    virtual void DIOWriteBankSet(uint16_t group, uint16_t value);
    virtual uint16_t DIOWriteBankGet(uint16_t group);

    // Counter channels 0 to 5 (0-2 type A, 3-5 type B; channel c in pair c % 3).
    virtual uint16_t CounterCapStatus();
    virtual void CounterClockModeSet(uint16_t chan, uint16_t value);
    virtual uint16_t CounterClockModeGet(uint16_t chan);
    virtual void CounterClockSourceSet(uint16_t chan, uint16_t value);
    virtual uint16_t CounterClockSourceGet(uint16_t chan);
    virtual void CounterClockPolaritySet(uint16_t chan, uint16_t value);
    virtual uint16_t CounterClockPolarityGet(uint16_t chan);
    virtual uint16_t CounterEnableGet(uint16_t chan);
    virtual void CounterEnableSet(uint16_t chan, uint16_t state);
    virtual uint16_t CounterIndexFlagGet(uint16_t chan);
    virtual void CounterIndexPolaritySet(uint16_t chan, uint16_t value);
    virtual uint16_t CounterIndexPolarityGet(uint16_t chan);
    virtual void CounterIndexSourceSet(uint16_t chan, uint16_t value);
    virtual uint16_t CounterIndexSourceGet(uint16_t chan);
    virtual uint16_t CounterIntSourceGet(uint16_t chan);
    virtual void CounterIntSourceSet(uint16_t chan, uint16_t code);
    virtual uint16_t CounterLatchSourceGet(uint16_t chan);
    virtual void CounterLatchSourceSet(uint16_t chan, uint16_t code);
    virtual uint16_t CounterLoadTrigGet(uint16_t chan);
    virtual void CounterLoadTrigSet(uint16_t chan, uint16_t code);
    virtual uint16_t CounterModeGet(uint16_t chan);
    virtual void CounterModeSet(uint16_t chan, uint16_t setup);
    virtual uint16_t CounterOverflowFlagGet(uint16_t chan);
    virtual void CounterPreload(uint16_t chan, uint32_t value);
    virtual uint32_t CounterReadLatch(uint16_t chan);
    virtual void CounterCapFlagsReset(uint16_t chan);
    virtual void CounterSoftIndex(uint16_t chan);

    // Primitives.
    virtual void LockRegs() = 0;
    virtual void UnlockRegs() = 0;
    virtual void LockAdc() = 0;
    virtual void UnlockAdc() = 0;
    virtual uint32_t ReadMem(uint32_t address) = 0;
    virtual void WriteMem(uint32_t address, uint32_t data) = 0;
    virtual void ReadDmaMem(const DmaBuf& buf, void* host, uint32_t count, uint32_t hostOffset,
                            uint32_t dmaOffset) = 0;
    virtual void WriteDmaMem(const DmaBuf& buf, const void* host, uint32_t count,
                             uint32_t hostOffset, uint32_t dmaOffset) = 0;
    virtual void AllocDMAB(uint32_t size, DmaBuf& buf) = 0;
    virtual void CloseDMAB(const DmaBuf& buf) = 0;

    // `word` with bit (index % 16) set when state is non-zero, else cleared.
    virtual uint16_t ModifyBit(uint16_t word, uint16_t index, uint16_t state);

    // Start-up and shut-down, run once each by the concrete board class's
    // constructor and destructor. flag selects the EEPROM device address.
    void InitBoard(uint8_t flag);
    void ShutdownBoard();

    // One scan, in two halves: StartADC takes the ADC lock and WaitDoneADC,
    // called afterwards on the same thread, releases it.
    void StartADC();
    void WaitDoneADC(uint16_t* results);

    // Error flag word: bits 16-31 clear when read, bits 0-15 stay.
    uint32_t GetErrors();
    void SetErrCallback(ErrCallbackFn callback);
    void SetErrorFlags(uint32_t bits);

  protected:
    // Holds LockRegs for a scope.
    class RegsGuard {
      public:
        explicit RegsGuard(ClsBoardCore& core) : core_(core) { core_.LockRegs(); }
        ~RegsGuard() { core_.UnlockRegs(); }
        RegsGuard(const RegsGuard&) = delete;
        RegsGuard& operator=(const RegsGuard&) = delete;

      private:
        ClsBoardCore& core_;
    };

    // Holds LockAdc for a scope. Where both locks are needed, take this one first.
    class AdcGuard {
      public:
        explicit AdcGuard(ClsBoardCore& core) : core_(core) { core_.LockAdc(); }
        ~AdcGuard() { core_.UnlockAdc(); }
        AdcGuard(const AdcGuard&) = delete;
        AdcGuard& operator=(const AdcGuard&) = delete;

      private:
        ClsBoardCore& core_;
    };

    // Argument check of every operation: a value above `last` raises
    // ErrIllegalParam, and the operation then touches no register.
    bool InRange(uint32_t value, uint32_t last);

    // Starts the transfer that DEBI_COMMAND and DEBI_AD describe and waits for it.
    void DebiTransfer();

    // Polls a bridge register until (value & mask) == expected, or until
    // (value & mask) != 0 for WaitRegNonZero. Hardware that never answers
    // would otherwise hold the thread forever, so the wait gives up after
    // the poll time-out and returns false then.
    bool WaitReg(uint32_t offset, uint32_t mask, uint32_t expected);
    bool WaitRegNonZero(uint32_t offset, uint32_t mask);
    template <typename Done>
    bool WaitUntil(uint32_t offset, Done done);

    static constexpr int kPollTimeoutMs = 2000;
    void SetPollTimeout(std::chrono::milliseconds timeout) { pollTimeout_ = timeout; }

    // Analog input (analog_in.cpp).
    void LoadPollList(const uint8_t* pollList);
    void BeginScan();
    bool FinishScan(uint16_t* results);

    // Analog output (analog_out.cpp).
    void SetDAC(uint16_t channel, int16_t value);
    void SendDAC(uint32_t word);
    void Route(const uint32_t (&entries)[4]);
    void LoadTrimDACs();

    // Start-up steps (board_init.cpp).
    void InitADC();
    void InitDAC();

    // I2C (i2c.cpp).
    uint32_t I2CHandshake(uint32_t word);
    void I2CReset();

    // Miscellaneous control word (battery_watchdog.cpp).
    uint16_t MiscControlGet();
    void MiscControlSet(uint16_t word);

    // Digital I/O start-up state (digital_io.cpp).
    void DIOInit();

    // Counter channel objects (counter_ops.cpp).
    void CounterCreate();
    void CounterDestroy();
    void CounterIntSourcesOff();

    // Both DMA buffers were granted in full. Operations that use a buffer do
    // nothing on a board without them.
    bool DmaReady() const;

    static constexpr uint32_t kDmaBufSize = 4096;
    static constexpr uint32_t kDacWordOffset = 160;  // analog buffer byte of the DAC word

    uint32_t errorFlags_ = 0;
    uint16_t counterIntShadow_ = 0;
    uint32_t boardAddress_ = 0;
    std::unique_ptr<ClsCounter> counters_[6];
    ErrCallbackFn errCallback_;
    uint8_t adcEntryCount_ = 0;
    DmaBuf rpsBuf_ = {};
    DmaBuf analogBuf_ = {};
    uint16_t dacPolarity_ = 0;
    int16_t dacValues_[4] = {};
    uint8_t trimValues_[12] = {};
    uint16_t doShadow_[3] = {};
    uint16_t chargeEnable_ = 0;
    uint16_t watchdogPeriod_ = 0;
    uint32_t eepromDevice_ = 0;

  private:
    friend class ClsCounter;

    std::chrono::milliseconds pollTimeout_{kPollTimeoutMs};
};

template <typename Done>
bool ClsBoardCore::WaitUntil(uint32_t offset, Done done) {
    // Most waits end on the first read; only then is the clock consulted.
    if (done(ReadMem(offset))) return true;
    const auto deadline = std::chrono::steady_clock::now() + pollTimeout_;
    while (!done(ReadMem(offset))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
}

#endif
