// Counter channels: setup words, single fields, interrupt sources, preload,
// latch, flags and the software index.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core_calls.h"
#include "core_fixture.h"

namespace {

// CRA address for each channel 0-5. Channels c and c + 3 share a pair's registers: 0x00/0x02 for
// pair 0, 0x04/0x06 for pair 1 and 0x08/0x0A for pair 2.
constexpr uint16_t kCra[6] = {0x00, 0x04, 0x08, 0x00, 0x04, 0x08};
// CRB address for each channel, indexed the same way as kCra. Operations that clear flags write
// bits 13-15 of this register as 0xA000 for channels 0-2 and 0xC000 for channels 3-5.
constexpr uint16_t kCrb[6] = {0x02, 0x06, 0x0A, 0x02, 0x06, 0x0A};

using CounterTest = CoreTest;

// Channel 6 is one past the last channel, so every channel call with it must be rejected. The
// value limits are 0-3 for the two-bit fields (4 fails) and 0-1 for the polarity and index source
// fields (2 fails). The last entry checks that one call with two bad arguments still counts as one
// rejection.
TEST_F(CounterTest, ChannelAndValueOutOfRangeAreRejected) {
    ExpectRejected({
        ACTION(CounterModeSet(6, 0)),
        QUERY(CounterModeGet(6)),
        ACTION(CounterEnableSet(6, 1)),
        QUERY(CounterEnableGet(6)),
        ACTION(CounterLoadTrigSet(6, 0)),
        QUERY(CounterLoadTrigGet(6)),
        ACTION(CounterLatchSourceSet(6, 0)),
        QUERY(CounterLatchSourceGet(6)),
        ACTION(CounterIntSourceSet(6, 0)),
        QUERY(CounterIntSourceGet(6)),
        ACTION(CounterClockModeSet(6, 0)),
        QUERY(CounterClockModeGet(6)),
        ACTION(CounterClockSourceSet(6, 0)),
        QUERY(CounterClockSourceGet(6)),
        ACTION(CounterClockPolaritySet(6, 0)),
        QUERY(CounterClockPolarityGet(6)),
        ACTION(CounterIndexPolaritySet(6, 0)),
        QUERY(CounterIndexPolarityGet(6)),
        ACTION(CounterIndexSourceSet(6, 0)),
        QUERY(CounterIndexSourceGet(6)),
        ACTION(CounterPreload(6, 1)),
        QUERY(CounterReadLatch(6)),
        ACTION(CounterCapFlagsReset(6)),
        ACTION(CounterSoftIndex(6)),
        ACTION(CounterModeSet(0xFFFF, 0)),
        // Values above their limit.
        ACTION(CounterLoadTrigSet(0, 4)),
        ACTION(CounterLatchSourceSet(3, 4)),
        ACTION(CounterIntSourceSet(1, 4)),
        ACTION(CounterClockModeSet(0, 4)),
        ACTION(CounterClockSourceSet(4, 4)),
        ACTION(CounterClockPolaritySet(0, 2)),
        ACTION(CounterIndexPolaritySet(5, 2)),
        ACTION(CounterIndexSourceSet(0, 2)),
        // A bad channel raises once even with a bad value.
        ACTION(CounterIntSourceSet(9, 9)),
    });
}

// 0x0410 is channel 0's shadow with interrupt source 3. Neither a bad value nor a bad channel may
// change it, so a rejected call must return before the shadow is touched.
TEST_F(CounterTest, IntSourceOutOfRangeLeavesTheShadow) {
    core.SetIntShadow(0x0410);
    core.CounterIntSourceSet(0, 4);
    core.CounterIntSourceSet(6, 1);
    EXPECT_EQ(core.IntShadow(), 0x0410);
}

// Each case starts from old CRA and CRB contents, and the 0xFFFF and 0x0000 pairs show which old
// bits survive. For channels 0-2, CRA bits 12-15 and CRB bits 0-11 are kept, as 0xF11B versus
// 0x011B and 0xAFFF versus 0xA000 show. For channels 3-5, CRA bits 0-11 and CRB bits 8, 9 and 12
// are kept, as 0xD390 versus 0xC090 shows.
TEST_F(CounterTest, SetupWordMapsOntoCraAndCrb) {
    struct Case {
        uint16_t chan, craOld, crbOld, setup, cra, crb;
    };
    const Case cases[] = {
        {0, 0xFFFF, 0xFFFF, 0x00AC, 0xF11B, 0xAFFF},
        {0, 0x0000, 0x0000, 0x00AC, 0x011B, 0xA000},
        {3, 0xFFFF, 0xFFFF, 0x0484, 0x8FFF, 0xD390},
        {3, 0x0000, 0x0000, 0x0484, 0x8000, 0xC090},
        // A: source 0, mode 3 as 2, index polarity, load trigger 3; the
        // interrupt source is forced off.
        {1, 0x0000, 0x0000, 0x664F, 0x0F10, 0xB000},
        // A: source 3 as 2, polarity in CRA bit 0.
        {2, 0x0000, 0x0000, 0x0038, 0x0113, 0xA000},
        // B: source 2 with polarity; index polarity dropped under index source.
        {4, 0x0000, 0x0000, 0x00E8, 0xB000, 0xC011},
        // B: source 3, enable, load trigger 2.
        {5, 0x0000, 0x0000, 0x0431, 0x2000, 0xC09D},
        // B: source 1 as 0, mode 3 as 2, index polarity; CRB keeps bits 8, 9, 12.
        {3, 0xFFFF, 0xFFFF, 0x0056, 0x0FFF, 0xD312},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "chan " << c.chan << " setup 0x" << std::hex << c.setup);
        // SetReg presets the value that the read-modify-write will read, and the Take that follows
        // drops those preset accesses from the trace.
        SetReg(kCra[c.chan], c.craOld);
        SetReg(kCrb[c.chan], c.crbOld);
        Take();
        core.CounterModeSet(c.chan, c.setup);
        // A mode set must produce exactly two writes, CRA first and then CRB, with nothing in
        // between.
        EXPECT_EQ(CtrlWrites(Take()),
                  (std::vector<CtrlWrite>{{kCra[c.chan], c.cra}, {kCrb[c.chan], c.crb}}));
    }
}

