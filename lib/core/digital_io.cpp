// Digital I/O: 48 channels in three groups of 16; channels 0 to 39 also
// capture edges and raise interrupts.
#include "clsboardcore.h"
#include "controller_regs.h"

using namespace ctrl;

namespace {

constexpr uint16_t kLastGroup = 2;
constexpr uint16_t kLastChan = 47;
// Channels 40 to 47 are bits 8 to 15 of group 2. The per-channel edge, capture and interrupt calls
// reject them, but the whole-group calls pass any mask.
constexpr uint16_t kLastCaptureChan = 39;
// Mode indices 0 to 5 map to bits 4 to 9 of the miscellaneous control word.
constexpr uint16_t kLastMode = 5;

// Example: group 1 with DIO_EDGE gives 0x50 + 0x4 = 0x54. group indexes DIO_BASE, so callers check
// it first.
uint16_t Reg(uint16_t group, uint16_t offset) {
    return DIO_BASE[group] + offset;
}
// Example: channel 37 is in group 2, at bit 5.
uint16_t GroupOf(uint16_t chan) {
    return chan / 16;
}
uint16_t BitOf(uint16_t chan) {
    return chan % 16;
}
uint16_t ChanBit(uint16_t word, uint16_t chan) {
    return (word >> BitOf(chan)) & 1;
}

}  // namespace

uint16_t ClsBoardCore::ModifyBit(uint16_t word, uint16_t index, uint16_t state) {
    // Because of index % 16, a channel number can be passed directly: channel 37 sets or clears
    // bit 5.
    const uint16_t bit = static_cast<uint16_t>(1u << (index % 16));
    return state ? (word | bit) : (word & ~bit);
}

void ClsBoardCore::DIOInit() {
    // With bit 12 clear, the capture commands below disable the channels they mask. The same write
    // clears bit 15 as well.
    DebiWrite(CONTROL, 0x0000);  // capture commands now disable
    for (uint16_t g = 0; g <= kLastGroup; ++g) {
        DebiWrite(Reg(g, DIO_INT_ENABLE), 0x0000);
        DebiWrite(Reg(g, DIO_CAP_COMMAND), 0xFFFF);  // drops every capture flag too
        DebiWrite(Reg(g, DIO_EDGE), 0x0000);
        // The shadow and the output register are zeroed together, so DIOWriteBankGet matches what
        // was written from the start.
        doShadow_[g] = 0;
        DebiWrite(Reg(g, DIO_OUTPUT), 0x0000);
    }
}

// ---- Groups ----

uint16_t ClsBoardCore::DIOReadBank(uint16_t group) {
    if (!InRange(group, kLastGroup)) return 0;
    return DebiRead(Reg(group, DIO_INPUT));
}

void ClsBoardCore::DIOWriteBankSet(uint16_t group, uint16_t value) {
    if (!InRange(group, kLastGroup)) return;
    RegsGuard lock(*this);
    // The shadow and the register are written under the lock, so a concurrent single-channel write
    // cannot merge its bit into a stale word.
    doShadow_[group] = value;
    DebiWrite(Reg(group, DIO_OUTPUT), value);
}

// The output address reads back capture flags, so outputs answer from the
// shadow, read under the register lock that its writers hold.
uint16_t ClsBoardCore::DIOWriteBankGet(uint16_t group) {
    if (!InRange(group, kLastGroup)) return 0;
    RegsGuard lock(*this);
    return doShadow_[group];
}

void ClsBoardCore::DIOEdgeSet(uint16_t group, uint16_t value) {
    if (!InRange(group, kLastGroup)) return;
    // A whole-word write needs no lock because it reads nothing back, unlike DIOChanEdgeSet.
    DebiWrite(Reg(group, DIO_EDGE), value);
}

uint16_t ClsBoardCore::DIOEdgeGet(uint16_t group) {
    if (!InRange(group, kLastGroup)) return 0;
    return DebiRead(Reg(group, DIO_EDGE_READBACK));
}

// A capture command acts on its masked channels in the direction that register
// 0x88 bit 12 holds, so each command is paired with its own write of 0x88.
void ClsBoardCore::DIOCapEnableSet(uint16_t group, uint16_t mask, uint16_t enable) {
    if (!InRange(group, kLastGroup)) return;
    // The lock keeps another thread's write of 0x88 from landing between these two writes and
    // reversing the command's direction.
    RegsGuard lock(*this);
    DebiWrite(CONTROL, enable ? CONTROL_CAP_ENABLE : 0x0000);
    DebiWrite(Reg(group, DIO_CAP_COMMAND), mask);
}

uint16_t ClsBoardCore::DIOCapEnableGet(uint16_t group) {
    if (!InRange(group, kLastGroup)) return 0;
    return DebiRead(Reg(group, DIO_CAP_READBACK));
}

// Disabling capture drops the flags; enabling again leaves the channels capturing.
void ClsBoardCore::DIOCapReset(uint16_t group, uint16_t mask) {
    if (!InRange(group, kLastGroup)) return;
    RegsGuard lock(*this);
    // Example: with mask 0x0004, channel 2's capture is disabled, which clears its flag, and then
    // enabled again. The other channels are untouched.
    DebiWrite(CONTROL, 0x0000);
    DebiWrite(Reg(group, DIO_CAP_COMMAND), mask);
    DebiWrite(CONTROL, CONTROL_CAP_ENABLE);
    DebiWrite(Reg(group, DIO_CAP_COMMAND), mask);
}

uint16_t ClsBoardCore::DIOCapStatus(uint16_t group) {
    if (!InRange(group, kLastGroup)) return 0;
    // A read of the output address yields capture flags, not the outputs.
    return DebiRead(Reg(group, DIO_OUTPUT));
}

