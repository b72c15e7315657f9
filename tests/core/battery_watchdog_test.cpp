// Battery backup, charging and the watchdog through the miscellaneous control word.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core_calls.h"
#include "core_fixture.h"

namespace {

using BatteryWatchdogTest = CoreTest;

// The whole write of a control word w: register 0x90 framed by 0x88.
std::vector<CtrlWrite> Framed(uint16_t w) {
    // Writing 0x8000 to 0x88 before the write and 0 after brackets the single write to 0x90.
    return {{0x88, 0x8000}, {0x90, w}, {0x88, 0x0000}};
}

TEST_F(BatteryWatchdogTest, ControlWordIsRebuiltAndWrittenFramed) {
    struct Case {
        std::string name;
        uint16_t status, crb0, crb1, crb2;
        std::function<void(ClsBoardCore&)> op;
        std::vector<CtrlWrite> expected;
    };
    // These cases show the bits: 0x0008 is backup, 0x0004 is watchdog enable, the low two bits are
    // the period, and 0x4000 is charge. CRB mode bits fill the rest; for example, CRB0 bit 13
    // gives 0x0020, so the charge case gives 0x4000 + 0x0020 + 0x0008 = 0x4028. In the watchdog-on
    // case, status period 3 is replaced by the stored period 0, giving 0x0008 + 0x0004 + 0x0040
    // from CRB1.
    const std::vector<Case> cases = {
        {"backup on keeps the watchdog bits", 0x0005, 0, 0, 0,
         [](ClsBoardCore& c) { c.BackupEnableSet(1); }, Framed(0x000D)},
        {"backup off", 0x000F, 0, 0, 0, [](ClsBoardCore& c) { c.BackupEnableSet(0); },
         Framed(0x0007)},
        // Only bits 13 and 14 of each CRB are mode bits; the counter flags of
        // the status register are not part of the word.
        {"mode bits from CRB", 0xFFF8, 0x4000, 0x2000, 0x6000,
         [](ClsBoardCore& c) { c.BackupEnableSet(0x100); }, Framed(0x0398)},
        {"CRB bits beside 13 and 14 ignored", 0x0000, 0x9FFF, 0x9FFF, 0x9FFF,
         [](ClsBoardCore& c) { c.BackupEnableSet(0); }, Framed(0x0000)},
        {"charge on", 0x0008, 0x2000, 0, 0, [](ClsBoardCore& c) { c.ChargeEnableSet(7); },
         Framed(0x4028)},
        {"watchdog off keeps the period bits", 0x0006, 0, 0, 0,
         [](ClsBoardCore& c) { c.WatchdogEnableSet(0); }, Framed(0x0002)},
        {"watchdog on writes the word twice with the stored period",
         0x000B,
         0,
         0x4000,
         0,
         [](ClsBoardCore& c) { c.WatchdogEnableSet(1); },
         {{0x88, 0x8000}, {0x90, 0x004C}, {0x90, 0x004C}, {0x88, 0x0000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These set what the model returns on a read, and the rebuild takes its bits from these
        // reads.
        SetReg(0x82, c.status);
        SetReg(0x02, c.crb0);
        SetReg(0x06, c.crb1);
        SetReg(0x0A, c.crb2);
        // Charge is kept by the core, not read back, so it is reset here to keep one case's charge
        // bit out of the next case's word. Take then drops that write.
        core.ChargeEnableSet(0);
        Take();
        c.op(core);
        const auto events = Take();
        EXPECT_EQ(CtrlWrites(events), c.expected);
        // The rebuild reads the three CRBs from pair 2 down, then the status.
        EXPECT_EQ(CtrlReads(events), (std::vector<uint16_t>{0x0A, 0x06, 0x02, 0x82}));
        EXPECT_EQ(core.RegsDepth(), 0);
    }
}

TEST_F(BatteryWatchdogTest, SetOperationsHoldTheLockFromRebuildToWrite) {
    // A set operation releases its outermost hold only at its end.
    LockSpy spy(board);
    // DIOModeSet is held to the same rule as the four control-word setters.
    const std::vector<std::function<void()>> ops = {
        [&] { spy.BackupEnableSet(1); }, [&] { spy.ChargeEnableSet(1); },
        [&] { spy.WatchdogEnableSet(1); }, [&] { spy.WatchdogEnableSet(0); },
        [&] { spy.DIOModeSet(3, 1); }};
    for (const auto& op : ops) {
        // Reset for each operation so each is counted on its own.
        spy.outerReleases = 0;
        op();
        // Exactly one outer release means the rebuild's reads and the framed write happened under
        // a single hold.
        EXPECT_EQ(spy.outerReleases, 1);
    }
    EXPECT_EQ(spy.unlocked, 0);
}

TEST_F(BatteryWatchdogTest, PeriodOfADisabledWatchdogWaitsForTheNextEnable) {
    // Status 0 reports the watchdog disabled.
    SetReg(0x82, 0x0000);
    Take();
    core.WatchdogPeriodSet(2);
    // A disabled watchdog gets no write; the period is only stored.
    EXPECT_TRUE(CtrlWrites(Take()).empty());
    EXPECT_EQ(core.WatchdogPeriodGet(), 2);
    core.WatchdogEnableSet(1);
    // On enable, stored period 2 plus enable bit 0x0004 gives 0x0006, written twice as in the
    // enable case above.
    EXPECT_EQ(WritesTo(Take(), 0x90), (std::vector<uint16_t>{0x0006, 0x0006}));
}

TEST_F(BatteryWatchdogTest, PeriodOfAnEnabledWatchdogIsWrittenAndReadFromTheBoard) {
    SetReg(0x82, 0x0005);  // enabled, period 1
    EXPECT_EQ(core.WatchdogPeriodGet(), 1);
    Take();
    core.WatchdogPeriodSet(3);
    // The watchdog is enabled, so the new period goes out at once: 0x0004 plus period 3 is 0x0007,
    // framed and written once.
    EXPECT_EQ(CtrlWrites(Take()), Framed(0x0007));
    EXPECT_EQ(core.WatchdogPeriodGet(), 1);  // what the board reports, not what was stored
}

TEST_F(BatteryWatchdogTest, PeriodAboveThreeIsRejectedAndKeepsTheStoredPeriod) {
    core.WatchdogPeriodSet(2);
    // Valid periods are 0 to 3.
    ExpectRejected({ACTION(WatchdogPeriodSet(4)), ACTION(WatchdogPeriodSet(0xFFFF))});
    EXPECT_EQ(core.WatchdogPeriodStored(), 2);
}

TEST_F(BatteryWatchdogTest, WatchdogResetWritesOnlyTheRestartWord) {
    core.WatchdogReset();
    // The restart word goes to 0x90 alone, without the 0x88 framing that rebuilt words get.
    EXPECT_EQ(CtrlWrites(Take()), (std::vector<CtrlWrite>{{0x90, 0x8000}}));
}

TEST_F(BatteryWatchdogTest, QueriesReturnTheirBitInPlace) {
    SetReg(0x82, 0xFFFF);
    SetReg(0x88, 0xFFFF);
    // Each getter masks its own bit and returns it unshifted, so all-ones reads give 0x0008,
    // 0x0004 and 0x4000.
    EXPECT_EQ(core.BackupEnableGet(), 0x0008);
    EXPECT_EQ(core.WatchdogEnableGet(), 0x0004);
    EXPECT_EQ(core.WatchdogTimeout(), 0x4000);
    // 0xFFF3 clears 0x0008 and 0x0004, and 0xBFFF clears 0x4000. Each getter reads 0 while every
    // other bit stays set, so each one looks only at its own bit.
    SetReg(0x82, 0xFFF3);
    SetReg(0x88, 0xBFFF);
    EXPECT_EQ(core.BackupEnableGet(), 0);
    EXPECT_EQ(core.WatchdogEnableGet(), 0);
    EXPECT_EQ(core.WatchdogTimeout(), 0);
}

TEST_F(BatteryWatchdogTest, ChargeStateIsKeptByTheLibrary) {
    core.ChargeEnableSet(1);
    // The bit is returned in place as 0x4000, not as 1.
    EXPECT_EQ(core.ChargeEnableGet(), 0x4000);
    Take();
    // The rebuilt word carries the charge bit even though the reads below touch only the three
    // CRBs and the status register.
    EXPECT_EQ(core.MiscControlGet() & 0x4000, 0x4000);
    EXPECT_EQ(CtrlReads(Take()), (std::vector<uint16_t>{0x0A, 0x06, 0x02, 0x82}));
    core.ChargeEnableSet(0);
    EXPECT_EQ(core.ChargeEnableGet(), 0);
}

}  // namespace