// The shadow uses the bit positions of the status register at 0x82. For channel 4, source bit 0
// maps to 0x2000 (overflow) and source bit 1 maps to 0x0080 (index), so source 3 adds 0x2080 to
// 0x0410.
TEST_F(CounterTest, ModeSetRemovesTheChannelFromTheInterruptShadow) {
    core.SetIntShadow(0x0410);
    core.CounterIntSourceSet(4, 3);
    EXPECT_EQ(core.IntShadow(), 0x2490);
    // A setup word sets no interrupt source, so channel 4's bits leave the shadow while channel
    // 0's 0x0410 stays.
    core.CounterModeSet(4, 0x6000);
    EXPECT_EQ(core.IntShadow(), 0x0410);
    // Bits 10-11 of a type B channel's CRB hold its interrupt source, so the last write to 0x06
    // must leave that field at 0.
    EXPECT_EQ(WritesTo(Take(), 0x06).back() & 0x0C00, 0);
}

TEST_F(CounterTest, ModeReadsBackWithItsTransformations) {
    // On the board model. Latch source 2 in every pair; it is the pair's and
    // comes back in bits 11-12.
    struct Case {
        uint16_t chan, setup, readBack;
    };
    const Case cases[] = {
        {0, 0x00AC, 0x10AC},  // A: source 2, polarity, mode 2, index source
        {1, 0x664F, 0x164D},  // A: mode 3 as 2, interrupt source off
        {2, 0x0038, 0x102C},  // A: source 3 as 2
        {0, 0x0012, 0x1002},  // A: source 1 as 0
        {1, 0x00C0, 0x1080},  // A: index polarity 0 under index source
        {0, 0x9900, 0x1000},  // bits 8, 15 and the latch field ignored
        {3, 0x0484, 0x1484},  // B
        {5, 0x0431, 0x1435},  // B: source 3 stays 3, mode 2
        {4, 0x00E8, 0x10AC},  // B: source 2, polarity, index source
        {3, 0x0056, 0x1044},  // B: source 1 as 0, mode 3 as 2, index polarity
        {4, 0x6601, 0x1601},  // B: interrupt source off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "chan " << c.chan << " setup 0x" << std::hex << c.setup);
        // Setting latch source 2 first makes every read-back carry the pair's 0x1000, since 2 <<
        // 11 = 0x1000.
        core.CounterLatchSourceSet(c.chan, 2);
        core.CounterModeSet(c.chan, c.setup);
        EXPECT_EQ(core.CounterModeGet(c.chan), c.readBack);
    }
}

