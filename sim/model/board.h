// One simulated board: the bridge, the board controller and the DMA memory
// the driver grants, behind one lock, over a clock. This is the in-process
// API of the board's owner (the daemon, the simulator module) and of the
// tests; the simulated driver reaches the board through DriverInterface
// (driver_interface.h) alone. Every public member takes the board's lock, and
// every one brings the board's time-dependent state up to the clock's
// current time first.
#ifndef VQ9SIM_BOARD_H
#define VQ9SIM_BOARD_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adc.h"
#include "analog_out.h"
#include "bridge.h"
#include "clock.h"
#include "controller.h"
#include "counters.h"
#include "dma_memory.h"
#include "eeprom.h"
#include "faults.h"
#include "misc_control.h"
#include "model_errors.h"
#include "signal_source.h"
#include "trace.h"

namespace vq9sim {

class Board {
  public:
    // A board on a manual clock of its own, at time 0.
    Board();
    // A board on the given clock, which must outlive it.
    explicit Board(Clock& clock);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // ---- Host side: what the driver does on behalf of a request ----
    // Bridge register access; false for an offset outside the register space.
    bool ReadReg(uint32_t offset, uint32_t* value);
    bool WriteReg(uint32_t offset, uint32_t value);
    std::optional<DmaGrant> AllocDma(uint32_t size);  // none past DmaMemory's limits
    bool FreeDma(uint32_t id);
    bool ReadDma(uint32_t id, uint32_t offset, void* dst, uint32_t count);
    bool WriteDma(uint32_t id, uint32_t offset, const void* src, uint32_t count);

    // ---- Time ----
    Clock& GetClock() { return clock_; }
    // The board's own manual clock, or the external clock if it is one;
    // null on a real-time clock.
    ManualClock* GetManualClock();
    // Brings the board up to the clock's time: every counter overflow,
    // watchdog time-out and captured input edge due by then happens, in
    // order. On a real-time clock the owner calls this periodically.
    //
    // A host too slow for the board's event rate (an instrumented build, a
    // loaded machine) would catch up for ever under the board's lock and
    // starve every request. So on a real-time clock one sync serves events
    // for at most kCatchUpSlice of host time; the board then runs behind
    // the clock until later syncs have caught up. No event is skipped.
    void Sync();
    static constexpr auto kCatchUpSlice = std::chrono::milliseconds(20);
    // When the next such event is due (kNever if none is pending), so a
    // caller on a real-time clock knows when to sync again. *behind, when
    // given, tells whether the last sync was cut short (the event is due).
    Nanos NextDueTime(bool* behind = nullptr);
    // Called (with the board's lock held; it must not call the board) when
    // an access or an input change makes an event due sooner than the time
    // NextDueTime last gave, so that a caller sleeping until then wakes.
    void SetDueListener(std::function<void()> listener);

    // ---- Interrupt ----
    // Called when the bridge raises the PCI interrupt, i.e. when ISR and IER
    // come to share a set bit (in practice: ISR bit 6 latched while IER bit
    // 6 is set). ISR bit 6 latches on a rising edge of the controller's line
    // and stays set until written with 1, so a driver acknowledges each
    // interrupt there to see the next one. The listener runs on the thread
    // whose access or clock advance raised the interrupt, with the board's
    // lock held and the board as it was at the event; it may call the board
    // again but must not wait for another thread that needs the board, nor
    // advance the manual clock. It is not re-entered: an interrupt raised by
    // its own accesses calls it again after it returns.
    void SetInterruptListener(std::function<void()> listener);
    // Calls the listener as for a new interrupt when the controller's line
    // is up and IER enables the board interrupt but ISR holds no edge (it
    // was acknowledged or cleared while a source stayed pending, so no edge
    // will come): for a driver whose own change makes such a source wanted.
    void RedeliverInterrupt();
    bool InterruptAsserted();  // the PCI interrupt line
    bool ControllerLine();     // the controller's interrupt line (PSR bit 6)
    // The four status words a driver captures at an interrupt.
    std::array<uint16_t, 4> InterruptStatusWords();

    // ---- Model errors ----
    std::vector<ModelError> Errors();
    size_t ErrorCount();
    void ClearErrors();

    // ---- Visible state ----
    std::array<int16_t, AnalogOut::kDacs> DacOutputs();
    std::array<uint8_t, AnalogOut::kTrims> TrimValues();  // by trim address
    std::array<uint16_t, DigitalIo::kGroups> DioOutputs();
    std::array<uint16_t, DigitalIo::kGroups> DioInputs();
    Eeprom::Bytes EepromBytes();
    WatchdogState Watchdog();
    BatteryState Battery();
    std::array<CounterState, Counters::kChannels> CounterStates();
    double AnalogInputVolts(int channel);  // noiseless value of the source now

    // ---- Inputs; false for a channel or group out of range ----
    bool SetAnalogInput(int channel, const AnalogSource& source);
    bool SetDioInputWord(int group, uint16_t word);
    bool SetDioInput(int channel, const DigitalSource& source);
    bool SetCounterClockInput(int channel, double hz);
    bool SetCounterIndexInput(int channel, bool level);
    void SeedNoise(uint32_t seed);
    bool LoadEeprom(const std::string& path, std::string* error = nullptr);
    bool SaveEeprom(const std::string& path);
    void SetEepromContents(const Eeprom::Bytes& bytes);
    void SetEepromDeviceAddress(uint8_t address);
    // Called, with the board's lock held, after each EEPROM write cycle
    // stored its data: the request that caused it is answered only after.
    void SetEepromWriteListener(std::function<bool(const Eeprom::Bytes&)> listener);

    // ---- Inspection, for tests and the daemon's control channel ----
    // The lock guards everything below; hold it while inspecting.
    std::recursive_mutex& Mutex() { return mutex_; }
    Trace& GetTrace() { return trace_; }
    Controller& GetController() { return controller_; }
    Faults& GetFaults() { return faults_; }
    uint32_t PeekReg(uint32_t offset) const {
        Lock lock(mutex_);
        return bridge_.Peek(offset);
    }
    const DmaMemory& Dma() const { return dma_; }

  private:
    friend class DriverInterface;
    using Lock = std::lock_guard<std::recursive_mutex>;
    explicit Board(Clock* clock);  // null: a manual clock of its own
    void SyncLocked();
    void UpdateInterrupt();
    void WakeIfDueSooner();

    std::unique_ptr<ManualClock> ownClock_;
    Clock& clock_;
    int clockListener_ = 0;
    mutable std::recursive_mutex mutex_;
    Trace trace_;
    Faults faults_;
    ModelErrors errors_;
    Adc adc_;
    AnalogOut analogOut_;
    Eeprom eeprom_;
    Controller controller_;
    DmaMemory dma_;
    Bridge bridge_;
    std::function<void()> listener_;
    std::function<void()> dueListener_;
    Nanos announcedDue_ = kNever;
    bool pciInterrupt_ = false;
    bool pendingRaise_ = false;  // a rise of the PCI interrupt the listener has not seen
    bool inListener_ = false;
    bool syncing_ = false;
    const bool sliceCatchUp_;  // a real-time clock: syncs are cut into slices
    bool behind_ = false;      // the last sync was cut short
};

}  // namespace vq9sim

#endif