void ClsBoardCore::DIOIntEnableSet(uint16_t group, uint16_t value) {
    if (!InRange(group, kLastGroup)) return;
    DebiWrite(Reg(group, DIO_INT_ENABLE), value);
}

uint16_t ClsBoardCore::DIOIntEnableGet(uint16_t group) {
    if (!InRange(group, kLastGroup)) return 0;
    return DebiRead(Reg(group, DIO_INT_READBACK));
}

// ---- Single channels ----

uint16_t ClsBoardCore::DIOChanRead(uint16_t chan) {
    if (!InRange(chan, kLastChan)) return 0;
    // Example: channel 20 reads group 1's input at 0x50 and returns bit 4.
    return ChanBit(DebiRead(Reg(GroupOf(chan), DIO_INPUT)), chan);
}

void ClsBoardCore::DIOChanWriteSet(uint16_t chan, uint16_t state) {
    if (!InRange(chan, kLastChan)) return;
    const uint16_t g = GroupOf(chan);
    RegsGuard lock(*this);
    // One bit of the shadow changes and the whole word is written, because the output address
    // cannot be read back for the outputs.
    doShadow_[g] = ModifyBit(doShadow_[g], chan, state);
    DebiWrite(Reg(g, DIO_OUTPUT), doShadow_[g]);
}

uint16_t ClsBoardCore::DIOChanWriteGet(uint16_t chan) {
    if (!InRange(chan, kLastChan)) return 0;
    RegsGuard lock(*this);
    return ChanBit(doShadow_[GroupOf(chan)], chan);
}

void ClsBoardCore::DIOChanEdgeSet(uint16_t chan, uint16_t state) {
    if (!InRange(chan, kLastCaptureChan)) return;
    const uint16_t g = GroupOf(chan);
    RegsGuard lock(*this);
    // The bits are read from the readback address and written to the write-only one. The lock
    // keeps this read-modify-write whole against other writers that hold it.
    const uint16_t w = DebiRead(Reg(g, DIO_EDGE_READBACK));
    DebiWrite(Reg(g, DIO_EDGE), ModifyBit(w, chan, state));
}

uint16_t ClsBoardCore::DIOChanEdgeGet(uint16_t chan) {
    if (!InRange(chan, kLastCaptureChan)) return 0;
    return ChanBit(DebiRead(Reg(GroupOf(chan), DIO_EDGE_READBACK)), chan);
}

void ClsBoardCore::DIOChanCapEnableSet(uint16_t chan, uint16_t enable) {
    if (!InRange(chan, kLastCaptureChan)) return;
    RegsGuard lock(*this);
    DebiWrite(CONTROL, enable ? CONTROL_CAP_ENABLE : 0x0000);
    // Only this channel's bit is set in the command, so the other channels in the group keep their
    // capture state.
    DebiWrite(Reg(GroupOf(chan), DIO_CAP_COMMAND), static_cast<uint16_t>(1u << BitOf(chan)));
}

uint16_t ClsBoardCore::DIOChanCapEnableGet(uint16_t chan) {
    if (!InRange(chan, kLastCaptureChan)) return 0;
    return ChanBit(DebiRead(Reg(GroupOf(chan), DIO_CAP_READBACK)), chan);
}

void ClsBoardCore::DIOChanCapReset(uint16_t chan) {
    if (!InRange(chan, kLastCaptureChan)) return;
    // Example: channel 33 resets group 2 with mask 0x0002.
    DIOCapReset(GroupOf(chan), static_cast<uint16_t>(1u << BitOf(chan)));
}

uint16_t ClsBoardCore::DIOChanCapStatus(uint16_t chan) {
    if (!InRange(chan, kLastCaptureChan)) return 0;
    // The bit comes from the capture flags that the output address reads back.
    return ChanBit(DebiRead(Reg(GroupOf(chan), DIO_OUTPUT)), chan);
}

void ClsBoardCore::DIOChanIntEnableSet(uint16_t chan, uint16_t enable) {
    if (!InRange(chan, kLastCaptureChan)) return;
    const uint16_t g = GroupOf(chan);
    RegsGuard lock(*this);
    const uint16_t w = DebiRead(Reg(g, DIO_INT_READBACK));
    // Same read-modify-write pattern as the edge setter: read the interrupt readback, then write
    // the changed word to the enable register.
    DebiWrite(Reg(g, DIO_INT_ENABLE), ModifyBit(w, chan, enable));
}

uint16_t ClsBoardCore::DIOChanIntEnableGet(uint16_t chan) {
    if (!InRange(chan, kLastCaptureChan)) return 0;
    return ChanBit(DebiRead(Reg(GroupOf(chan), DIO_INT_READBACK)), chan);
}

// ---- Mode bits of the miscellaneous control word ----

void ClsBoardCore::DIOModeSet(uint16_t index, uint16_t state) {
    if (!InRange(index, kLastMode)) return;
    RegsGuard lock(*this);
    const uint16_t bit = static_cast<uint16_t>(1u << (index + MISC_MODE_SHIFT));
    // The read, the change and the set run under one lock, so two concurrent mode changes cannot
    // lose each other's bit.
    const uint16_t w = MiscControlGet();
    MiscControlSet(state ? (w | bit) : (w & ~bit));
}

uint16_t ClsBoardCore::DIOModeGet(uint16_t index) {
    if (!InRange(index, kLastMode)) return 0;
    // The bit is returned in place rather than as 0 or 1. Example: index 2 gives 0x0040 when set.
    return MiscControlGet() & (1u << (index + MISC_MODE_SHIFT));
}