// Each field setter reads the setup through its transformed read-back, changes one field and
// writes the result back. Any transformation in the read-back, such as source 3 reading as 2, is
// therefore written into the register.
TEST_F(CounterTest, FieldAccessorsRewriteTheSetupFromItsReadBack) {
    core.CounterModeSet(0, 0x0036);  // source 3, mode 3
    core.CounterIntSourceSet(0, 3);
    core.CounterClockPolaritySet(0, 1);  // source 3 came back as 2
    EXPECT_EQ(core.CounterClockSourceGet(0), 2);
    EXPECT_EQ(core.CounterClockModeGet(0), 2);
    EXPECT_EQ(core.CounterClockPolarityGet(0), 1);
    EXPECT_EQ(core.CounterIntSourceGet(0), 3);  // the accessors do not force it off
    // The shadow still shows only channel 0's source 3, which shows that the polarity setter kept
    // the interrupt source it read.
    EXPECT_EQ(core.IntShadow(), 0x0410);

    core.CounterClockSourceSet(3, 1);
    EXPECT_EQ(core.CounterClockSourceGet(3), 0);
    core.CounterClockModeSet(3, 1);
    core.CounterIndexSourceSet(3, 1);
    core.CounterIndexPolaritySet(3, 1);  // dropped while the index source is set
    EXPECT_EQ(core.CounterClockModeGet(3), 1);
    EXPECT_EQ(core.CounterIndexSourceGet(3), 1);
    EXPECT_EQ(core.CounterIndexPolarityGet(3), 0);
    // The index polarity can be stored again once the index source is back to 0.
    core.CounterIndexSourceSet(3, 0);
    core.CounterIndexPolaritySet(3, 1);
    EXPECT_EQ(core.CounterIndexPolarityGet(3), 1);
}

