// Type-B channel: its setup lives in CRB bits 0-7 and 10-11 and CRA bits
// 12-15; it clears its capture flags with CRB bits 15 and 14.
#include "clscounterb.h"

#include "controller_regs.h"

using namespace ctrl;

namespace {

constexpr uint16_t kCraKeep = 0x0FFF;      // the type-A channel's bits
constexpr uint16_t kCrbKeep = 0x1300;      // latch source and A's count enable
constexpr uint16_t kCraExtClock = 0x2000;  // clock source 2 or 3
constexpr uint16_t kCraExtPolarity = 0x1000;
constexpr uint16_t kCraIndexSource = 0x8000;
constexpr uint16_t kCrbPolarity = 0x0001;  // also 1 with clock source 2 or 3
constexpr uint16_t kCrbIndexPolarity = 0x0002;
constexpr int kCrbModeShift = 3;
constexpr uint16_t kCrbEnableKeep = 0x1FFB;
constexpr int kCrbEnableShift = 2;
constexpr uint16_t kCrbLoadTrigKeep = 0x1F3F;
constexpr int kCrbLoadTrigShift = 6;
constexpr uint16_t kCrbIntSource = 0x0C00;
constexpr int kCrbIntSourceShift = 10;

}  // namespace

uint16_t ClsCounterB::EnableGet() {
    return (core_.DebiRead(crb_) >> kCrbEnableShift) & 1;
}

void ClsCounterB::EnableSet(uint16_t state) {
    core_.DebiReplace(crb_, kCrbEnableKeep, static_cast<uint16_t>(state << kCrbEnableShift));
}

uint16_t ClsCounterB::LoadTrigGet() {
    return (core_.DebiRead(crb_) >> kCrbLoadTrigShift) & 3;
}

void ClsCounterB::LoadTrigSet(uint16_t code) {
    core_.DebiReplace(crb_, kCrbLoadTrigKeep, static_cast<uint16_t>(code << kCrbLoadTrigShift));
}

uint16_t ClsCounterB::IntSourceGet() {
    return (core_.DebiRead(crb_) >> kCrbIntSourceShift) & 3;
}

void ClsCounterB::IntSourceSet(uint16_t code) {
    RegsGuard lock(core_);
    const uint16_t w = core_.DebiRead(crb_) & CRB_KEEP;
    core_.DebiWrite(crb_, w | CRB_CLEAR_B);
    core_.DebiWrite(crb_,
                    static_cast<uint16_t>((w & ~kCrbIntSource) | (code << kCrbIntSourceShift)));
    IntShadow() = (IntShadow() & ~intMask_[3]) | intMask_[code];
}

uint16_t ClsCounterB::ModeGet() {
    uint16_t a, b;
    {
        RegsGuard lock(core_);
        a = core_.DebiRead(cra_);
        b = core_.DebiRead(crb_);
    }
    uint16_t w = (b >> kCrbEnableShift) & 1;
    w |= (b & 0x00C0) << 3;  // load trigger, CRB bits 6-7
    w |= (b & 0x0300) << 3;  // latch source, CRB bits 8-9
    w |= (b & kCrbIntSource) << 3;
    w |= (a & kCraIndexSource) >> 8;
    w |= (b & kCrbIndexPolarity) << 5;
    const uint16_t mode = (b >> kCrbModeShift) & 3;
    if (mode == 3 || (a & kCraExtClock)) {
        const uint16_t source = (mode == 3) ? 3 : 2;
        w |= (source << 4) | (2 << 1) | (((a & kCraExtPolarity) ? 1 : 0) << 3);
    } else {
        w |= (mode << 1) | ((b & kCrbPolarity) << 3);
    }
    return w;
}

void ClsCounterB::ModeSet(uint16_t setup, uint16_t forceIntOff) {
    const Setup s(setup);
    uint16_t a = (setup & kIndexSource) ? kCraIndexSource : 0;
    if (s.clockSource >= 2) a |= (s.polarity ? kCraExtPolarity : 0) | kCraExtClock;

    uint16_t b = ((setup & kEnable) << kCrbEnableShift) | ((setup & kLoadTrig) >> 3) | CRB_CLEAR_B;
    if (!forceIntOff) b |= (setup & kIntSource) >> 3;
    if (s.clockSource >= 2) {
        b |= kCrbPolarity | (s.clockSource << kCrbModeShift);
    } else {
        b |= s.polarity | (s.clockMode << kCrbModeShift);
    }
    if (s.IndexPolarity()) b |= kCrbIndexPolarity;

    RegsGuard lock(core_);
    if (forceIntOff) IntShadow() &= ~intMask_[3];
    core_.DebiReplace(cra_, kCraKeep, a);
    core_.DebiReplace(crb_, kCrbKeep, b);
}

// The index polarity flips and flips back: one index edge, whatever the
// polarity. Bits 13-15 are written as 0, so no capture flag is cleared.
void ClsCounterB::SoftIndex() {
    RegsGuard lock(core_);
    const uint16_t w = core_.DebiRead(crb_) & CRB_KEEP;
    core_.DebiWrite(crb_, w ^ kCrbIndexPolarity);
    core_.DebiWrite(crb_, w);
}

void ClsCounterB::CapFlagsReset() {
    core_.DebiReplace(crb_, CRB_KEEP, CRB_CLEAR_B);
}
