// The miscellaneous control word (controller register 0x90): battery backup
// and charging, the watchdog and six digital I/O mode bits. A full write is
// taken only while register 0x88 bit 15 is set; 0x8000 written alone
// restarts the watchdog at any time.
//
// Watchdog: once enabled it must be restarted within its period, else it
// times out: register 0x88 bit 14 reads 1 and the watchdog stops. Periods
// per code: 0: 100 ms, 1: 1 s, 2: 10 s, 3: 60 s. A full write restarts an
// enabled watchdog and clears the time-out; a restart leaves the time-out as
// it is. The mode bits switch nothing on the model; they read back through
// the counters' CRB registers.
#ifndef VQ9SIM_MISC_CONTROL_H
#define VQ9SIM_MISC_CONTROL_H

#include <cstdint>

#include "clock.h"
#include "model_errors.h"

namespace vq9sim {

struct WatchdogState {
    bool enabled;
    int period;  // code 0 to 3
    bool timedOut;
};

struct BatteryState {
    bool backup;
    bool charging;
};

class MiscControl {
  public:
    explicit MiscControl(ModelErrors& errors) : errors_(errors) {}

    void Write(uint16_t value, bool writeEnabled);
    uint16_t Word() const { return word_; }
    uint16_t StatusBits() const;  // register 0x82 bits 0-3
    WatchdogState Watchdog() const;
    BatteryState Battery() const;

    static Nanos Period(int code);

    Nanos NextEvent() const { return deadline_; }
    void AdvanceTo(Nanos t);

  private:
    ModelErrors& errors_;
    uint16_t word_ = 0;
    bool timedOut_ = false;
    Nanos deadline_ = kNever;
    Nanos now_{0};
};

}  // namespace vq9sim

#endif
