// Type-A channel: its setup lives in CRA bits 0-11, its count enable in CRB
// bit 12; it clears its capture flags with CRB bits 15 and 13.
#include "clscountera.h"

#include "controller_regs.h"

using namespace ctrl;

namespace {

constexpr uint16_t kCraKeep = 0xF000;  // the type-B channel's bits
constexpr uint16_t kCrbKeep = 0x0FFF;
// With clock source 2 or 3, ModeSet sets kCraExtClock and kCraPolarity and puts the clock polarity
// in bit 0; ModeGet then reports source 2, mode 2, whichever of the two was written.
constexpr uint16_t kCraExtClock = 0x0002;  // clock source 2 or 3
constexpr uint16_t kCraExtPolarity = 0x0001;
constexpr uint16_t kCraPolarity = 0x0010;  // also 1 with clock source 2 or 3
constexpr int kCraModeShift = 7;
constexpr uint16_t kCraIntSourceKeep = 0xFF9F;
constexpr int kCraIntSourceShift = 5;
constexpr uint16_t kCraLoadTrigKeep = 0xF9FF;
constexpr int kCraLoadTrigShift = 9;
constexpr uint16_t kCraIndexPolarity = 0x0800;
constexpr uint16_t kCrbEnableKeep = 0x0FFF;
constexpr int kCrbEnableShift = 12;

}  // namespace

uint16_t ClsCounterA::EnableGet() {
    return (core_.DebiRead(crb_) >> kCrbEnableShift) & 1;
}

void ClsCounterA::EnableSet(uint16_t state) {
    core_.DebiReplace(crb_, kCrbEnableKeep, static_cast<uint16_t>(state << kCrbEnableShift));
}

uint16_t ClsCounterA::LoadTrigGet() {
    return (core_.DebiRead(cra_) >> kCraLoadTrigShift) & 3;
}

void ClsCounterA::LoadTrigSet(uint16_t code) {
    core_.DebiReplace(cra_, kCraLoadTrigKeep, static_cast<uint16_t>(code << kCraLoadTrigShift));
}

uint16_t ClsCounterA::IntSourceGet() {
    return (core_.DebiRead(cra_) >> kCraIntSourceShift) & 3;
}

// Capture flags are cleared before the new source is set. The shadow loses both of the channel's
// flags, then gains those of code, so code must be 0 to 3 to index intMask_; code 1 leaves only
// the overflow flag.
void ClsCounterA::IntSourceSet(uint16_t code) {
    RegsGuard lock(core_);
    core_.DebiReplace(crb_, CRB_KEEP, CRB_CLEAR_A);
    core_.DebiReplace(cra_, kCraIntSourceKeep, static_cast<uint16_t>(code << kCraIntSourceShift));
    IntShadow() = (IntShadow() & ~intMask_[3]) | intMask_[code];
}

uint16_t ClsCounterA::ModeGet() {
    uint16_t a, b;
    {
        // Both registers are read under one hold, so the word describes one state of the pair.
        RegsGuard lock(core_);
        a = core_.DebiRead(cra_);
        b = core_.DebiRead(crb_);
    }
    uint16_t w = (b >> kCrbEnableShift) & 1;
    w |= a & kLoadTrig;
    w |= (b & 0x0300) << 3;  // latch source, CRB bits 8-9
    w |= (a & 0x0060) << 8;  // interrupt source, CRA bits 5-6
    w |= (a & 0x0008) << 4;  // index source, CRA bit 3
    // CRA bit 11 moves down to setup bit 6.
    w |= (a & kCraIndexPolarity) >> 5;
    if (a & kCraExtClock) {
        w |= (2 << 4) | (2 << 1) | ((a & kCraExtPolarity) << 3);
    } else {
        uint16_t mode = (a >> kCraModeShift) & 3;
        if (mode == 3) mode = 2;
        w |= (mode << 1) | (((a & kCraPolarity) ? 1 : 0) << 3);
    }
    return w;
}

// Example: setup 0x0023 (enable, clock mode 1, clock source 2) takes the external branch, giving
// CRA 0x0112 with clockMode ignored, and CRB bit 12 set. The CRB image always carries CRB_CLEAR_A,
// so each ModeSet clears the capture flags.
void ClsCounterA::ModeSet(uint16_t setup, uint16_t forceIntOff) {
    const Setup s(setup);
    uint16_t a = (setup & kLoadTrig) | ((setup & kIndexSource) >> 4);
    if (!forceIntOff) a |= (setup & kIntSource) >> 8;
    if (s.clockSource >= 2) {
        a |= s.polarity | kCraExtClock | kCraPolarity | (2 << kCraModeShift);
    } else {
        a |= (s.polarity ? kCraPolarity : 0) | (s.clockMode << kCraModeShift);
    }
    if (s.IndexPolarity()) a |= kCraIndexPolarity;
    const uint16_t b = ((setup & kEnable) << kCrbEnableShift) | CRB_CLEAR_A;

    RegsGuard lock(core_);
    // The shadow change and both writes share one hold of the register lock, under which alone the
    // shadow may change.
    if (forceIntOff) IntShadow() &= ~intMask_[3];
    core_.DebiReplace(cra_, kCraKeep, a);
    core_.DebiReplace(crb_, kCrbKeep, b);
}

// The index polarity flips and flips back: one index edge, whatever the polarity.
void ClsCounterA::SoftIndex() {
    RegsGuard lock(core_);
    const uint16_t w = core_.DebiRead(cra_);
    // The whole word is written back unchanged, the type-B channel's bits included.
    core_.DebiWrite(cra_, w ^ kCraIndexPolarity);
    core_.DebiWrite(cra_, w);
}

void ClsCounterA::CapFlagsReset() {
    core_.DebiReplace(crb_, CRB_KEEP, CRB_CLEAR_A);
}
