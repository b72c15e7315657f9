/*
 * Holds the register 0x90 word and runs its watchdog on simulated time. Write either takes 0x8000
 * alone as a restart, or, when write-enabled, replaces the word without its reserved bits, clears
 * any time-out and sets a new deadline. AdvanceTo moves the model's time forward and latches the
 * time-out once that deadline is reached. NextEvent exposes the deadline so the caller knows how
 * far it may advance before the watchdog has to be looked at. The read methods derive their values
 * from word_ and timedOut_ alone.
 */
#include "misc_control.h"

#include "controller_regs.h"
#include "hex.h"

namespace vq9sim {

using namespace ctrl;

namespace {

constexpr uint16_t kStatusBits = MISC_WD_PERIOD | MISC_WD_ENABLE | MISC_BACKUP;
// Write strips these bits from the stored word, so they never read back through Word.
constexpr uint16_t kReserved = 0x3C00;  // bits 10-13
constexpr Nanos kPeriods[4] = {std::chrono::milliseconds(100), std::chrono::seconds(1),
                               std::chrono::seconds(10), std::chrono::seconds(60)};

}  // namespace

Nanos MiscControl::Period(int code) {
    // Write passes the whole control word here, and the mask keeps only the period field, so the
    // other bits do not move the index.
    return kPeriods[code & MISC_WD_PERIOD];
}

void MiscControl::Write(uint16_t value, bool writeEnabled) {
    if (value & MISC_WD_RESTART) {
        // A restart combined with any other bit is recorded and dropped whole, so the word and the
        // deadline stay as they were.
        if (value != MISC_WD_RESTART) {
            errors_.Record(
                ModelError::Source::Controller,
                "register 0x90 written with " + Hex(value) + ": the restart bit goes alone");
            return;
        }
        // A timed-out watchdog stays stopped, because only a full write clears timedOut_. The new
        // deadline counts from the time AdvanceTo last reached, not from the host's time.
        if ((word_ & MISC_WD_ENABLE) && !timedOut_) deadline_ = now_ + Period(word_);
        return;
    }
    if (!writeEnabled) {
        errors_.Record(ModelError::Source::Controller,
                       "register 0x90 written with " + Hex(value) +
                           " while register 0x88 bit 15 is clear; ignored");
        return;
    }
    // Reserved bits are only recorded: the rest of the write still takes effect.
    if (value & kReserved) {
        errors_.Record(ModelError::Source::Controller,
                       "register 0x90 written with reserved bits in " + Hex(value));
    }
    word_ = value & ~kReserved;
    timedOut_ = false;
    // A disabled watchdog gets kNever, so AdvanceTo can never time it out.
    deadline_ = (word_ & MISC_WD_ENABLE) ? now_ + Period(word_) : kNever;
}

uint16_t MiscControl::StatusBits() const {
    return word_ & kStatusBits;
}

WatchdogState MiscControl::Watchdog() const {
    return {(word_ & MISC_WD_ENABLE) != 0, word_ & MISC_WD_PERIOD, timedOut_};
}

BatteryState MiscControl::Battery() const {
    return {(word_ & MISC_BACKUP) != 0, (word_ & MISC_CHARGE) != 0};
}

void MiscControl::AdvanceTo(Nanos t) {
    // A time earlier than now_ is ignored, so the model's time never goes backwards.
    if (t < now_) return;
    // A deadline equal to t counts as reached. For example, code 0 written at 0 gives a deadline
    // of 100 ms, and AdvanceTo(100 ms) times the watchdog out. kNever then keeps it from firing a
    // second time.
    if (deadline_ <= t) {
        timedOut_ = true;
        deadline_ = kNever;
    }
    now_ = t;
}

}  // namespace vq9sim
