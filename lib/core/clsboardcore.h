// All the logic of one board, over ten primitive operations that a concrete
// board class implements (register access, DMA buffers and two locks).
//
// The virtual operations are declared in the order of their vtable slots,
// which the concrete board class keeps and extends; do not reorder them.
#ifndef VQ9_CORE_CLSBOARDCORE_H
#define VQ9_CORE_CLSBOARDCORE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "dmabuf.h"
#include "log_rate_limit.h"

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
    // called afterwards on the same thread, releases it. WaitDoneADC copies
    // as many results as the poll list had entries when StartADC ran.
    void StartADC();
    void WaitDoneADC(uint16_t* results);

    // Error flag word: bits 16-31 clear when read, bits 0-15 stay.
    uint32_t GetErrors();
    void SetErrCallback(ErrCallbackFn callback);
    void SetErrorFlags(uint32_t bits);

    // Errors whose raise had to wait for a lock held across calls (the ADC
    // lock of a scan started and not yet waited for). They are raised, one
    // by one and in order, by the next call of the board on a thread free
    // to raise them, at the latest by the board's close.
    bool HasDeferredRaises() const { return hasDeferred_.load(std::memory_order_acquire); }
    void RaiseDeferred();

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

    // Holds back the errors that this thread raises on the board for a
    // scope: they are raised when the board's outermost hold on this thread
    // ends. Taken outside a lock under which no application code may run,
    // so that the error callback (which may call the board again) never
    // runs under it.
    class RaiseLater {
      public:
        explicit RaiseLater(ClsBoardCore& core);
        ~RaiseLater();
        RaiseLater(const RaiseLater&) = delete;
        RaiseLater& operator=(const RaiseLater&) = delete;
        // The raises held here so far, in order, which this hold then no
        // longer raises.
        std::vector<uint32_t> TakePending();

      private:
        friend class ClsBoardCore;
        void Hold(uint32_t bits) noexcept;

        ClsBoardCore& core_;
        RaiseLater* outer_;  // the thread's next hold outward, of any board
        std::vector<uint32_t> pending_;
    };

    // Holds the scan lock for a scope (see scanMutex_), and the errors
    // raised meanwhile until after its release.
    class ScanGuard {
      public:
        explicit ScanGuard(ClsBoardCore& core);
        ~ScanGuard();
        ScanGuard(const ScanGuard&) = delete;
        ScanGuard& operator=(const ScanGuard&) = delete;

      private:
        ClsBoardCore& core_;
        RaiseLater raises_;
    };

    // Argument check of every operation: a value above `last` raises
    // ErrIllegalParam, and the operation then touches no register.
    bool InRange(uint32_t value, uint32_t last);
    // The same for memory the caller hands in: a null pointer is refused.
    bool NotNull(const void* memory);

    // Starts the transfer that DEBI_COMMAND and DEBI_AD describe and waits
    // for it; false when a wait timed out. The caller holds the scan lock.
    bool DebiTransfer();
    // Waits, under the scan lock, until a scan the sequencer may be running
    // has ended, so that a host transfer can use the DEBI registers.
    bool WaitScanEnd();

    // Every wait on the hardware: polls a bridge register until
    // (value & mask) == expected, or (value & mask) != 0 for WaitRegNonZero.
    // A wait that expires reads once more, then logs the operation and the
    // register, raises ErrTimeout and returns false. While the driver is
    // unreachable a wait ends at its first read in the same way; during a
    // start-up that has met a time-out it fails silently.
    bool WaitReg(const char* operation, uint32_t offset, uint32_t mask, uint32_t expected);
    bool WaitRegNonZero(const char* operation, uint32_t offset, uint32_t mask);
    template <typename Done>
    bool WaitUntil(const char* operation, uint32_t offset, uint32_t mask, Done done);

    // The paths of the board that waits depend on: a time-out on one of them
    // during the start-up skips the later steps that need it, and the rest
    // of the start-up goes on.
    enum Path : uint8_t {
        kPathI2C = 1,   // the bridge's I2C master (EEPROM)
        kPathDebi = 2,  // host transfers to the board controller
        kPathScan = 4,  // the sequencer's scans
        kPathDac = 8,   // the serial output to the DACs
    };
    static uint8_t PathOfWait(uint32_t offset, uint32_t mask);

    static constexpr int kPollTimeoutMs = 2000;
    void SetPollTimeout(std::chrono::milliseconds timeout) { pollTimeout_ = timeout; }

    // Set by the concrete board class when a request cannot reach the
    // driver (it went away or stopped answering): waits then end at once.
    void SetDriverUnreachable(bool unreachable) { driverUnreachable_ = unreachable; }
    bool DriverUnreachable() const { return driverUnreachable_; }

    // The board's budget of failure lines (time-outs, and the failed
    // requests of a board whose driver is unreachable): true when a line
    // may be logged now, *suppressed then gets the count held back since.
    bool AllowFailureLine(uint32_t* suppressed) { return failureLog_.Allow(suppressed); }

    // Waits that have expired on the calling thread so far: a sequence
    // compares two counts to learn whether a step of its own timed out.
    static uint32_t TimeoutsOnThisThread() { return threadTimeouts_; }

    // Analog input (analog_in.cpp).
    void LoadPollList(const uint8_t* pollList);
    void BeginScan();
    bool FinishScan(uint16_t* results);
    void AbandonScan();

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
    bool I2CReset();
    bool I2CReady();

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

    void ReportTimeout(const char* operation, uint32_t offset, uint32_t lastValue);
    // The outermost RaiseLater of this board on the calling thread, or null.
    RaiseLater* HeldRaises() const;

    static thread_local uint32_t threadTimeouts_;
    // The calling thread's innermost hold of raised errors, of any board.
    static thread_local RaiseLater* heldRaises_;
    std::chrono::milliseconds pollTimeout_{kPollTimeoutMs};
    std::atomic<bool> driverUnreachable_{false};
    // Only the thread that runs InitBoard touches these, before any other
    // thread can reach the board: the paths on which a wait of the start-up
    // timed out. Later waits on them fail at once, without a line.
    bool startingUp_ = false;
    uint8_t startupFailedPaths_ = 0;
    // A transfer did not complete: the I2C master is reset before the next
    // one, which would otherwise meet what is left of it. Under the
    // register lock.
    bool i2cNeedsReset_ = false;
    LogRateLimit failureLog_;
    // The error callback is running (under the register lock, so only its
    // own thread can raise meanwhile): what it raises is not passed to it
    // again, or a callback whose calls fail would recurse without end.
    bool inErrCallback_ = false;

    // Locks, in the order in which they may be nested: the concrete class's
    // ADC lock (LockAdc, held from StartADC to WaitDoneADC), its register
    // lock (LockRegs), then this scan lock.
    //
    // The scan program drives the same DEBI_COMMAND and DEBI_AD registers as
    // the host's DebiRead, DebiWrite and DebiReplace, so the two must never
    // interleave. A scan is started (its start signal raised) only under the
    // scan lock, and every host DEBI sequence, the single conversion and the
    // program reload hold it throughout; a host sequence that finds a scan in
    // flight first waits, on the hardware, for the start signal to clear,
    // which the sequencer does at the end of the scan (a bounded wait).
    //
    // The scan lock is held only around register accesses and waits on the
    // hardware: never while taking another lock, and never while application
    // code runs (an error raised under it is raised after its release). So
    // it closes no cycle. StartADC takes only the ADC lock and the scan lock,
    // WaitDoneADC only the ADC lock it holds, and ResetADC no ADC lock: an
    // error callback (run under the register lock) may scan while another
    // thread's ReadADC or ResetADC runs, and a thread may call other
    // functions between its own StartADC and WaitDoneADC; they meet the scan
    // only as a wait on the hardware. What remains is the rule of the error
    // callback: it must not wait for a thread that needs the board, and an
    // ADC function called from it waits for another thread's scan to end.
    std::recursive_mutex scanMutex_;
    // The start signal was raised and its end not yet seen.
    std::atomic<bool> scanInFlight_{false};
    // Results the scan in flight produces, fixed when it starts.
    uint8_t scanEntries_ = 0;
    // Raises held past the end of their call (see RaiseDeferred).
    void Defer(std::vector<uint32_t> raises);
    std::mutex deferredLock_;
    std::vector<uint32_t> deferred_;
    std::atomic<bool> hasDeferred_{false};
};

template <typename Done>
bool ClsBoardCore::WaitUntil(const char* operation, uint32_t offset, uint32_t mask, Done done) {
    const uint8_t path = PathOfWait(offset, mask);
    if (startingUp_ && (startupFailedPaths_ & path)) {
        ++threadTimeouts_;
        return false;
    }
    // Most waits end on the first read; only then is the clock consulted.
    uint32_t v = ReadMem(offset);
    // A read that did not reach the driver yields 0, which meets some
    // waits: it meets none.
    if (!driverUnreachable_) {
        if (done(v)) return true;
        const auto deadline = std::chrono::steady_clock::now() + pollTimeout_;
        for (;;) {
            // Checked before the read, so that a thread descheduled past the
            // deadline still reads the register once more before it gives up.
            const bool last = std::chrono::steady_clock::now() > deadline;
            v = ReadMem(offset);
            if (driverUnreachable_) break;
            if (done(v)) return true;
            if (last) break;
        }
    }
    if (startingUp_) startupFailedPaths_ |= path;
    if (path == kPathI2C) i2cNeedsReset_ = true;
    ReportTimeout(operation, offset, v);
    return false;
}

#endif
