// The core's counter operations: check the channel and the value, then hand
// over to the channel object.
#include "clsboardcore.h"
#include "clscountera.h"
#include "clscounterb.h"
#include "controller_regs.h"

namespace {

// Channels 0 to 5. CounterCreate makes 0 to 2 type A and 3 to 5 type B.
constexpr uint16_t kLastChan = 5;
constexpr uint16_t kLastCode = 3;  // clock mode and source, load trigger, latch and int. source
// These are the upper limits handed to InRange. A value that the check rejects makes a setter do
// nothing and a getter return 0.
constexpr uint16_t kLastBit = 1;   // clock and index polarity, index source

}  // namespace

// If a channel cannot be allocated the construction throws, and the channels
// made so far go with it.
void ClsBoardCore::CounterCreate() {
    // Each channel object gets the core and its own index. Channels below 3 become ClsCounterA;
    // the others become ClsCounterB.
    for (uint16_t c = 0; c <= kLastChan; ++c) {
        if (c < 3) {
            counters_[c] = std::make_unique<ClsCounterA>(*this, c);
        } else {
            counters_[c] = std::make_unique<ClsCounterB>(*this, c);
        }
    }
}

void ClsBoardCore::CounterDestroy() {
    // Every slot is left empty. The operations below dereference their slot, so they need
    // CounterCreate to have run again.
    for (auto& c : counters_) c.reset();
}

void ClsBoardCore::CounterIntSourcesOff() {
    // Every channel is called with code 0 and no check, so each slot must hold a channel. On a
    // type-B channel the same call also writes CRB bits 15 and 14, which clears its capture flags.
    for (auto& c : counters_) c->IntSourceSet(0);
}

void ClsBoardCore::CounterModeSet(uint16_t chan, uint16_t setup) {
    // forceIntOff is always 1 here. In the type-B ModeSet the interrupt-source bits of setup are
    // ignored and the channel's shadow bits are cleared, so CounterIntSourceSet must follow to
    // turn interrupts back on.
    if (InRange(chan, kLastChan)) counters_[chan]->ModeSet(setup, 1);
}

uint16_t ClsBoardCore::CounterModeGet(uint16_t chan) {
    return InRange(chan, kLastChan) ? counters_[chan]->ModeGet() : 0;
}

void ClsBoardCore::CounterEnableSet(uint16_t chan, uint16_t state) {
    // Any non-zero state becomes 1, so the setter shifts a single bit into its field.
    if (InRange(chan, kLastChan)) counters_[chan]->EnableSet(state ? 1 : 0);
}

uint16_t ClsBoardCore::CounterEnableGet(uint16_t chan) {
    return InRange(chan, kLastChan) ? counters_[chan]->EnableGet() : 0;
}

void ClsBoardCore::CounterLoadTrigSet(uint16_t chan, uint16_t code) {
    // Codes above 3 are dropped here because they would spill past the two-bit field once shifted.
    // Type B shifts them by 6, into CRB bits 6 and 7.
    if (InRange(chan, kLastChan) && InRange(code, kLastCode)) counters_[chan]->LoadTrigSet(code);
}

uint16_t ClsBoardCore::CounterLoadTrigGet(uint16_t chan) {
    return InRange(chan, kLastChan) ? counters_[chan]->LoadTrigGet() : 0;
}

void ClsBoardCore::CounterLatchSourceSet(uint16_t chan, uint16_t code) {
    if (InRange(chan, kLastChan) && InRange(code, kLastCode)) {
        counters_[chan]->LatchSourceSet(code);
    }
}

uint16_t ClsBoardCore::CounterLatchSourceGet(uint16_t chan) {
    return InRange(chan, kLastChan) ? counters_[chan]->LatchSourceGet() : 0;
}

void ClsBoardCore::CounterIntSourceSet(uint16_t chan, uint16_t code) {
    // In the type-B setter the code also indexes intMask_, and the check keeps that index within 0
    // to 3.
    if (InRange(chan, kLastChan) && InRange(code, kLastCode)) counters_[chan]->IntSourceSet(code);
}

uint16_t ClsBoardCore::CounterIntSourceGet(uint16_t chan) {
    return InRange(chan, kLastChan) ? counters_[chan]->IntSourceGet() : 0;
}