// Every register reads 0xFFFF, so any action bit copied from a read would show in bits 13-15.
// Plain field writes must carry 0 there. Flag resets, interrupt source sets and mode sets carry
// 0xA000 or 0xC000. Setting a type B interrupt source writes CRB twice: the flag clear first, then
// the field.
TEST_F(CounterTest, CrbActionBitsAreNeverCarriedOverFromARead) {
    struct Case {
        std::string name;
        uint16_t crb;
        std::function<void(ClsBoardCore&)> op;
        std::vector<uint16_t> actionBits;  // bits 13-15 of each CRB write
    };
    const std::vector<Case> cases = {
        {"enable A", 0x02, [](ClsBoardCore& c) { c.CounterEnableSet(0, 1); }, {0}},
        {"enable B", 0x02, [](ClsBoardCore& c) { c.CounterEnableSet(3, 1); }, {0}},
        {"load trigger B", 0x06, [](ClsBoardCore& c) { c.CounterLoadTrigSet(4, 1); }, {0}},
        {"latch source", 0x0A, [](ClsBoardCore& c) { c.CounterLatchSourceSet(2, 3); }, {0}},
        {"flags A", 0x02, [](ClsBoardCore& c) { c.CounterCapFlagsReset(0); }, {0xA000}},
        {"flags B", 0x06, [](ClsBoardCore& c) { c.CounterCapFlagsReset(4); }, {0xC000}},
        {"int source A", 0x0A, [](ClsBoardCore& c) { c.CounterIntSourceSet(2, 2); }, {0xA000}},
        {"int source B", 0x0A, [](ClsBoardCore& c) { c.CounterIntSourceSet(5, 1); }, {0xC000, 0}},
        {"mode A", 0x02, [](ClsBoardCore& c) { c.CounterModeSet(0, 0xFFFF); }, {0xA000}},
        {"mode B", 0x02, [](ClsBoardCore& c) { c.CounterModeSet(3, 0xFFFF); }, {0xC000}},
        {"field A", 0x06, [](ClsBoardCore& c) { c.CounterClockSourceSet(1, 2); }, {0xA000}},
        {"soft index B", 0x02, [](ClsBoardCore& c) { c.CounterSoftIndex(3); }, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registers 0x00 to 0x0A cover both control words of all three pairs.
        for (uint16_t a = 0; a <= 0x0A; a += 2) SetReg(a, 0xFFFF);
        Take();
        c.op(core);
        std::vector<uint16_t> bits;
        for (uint16_t w : WritesTo(Take(), c.crb)) bits.push_back(w & 0xE000);
        EXPECT_EQ(bits, c.actionBits);
    }
}

// Each case starts from all-zero registers. The expected single write shows where each field
// lives. Enable A is CRB bit 12 and enable B is CRB bit 2, and any non-zero value counts as 1. The
// load trigger is CRA bits 9-10 for A and CRB bits 6-7 for B. The latch source is CRB bits 8-9.
TEST_F(CounterTest, SingleFieldsLandInTheirOwnBits) {
    struct Case {
        std::string name;
        std::function<void(ClsBoardCore&)> op;
        CtrlWrite expected;  // from a register reading 0
    };
    const std::vector<Case> cases = {
        {"enable A, any non-zero",
         [](ClsBoardCore& c) { c.CounterEnableSet(2, 5); },
         {0x0A, 0x1000}},
        {"enable B", [](ClsBoardCore& c) { c.CounterEnableSet(5, 1); }, {0x0A, 0x0004}},
        {"load trigger A", [](ClsBoardCore& c) { c.CounterLoadTrigSet(1, 3); }, {0x04, 0x0600}},
        {"load trigger B", [](ClsBoardCore& c) { c.CounterLoadTrigSet(4, 2); }, {0x06, 0x0080}},
        {"latch source", [](ClsBoardCore& c) { c.CounterLatchSourceSet(0, 2); }, {0x02, 0x0200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint16_t a = 0; a <= 0x0A; a += 2) SetReg(a, 0);
        Take();
        c.op(core);
        EXPECT_EQ(CtrlWrites(Take()), std::vector<CtrlWrite>{c.expected});
    }

    SetReg(0x02, 0x1204);  // pair 0: A enabled, B enabled, latch source 2
    SetReg(0x04, 0x0440);  // pair 1, A: load trigger 2, interrupt source 2
    SetReg(0x06, 0x0840);  // pair 1, B: load trigger 1, interrupt source 2
    EXPECT_EQ(core.CounterEnableGet(0), 1);
    EXPECT_EQ(core.CounterEnableGet(3), 1);
    EXPECT_EQ(core.CounterLatchSourceGet(3), 2);
    EXPECT_EQ(core.CounterLatchSourceGet(0), 2);
    // In 0x0440, the 0x0400 part is load trigger 2 (2 << 9), and the 0x0040 part is interrupt
    // source 2 in type A's bits 5-6.
    EXPECT_EQ(core.CounterLoadTrigGet(1), 2);
    EXPECT_EQ(core.CounterIntSourceGet(1), 2);
    EXPECT_EQ(core.CounterLoadTrigGet(4), 1);
    EXPECT_EQ(core.CounterIntSourceGet(4), 2);
    // A zero error word shows that none of these in-range queries raised an error.
    EXPECT_EQ(core.GetErrors(), 0u);
}

// CounterIntSourceSet clears the channel's flags through CRB first, then writes the source. For
// channel 0, CRB 0x0123 becomes 0xA123, and CRA 0xFFFF with bits 5-6 set to 1 becomes 0xFFBF.
TEST_F(CounterTest, IntSourceClearsFlagsThenSetsTheSourceAndTheShadow) {
    SetReg(0x00, 0xFFFF);
    SetReg(0x02, 0x0123);
    Take();
    core.CounterIntSourceSet(0, 1);
    EXPECT_EQ(CtrlWrites(Take()), (std::vector<CtrlWrite>{{0x02, 0xA123}, {0x00, 0xFFBF}}));
    EXPECT_EQ(core.IntShadow(), 0x0400);

    SetReg(0x06, 0xFFFF);
    Take();
    core.CounterIntSourceSet(4, 1);
    // Channel 4's flags are cleared with 0xDFFF. The source is then written as 0x17FF: 0xFFFF with
    // bits 13-15 and 10-11 cleared is 0x13FF, plus 1 << 10 gives 0x17FF.
    EXPECT_EQ(CtrlWrites(Take()), (std::vector<CtrlWrite>{{0x06, 0xDFFF}, {0x06, 0x17FF}}));
    EXPECT_EQ(core.IntShadow(), 0x2400);

    core.CounterIntSourceSet(4, 2);
    // Replacing source 1 with 2 swaps channel 4's 0x2000 for 0x0080 and leaves channel 0's 0x0400.
    EXPECT_EQ(core.IntShadow(), 0x0480);
    core.CounterIntSourcesOff();
    EXPECT_EQ(core.IntShadow(), 0);
}

// A preload writes the low 16 bits and then the high 16 bits to consecutive registers: 0x12345678
// goes out as 0x5678 to 0x14 and 0x1234 to 0x16. A latch read reads low then high and joins them
// as high << 16 | low.
TEST_F(CounterTest, PreloadAndLatchMoveLowHalfFirst) {
    core.CounterPreload(1, 0x12345678);
    EXPECT_EQ(CtrlWrites(Take()), (std::vector<CtrlWrite>{{0x14, 0x5678}, {0x16, 0x1234}}));
    SetReg(0x20, 0xBEEF);
    SetReg(0x22, 0xDEAD);
    EXPECT_EQ(core.CounterReadLatch(5), 0xDEADBEEFu);
    EXPECT_EQ(CtrlReads(Take()), (std::vector<uint16_t>{0x20, 0x22}));
    // The low preload register of each channel. The latch test reads channel 5 from 0x20 and 0x22,
    // the same addresses.
    const uint16_t low[6] = {0x0C, 0x14, 0x1C, 0x10, 0x18, 0x20};
    for (uint16_t c = 0; c < 6; ++c) {
        core.CounterPreload(c, 0x00010002);
        EXPECT_EQ(CtrlWrites(Take()),
                  (std::vector<CtrlWrite>{{low[c], 0x0002}, {low[c] + 2, 0x0001}}));
    }
}

// A soft index toggles the index polarity and then writes the original word back. For type A this
// is CRA bit 11 (0x0123 becomes 0x0923). For type B it is CRB bit 1, with action bits 13-15
// cleared, so 0xFFFF becomes 0x1FFD and is restored as 0x1FFF.
TEST_F(CounterTest, SoftIndexFlipsTheIndexPolarityAndRestoresIt) {
    SetReg(0x00, 0x0123);
    SetReg(0x02, 0xFFFF);
    Take();
    core.CounterSoftIndex(0);
    EXPECT_EQ(CtrlWrites(Take()), (std::vector<CtrlWrite>{{0x00, 0x0923}, {0x00, 0x0123}}));
    core.CounterSoftIndex(3);
    EXPECT_EQ(CtrlWrites(Take()), (std::vector<CtrlWrite>{{0x02, 0x1FFD}, {0x02, 0x1FFF}}));
}

// Channels 4 and 1 share pair 1, so both resets write CRB 0x06. Bits 0-12 are kept and bits 13-15
// become 0xC000 for B and 0xA000 for A.
TEST_F(CounterTest, CapFlagsResetWritesTheChannelsClearBits) {
    SetReg(0x06, 0xFFFF);
    Take();
    core.CounterCapFlagsReset(4);
    core.CounterCapFlagsReset(1);
    EXPECT_EQ(CtrlWrites(Take()), (std::vector<CtrlWrite>{{0x06, 0xDFFF}, {0x06, 0xBFFF}}));
}

TEST_F(CounterTest, FlagsComeFromTheStatusRegister) {
    // Bits 0-3 of 0x82 are not capture flags, so CounterCapStatus masks them out.
    SetReg(0x82, 0x000F);
    EXPECT_EQ(core.CounterCapStatus(), 0);
    // Overflow flags are bits 10-15 and index flags are bits 4-9. Channels alternate between A and
    // B, so channels 0, 3, 1, 4, 2, 5 take consecutive bits.
    const uint16_t overflow[6] = {0x0400, 0x1000, 0x4000, 0x0800, 0x2000, 0x8000};
    const uint16_t index[6] = {0x0010, 0x0040, 0x0100, 0x0020, 0x0080, 0x0200};
    for (uint16_t c = 0; c < 6; ++c) {
        SCOPED_TRACE(c);
        SetReg(0x82, overflow[c] | 0x000F);
        EXPECT_EQ(core.CounterCapStatus(), overflow[c]);
        EXPECT_EQ(core.CounterOverflowFlagGet(c), 1);
        EXPECT_EQ(core.CounterIndexFlagGet(c), 0);
        // With every other bit set, the flag still reads 0, which shows each getter tests only its
        // own bit.
        SetReg(0x82, static_cast<uint16_t>(~overflow[c]));
        EXPECT_EQ(core.CounterOverflowFlagGet(c), 0);
        SetReg(0x82, index[c]);
        EXPECT_EQ(core.CounterIndexFlagGet(c), 1);
    }
}

// A flag reset writes only CRB, so its single write shows both the pair a channel uses and its
// type.
TEST_F(CounterTest, ChannelObjectsMatchTheirPairs) {
    // Every channel addresses its own pair's registers; 0-2 are type A.
    for (uint16_t c = 0; c < 6; ++c) {
        SCOPED_TRACE(c);
        Take();
        core.CounterCapFlagsReset(c);
        const auto writes = CtrlWrites(Take());
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].first, kCrb[c]);
        EXPECT_EQ(writes[0].second & 0xE000, c < 3 ? 0xA000 : 0xC000);
    }
}

}  // namespace

