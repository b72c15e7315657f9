/*
 * Puts the bridge, controller, ADC, analog outputs, EEPROM and DMA memory behind one recursive
 * lock. It drives them from a clock whose advances call Sync. Each public call takes the lock, and
 * most first run SyncLocked. SyncLocked replays due controller events in time order and calls
 * UpdateInterrupt after each. UpdateInterrupt copies the controller's line into the bridge and
 * turns PCI interrupt rises into listener calls. WakeIfDueSooner tells a sleeping owner when an
 * access has moved the next event earlier than NextDueTime reported.
 */
#include "board.h"

#include "bridge_regs.h"

namespace vq9sim {

namespace {

// Clears a flag when the scope ends, also when a listener throws.
class FlagScope {
  public:
    // The flag is set on construction, and the destructor clears it however the scope ends.
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

  private:
    bool& flag_;
};

}  // namespace

Board::Board() : Board(nullptr) {}

Board::Board(Clock& clock) : Board(&clock) {}

// Members are built in declaration order, so ownClock_ exists before clock_ binds to it, and each
// part exists before the parts that take it by reference. Slicing is turned on for any clock that
// is not a ManualClock.
Board::Board(Clock* clock)
    : ownClock_(clock ? nullptr : std::make_unique<ManualClock>()),
      clock_(clock ? *clock : *ownClock_),
      analogOut_(errors_),
      controller_(adc_, analogOut_, errors_),
      bridge_({controller_, dma_, adc_, analogOut_, eeprom_, trace_, faults_, errors_}),
      sliceCatchUp_(dynamic_cast<ManualClock*>(&clock_) == nullptr) {
    // Every clock advance syncs the board. The destructor removes this listener so the clock never
    // calls a destroyed board.
    clockListener_ = clock_.AddListener([this] { Sync(); });
}

Board::~Board() {
    clock_.RemoveListener(clockListener_);
}

ManualClock* Board::GetManualClock() {
    return dynamic_cast<ManualClock*>(&clock_);
}

// Events are taken one instant at a time, earliest first, and the interrupt
// line is brought up to date after each, so a listener sees the board as it
// was when its interrupt was raised. Time stands still while the listener
// runs, whichever access called it: the driver clears captured flags straight
// at the controller, and a flag raised before the line is brought up to date
// after the listener would find it still up and give no edge, leaving it
// unserved for good.
void Board::SyncLocked() {
    // A sync started from inside a sync or from inside the interrupt listener returns at once, and
    // the outer sync finishes the work.
    if (syncing_ || inListener_) return;
    FlagScope scope(syncing_);
    const Nanos now = clock_.Now();
    const auto sliceEnd = std::chrono::steady_clock::now() + kCatchUpSlice;
    behind_ = false;
    // NextEvent is asked again after each step because serving an event can schedule the next one.
    for (Nanos due = controller_.NextEvent(); due <= now; due = controller_.NextEvent()) {
        controller_.AdvanceTo(due);
        adc_.AdvanceTo(due);
        UpdateInterrupt();
        // Slicing applies only on a real-time clock. A sync cut short leaves the board short of
        // now with behind_ set, and a later sync serves the rest.
        if (sliceCatchUp_ && std::chrono::steady_clock::now() >= sliceEnd) {
            behind_ = controller_.NextEvent() <= now;
            if (behind_) return;
        }
    }
    // With no event left due, time still moves to now so inputs and the ADC reflect the present.
    controller_.AdvanceTo(now);
    adc_.AdvanceTo(now);
    UpdateInterrupt();
}

// The listener is never re-entered. A rise of the PCI interrupt during the
// listener's own accesses (an acknowledged interrupt whose line rose again
// while the listener worked) calls it again once it has returned. After it
// returns the bridge sees the line as the listener left it, before time moves
// on: a source the listener cleared lets the line fall, so the next flag
// raises it with a new edge.
void Board::UpdateInterrupt() {
    bridge_.SetBoardLine(controller_.InterruptLine());
    const bool pci = bridge_.PciInterrupt();
    // A rise is remembered until the listener is called, including a rise seen while the listener
    // is already running.
    pendingRaise_ = pendingRaise_ || (pci && !pciInterrupt_);
    pciInterrupt_ = pci;
    // Inside the listener a rise is only recorded, and the running loop below calls the listener
    // again for it.
    if (inListener_) return;
    while (pendingRaise_) {
        pendingRaise_ = false;
        // With no listener set, the rise is dropped.
        if (!listener_) return;
        {
            FlagScope scope(inListener_);
            listener_();
        }
        bridge_.SetBoardLine(controller_.InterruptLine());
        const bool again = bridge_.PciInterrupt();
        // A rise counts again only if the line is still up after the listener, and either it rose
        // during the listener or it was down before.
        pendingRaise_ = again && (pendingRaise_ || !pciInterrupt_);
        pciInterrupt_ = again;
    }
}

bool Board::ReadReg(uint32_t offset, uint32_t* value) {
    Lock lock(mutex_);
    // A bad offset is refused before any sync, so time does not advance.
    if (!Bridge::ValidOffset(offset)) return false;
    SyncLocked();
    *value = bridge_.Read(offset);
    // The access may have changed ISR, IER or the controller's line, so the interrupt is brought
    // up to date before the lock is released.
    UpdateInterrupt();
    WakeIfDueSooner();
    return true;
}

bool Board::WriteReg(uint32_t offset, uint32_t value) {
    Lock lock(mutex_);
    if (!Bridge::ValidOffset(offset)) return false;
    SyncLocked();
    bridge_.Write(offset, value);
    UpdateInterrupt();
    WakeIfDueSooner();
    return true;
}

// DMA calls take the lock but do not sync time.
std::optional<DmaGrant> Board::AllocDma(uint32_t size) {
    Lock lock(mutex_);
    return dma_.Alloc(size);
}

bool Board::FreeDma(uint32_t id) {
    Lock lock(mutex_);
    return dma_.Free(id);
}

bool Board::ReadDma(uint32_t id, uint32_t offset, void* dst, uint32_t count) {
    Lock lock(mutex_);
    return dma_.Read(id, offset, dst, count);
}

bool Board::WriteDma(uint32_t id, uint32_t offset, const void* src, uint32_t count) {
    Lock lock(mutex_);
    return dma_.Write(id, offset, src, count);
}

void Board::Sync() {
    Lock lock(mutex_);
    SyncLocked();
}

Nanos Board::NextDueTime(bool* behind) {
    Lock lock(mutex_);
    SyncLocked();
    if (behind) *behind = behind_;
    announcedDue_ = controller_.NextEvent();
    return announcedDue_;
}

void Board::SetDueListener(std::function<void()> listener) {
    Lock lock(mutex_);
    dueListener_ = std::move(listener);
}

void Board::WakeIfDueSooner() {
    if (!dueListener_) return;
    const Nanos due = controller_.NextEvent();
    // The listener fires only for a strictly earlier time. Because announcedDue_ starts at kNever,
    // any event before the first NextDueTime call wakes the owner.
    if (due >= announcedDue_) return;
    announcedDue_ = due;
    dueListener_();
}

void Board::SetInterruptListener(std::function<void()> listener) {
    Lock lock(mutex_);
    listener_ = std::move(listener);
}

void Board::RedeliverInterrupt() {
    Lock lock(mutex_);
    SyncLocked();
    // Redelivery happens only when the controller's line is up, IER enables the board bit and ISR
    // holds no latched edge.
    if (!controller_.InterruptLine() || !(bridge_.Peek(bridge::IER) & bridge::IRQ_BOARD) ||
        (bridge_.Peek(bridge::ISR) & bridge::IRQ_BOARD)) {
        return;
    }
    // A rise is forced here because the line itself did not change.
    pendingRaise_ = true;
    UpdateInterrupt();
}

bool Board::InterruptAsserted() {
    Lock lock(mutex_);
    SyncLocked();
    return pciInterrupt_;
}

bool Board::ControllerLine() {
    Lock lock(mutex_);
    SyncLocked();
    return controller_.InterruptLine();
}

std::array<uint16_t, 4> Board::InterruptStatusWords() {
    Lock lock(mutex_);
    SyncLocked();
    return controller_.InterruptStatus();
}

std::vector<ModelError> Board::Errors() {
    Lock lock(mutex_);
    return errors_.List();
}

size_t Board::ErrorCount() {
    Lock lock(mutex_);
    return errors_.Count();
}

void Board::ClearErrors() {
    Lock lock(mutex_);
    errors_.Clear();
}

std::array<int16_t, AnalogOut::kDacs> Board::DacOutputs() {
    Lock lock(mutex_);
    std::array<int16_t, AnalogOut::kDacs> out;
    for (int c = 0; c < AnalogOut::kDacs; ++c) out[c] = analogOut_.Dac(c);
    return out;
}

std::array<uint8_t, AnalogOut::kTrims> Board::TrimValues() {
    Lock lock(mutex_);
    std::array<uint8_t, AnalogOut::kTrims> out;
    for (int a = 0; a < AnalogOut::kTrims; ++a) out[a] = analogOut_.Trim(a);
    return out;
}

std::array<uint16_t, DigitalIo::kGroups> Board::DioOutputs() {
    Lock lock(mutex_);
    std::array<uint16_t, DigitalIo::kGroups> out;
    for (int g = 0; g < DigitalIo::kGroups; ++g) out[g] = controller_.Dio().Output(g);
    return out;
}

std::array<uint16_t, DigitalIo::kGroups> Board::DioInputs() {
    Lock lock(mutex_);
    SyncLocked();
    std::array<uint16_t, DigitalIo::kGroups> in;
    for (int g = 0; g < DigitalIo::kGroups; ++g) in[g] = controller_.Dio().Input(g);
    return in;
}

Eeprom::Bytes Board::EepromBytes() {
    Lock lock(mutex_);
    return eeprom_.Contents();
}

WatchdogState Board::Watchdog() {
    Lock lock(mutex_);
    SyncLocked();
    return controller_.Misc().Watchdog();
}

BatteryState Board::Battery() {
    Lock lock(mutex_);
    return controller_.Misc().Battery();
}

std::array<CounterState, Counters::kChannels> Board::CounterStates() {
    Lock lock(mutex_);
    SyncLocked();
    std::array<CounterState, Counters::kChannels> out;
    for (int c = 0; c < Counters::kChannels; ++c) out[c] = controller_.CounterChannels().State(c);
    return out;
}

double Board::AnalogInputVolts(int channel) {
    Lock lock(mutex_);
    // An out-of-range channel returns 0 without syncing.
    if (channel < 0 || channel >= Adc::kChannels) return 0;
    SyncLocked();
    return adc_.Volts(channel);
}

bool Board::SetAnalogInput(int channel, const AnalogSource& source) {
    Lock lock(mutex_);
    if (channel < 0 || channel >= Adc::kChannels) return false;
    adc_.SetSource(channel, source);
    return true;
}

bool Board::SetDioInputWord(int group, uint16_t word) {
    Lock lock(mutex_);
    if (group < 0 || group >= DigitalIo::kGroups) return false;
    SyncLocked();
    for (int b = 0; b < 16; ++b) {
        // Group g bit b is channel 16 × g + b, so group 1 bit 3 sets channel 19.
        controller_.Dio().SetSource(16 * group + b, DigitalSource::Constant((word >> b) & 1));
    }
    UpdateInterrupt();
    WakeIfDueSooner();
    return true;
}

bool Board::SetDioInput(int channel, const DigitalSource& source) {
    Lock lock(mutex_);
    if (channel < 0 || channel >= DigitalIo::kChannels) return false;
    SyncLocked();
    controller_.Dio().SetSource(channel, source);
    UpdateInterrupt();
    WakeIfDueSooner();
    return true;
}

bool Board::SetCounterClockInput(int channel, double hz) {
    Lock lock(mutex_);
    // The test !(hz >= 0) also rejects NaN.
    if (channel < 0 || channel >= Counters::kChannels || !(hz >= 0)) return false;
    SyncLocked();
    controller_.CounterChannels().SetClockInput(channel, hz);
    WakeIfDueSooner();
    return true;
}

bool Board::SetCounterIndexInput(int channel, bool level) {
    Lock lock(mutex_);
    if (channel < 0 || channel >= Counters::kChannels) return false;
    SyncLocked();
    controller_.CounterChannels().SetIndexInput(channel, level);
    UpdateInterrupt();
    WakeIfDueSooner();
    return true;
}

void Board::SeedNoise(uint32_t seed) {
    Lock lock(mutex_);
    adc_.SeedNoise(seed);
}

bool Board::LoadEeprom(const std::string& path, std::string* error) {
    Lock lock(mutex_);
    return eeprom_.Load(path, error);
}

bool Board::SaveEeprom(const std::string& path) {
    Lock lock(mutex_);
    return eeprom_.Save(path);
}

void Board::SetEepromContents(const Eeprom::Bytes& bytes) {
    Lock lock(mutex_);
    eeprom_.SetContents(bytes);
}

void Board::SetEepromWriteListener(std::function<bool(const Eeprom::Bytes&)> listener) {
    Lock lock(mutex_);
    eeprom_.SetWriteListener(std::move(listener));
}

void Board::SetEepromDeviceAddress(uint8_t address) {
    Lock lock(mutex_);
    eeprom_.SetDeviceAddress(address);
}

}  // namespace vq9sim