void ClsBoardCore::CounterClockModeSet(uint16_t chan, uint16_t value) {
    if (InRange(chan, kLastChan) && InRange(value, kLastCode)) {
        // Clock mode is a code from 0 to 3, just like the clock source below.
        counters_[chan]->ClockModeSet(value);
    }
}

uint16_t ClsBoardCore::CounterClockModeGet(uint16_t chan) {
    return InRange(chan, kLastChan) ? counters_[chan]->ClockModeGet() : 0;
}

void ClsBoardCore::CounterClockSourceSet(uint16_t chan, uint16_t value) {
    if (InRange(chan, kLastChan) && InRange(value, kLastCode)) {
        counters_[chan]->ClockSourceSet(value);
    }
}

uint16_t ClsBoardCore::CounterClockSourceGet(uint16_t chan) {
    return InRange(chan, kLastChan) ? counters_[chan]->ClockSourceGet() : 0;
}

void ClsBoardCore::CounterClockPolaritySet(uint16_t chan, uint16_t value) {
    // Polarity settings accept only 0 or 1.
    if (InRange(chan, kLastChan) && InRange(value, kLastBit)) {
        counters_[chan]->ClockPolaritySet(value);
    }
}

uint16_t ClsBoardCore::CounterClockPolarityGet(uint16_t chan) {
    return InRange(chan, kLastChan) ? counters_[chan]->ClockPolarityGet() : 0;
}

void ClsBoardCore::CounterIndexPolaritySet(uint16_t chan, uint16_t value) {
    if (InRange(chan, kLastChan) && InRange(value, kLastBit)) {
        counters_[chan]->IndexPolaritySet(value);
    }
}

uint16_t ClsBoardCore::CounterIndexPolarityGet(uint16_t chan) {
    return InRange(chan, kLastChan) ? counters_[chan]->IndexPolarityGet() : 0;
}

void ClsBoardCore::CounterIndexSourceSet(uint16_t chan, uint16_t value) {
    if (InRange(chan, kLastChan) && InRange(value, kLastBit)) {
        counters_[chan]->IndexSourceSet(value);
    }
}

uint16_t ClsBoardCore::CounterIndexSourceGet(uint16_t chan) {
    return InRange(chan, kLastChan) ? counters_[chan]->IndexSourceGet() : 0;
}

// ---- Run-time operations ----

uint16_t ClsBoardCore::CounterCapStatus() {
    // All twelve counter capture flags come back at once, in status bits 4 to 15.
    // COUNTER_OVERFLOW_FLAG and COUNTER_INDEX_FLAG give their layout.
    return DebiRead(ctrl::STATUS) & ctrl::STATUS_COUNTER_FLAGS;
}

// The two flag queries check nothing and raise nothing: their callers keep the
// channel in range. A channel beyond the table reads as 0 without an access.
uint16_t ClsBoardCore::CounterOverflowFlagGet(uint16_t chan) {
    if (chan > kLastChan) return 0;
    // Example: a status read of 0x0810 gives 1 for channel 3's overflow flag (0x0800). An index
    // query for channel 0 (0x0010) would also give 1.
    return (DebiRead(ctrl::STATUS) & ctrl::COUNTER_OVERFLOW_FLAG[chan]) ? 1 : 0;
}

uint16_t ClsBoardCore::CounterIndexFlagGet(uint16_t chan) {
    if (chan > kLastChan) return 0;
    return (DebiRead(ctrl::STATUS) & ctrl::COUNTER_INDEX_FLAG[chan]) ? 1 : 0;
}

void ClsBoardCore::CounterCapFlagsReset(uint16_t chan) {
    // A type-B channel clears its flags by writing CRB bits 15 and 14 while keeping bits 0 to 12.
    if (InRange(chan, kLastChan)) counters_[chan]->CapFlagsReset();
}

void ClsBoardCore::CounterSoftIndex(uint16_t chan) {
    // On type B the index polarity bit is flipped and then restored, which produces one index
    // edge.
    if (InRange(chan, kLastChan)) counters_[chan]->SoftIndex();
}

void ClsBoardCore::CounterPreload(uint16_t chan, uint32_t value) {
    if (InRange(chan, kLastChan)) counters_[chan]->Preload(value);
}

uint32_t ClsBoardCore::CounterReadLatch(uint16_t chan) {
    // A rejected channel also returns 0, so that case cannot be told apart from a latch that holds
    // 0.
    return InRange(chan, kLastChan) ? counters_[chan]->ReadLatch() : 0;
}