namespace {

using StartedCounterTest = StartedCoreTest;
using std::chrono::milliseconds;

// A 2 MHz time base counting down from 2,000,000 loses 500,000 counts in 250 ms, leaving
// 1,500,000. After 1 s in total it has counted 2,000,000 and overflows. Only the index flag 0x0010
// is set before then.
TEST_F(StartedCounterTest, TimeBaseCountIsPreloadedLatchedAndOverflows) {
    core.CounterModeSet(0, 0x00AC);    // 2 MHz time base, down, software index
    core.CounterLatchSourceSet(0, 0);  // a read of the low half latches
    core.CounterIntSourceSet(0, 1);    // interrupt on overflow
    core.CounterPreload(0, 2000000);
    core.CounterSoftIndex(0);  // the index loads the preload
    Advance(milliseconds(250));
    EXPECT_EQ(core.CounterReadLatch(0), 1500000u);
    EXPECT_EQ(core.CounterCapStatus(), 0x0010);  // the software index's flag
    EXPECT_EQ(core.CounterIndexFlagGet(0), 1);
    EXPECT_EQ(core.CounterOverflowFlagGet(0), 0);

    Advance(milliseconds(750));
    EXPECT_EQ(core.CounterCapStatus(), 0x0410);
    EXPECT_EQ(core.CounterOverflowFlagGet(0), 1);
    uint16_t status[4] = {};
    core.InterruptStatus(status);
    // Interrupt source 1 enables only the overflow interrupt, so status word 3 shows 0x0400 but
    // not the index flag 0x0010.
    EXPECT_EQ(status[3], 0x0400);  // the index flag's interrupt is not enabled
    EXPECT_EQ(core.InterruptPending(), 1);

    core.CounterCapFlagsReset(0);
    EXPECT_EQ(core.CounterCapStatus(), 0);
    EXPECT_EQ(board.ErrorCount(), 0u) << ModelErrors();
}

// The input runs at 1000 Hz. The count stays 0 for the first second because the channel is not
// enabled. After enabling, one second gives 1000 counts.
TEST_F(StartedCounterTest, TypeBChannelCountsItsInputWhileEnabled) {
    board.SetCounterClockInput(4, 1000.0);
    core.CounterModeSet(4, 0x0080);  // its input, up, counts while enabled, software index
    core.CounterPreload(4, 0);
    core.CounterSoftIndex(4);
    Advance(milliseconds(1000));
    EXPECT_EQ(core.CounterReadLatch(4), 0u);
    // Any non-zero enable value is stored as 1.
    core.CounterEnableSet(4, 3);
    EXPECT_EQ(core.CounterEnableGet(4), 1);
    Advance(milliseconds(1000));
    EXPECT_EQ(core.CounterReadLatch(4), 1000u);
    EXPECT_EQ(core.CounterCapStatus(), 0x0080);  // channel 4's index flag
    EXPECT_EQ(board.ErrorCount(), 0u) << ModelErrors();
}

}  // namespace
