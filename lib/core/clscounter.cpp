/*
 * Channel operations that need no knowledge of the channel type: each field getter and setter goes
 * through the subclass's ModeGet and ModeSet, so the setup word is the only view of the registers
 * here. Setup splits a word into the values ModeSet places, and Preload and ReadLatch move 32-bit
 * values as two 16-bit halves.
 */
#include "clscounter.h"

#include "controller_regs.h"

using namespace ctrl;

namespace {

constexpr uint16_t kLatchKeep = 0x1CFF;
constexpr int kLatchShift = 8;

// Position of the lowest bit of a field, e.g. 4 for kClockSource (0x0030); each field passed in is
// non-zero.
int Shift(uint16_t field) {
    return __builtin_ctz(field);
}

}  // namespace

// CRA and CRB come from the pair, chan % 3; intMask_ is indexed by interrupt-source code: 0 none,
// 1 the overflow flag, 2 the index flag, 3 both.
ClsCounter::ClsCounter(ClsBoardCore& core, uint16_t chan)
    : core_(core),
      cra_(CRA[chan % 3]),
      crb_(CRB[chan % 3]),
      data_(COUNTER_DATA[chan]),
      intMask_{0, COUNTER_OVERFLOW_FLAG[chan], COUNTER_INDEX_FLAG[chan],
               static_cast<uint16_t>(COUNTER_OVERFLOW_FLAG[chan] | COUNTER_INDEX_FLAG[chan])} {}

ClsCounter::Setup::Setup(uint16_t s)
    : word(s),
      clockSource((s & kClockSource) >> Shift(kClockSource)),
      clockMode((s & kClockMode) >> Shift(kClockMode)),
      polarity((s & kClockPolarity) ? 1 : 0) {
    if (clockMode == 3) clockMode = 2;
}

uint16_t ClsCounter::Setup::IndexPolarity() const {
    return (!(word & kIndexSource) && (word & kIndexPolarity)) ? 1 : 0;
}

void ClsCounter::LatchSourceSet(uint16_t code) {
    // Code 2 writes 0x0200 into CRB, which LatchSourceGet reads back as (w >> 8) & 3 = 2.
    core_.DebiReplace(crb_, kLatchKeep, static_cast<uint16_t>(code << kLatchShift));
}

uint16_t ClsCounter::LatchSourceGet() {
    return (core_.DebiRead(crb_) >> kLatchShift) & 3;
}

// The setters take no lock across the read-back and the write.
void ClsCounter::ReplaceField(uint16_t field, uint16_t bits) {
    const uint16_t w = ModeGet();
    // bits & field drops what overflows the field: ClockModeSet(5) shifts to 0x0A, masked to 0x02,
    // which is clock mode 1.
    ModeSet(static_cast<uint16_t>((w & ~field) | (bits & field)), 0);
}

uint16_t ClsCounter::Field(uint16_t field) {
    return (ModeGet() & field) >> Shift(field);
}

void ClsCounter::ClockModeSet(uint16_t value) {
    ReplaceField(kClockMode, value << Shift(kClockMode));
}
uint16_t ClsCounter::ClockModeGet() {
    return Field(kClockMode);
}

void ClsCounter::ClockSourceSet(uint16_t value) {
    ReplaceField(kClockSource, value << Shift(kClockSource));
}
uint16_t ClsCounter::ClockSourceGet() {
    return Field(kClockSource);
}

void ClsCounter::ClockPolaritySet(uint16_t value) {
    ReplaceField(kClockPolarity, value << Shift(kClockPolarity));
}
uint16_t ClsCounter::ClockPolarityGet() {
    return Field(kClockPolarity);
}

void ClsCounter::IndexPolaritySet(uint16_t value) {
    ReplaceField(kIndexPolarity, value ? kIndexPolarity : 0);
}
uint16_t ClsCounter::IndexPolarityGet() {
    return Field(kIndexPolarity);
}

void ClsCounter::IndexSourceSet(uint16_t value) {
    ReplaceField(kIndexSource, value ? kIndexSource : 0);
}
uint16_t ClsCounter::IndexSourceGet() {
    return Field(kIndexSource);
}

// Both halves under one hold of the lock, so no other sequence comes between them.
void ClsCounter::Preload(uint32_t value) {
    RegsGuard lock(core_);
    // Example: 0x12345678 writes 0x5678 to data_, then 0x1234 to data_ + 2.
    core_.DebiWrite(data_, static_cast<uint16_t>(value));
    core_.DebiWrite(data_ + 2, static_cast<uint16_t>(value >> 16));
}

uint32_t ClsCounter::ReadLatch() {
    RegsGuard lock(core_);
    const uint32_t lo = core_.DebiRead(data_);
    const uint32_t hi = core_.DebiRead(data_ + 2);
    return (hi << 16) | lo;
}
