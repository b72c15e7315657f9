// The miscellaneous control word: the watchdog against time, the write
// enable of register 0x88, battery state and the mode bits read back through
// the counters' CRB registers.
#include <gtest/gtest.h>

#include <chrono>

#include "misc_control.h"
#include "sim_fixture.h"

using namespace std::chrono_literals;
using vq9sim::MiscControl;

namespace {

class MiscTest : public SimTest {
  protected:
    // Full writes of the control word at 0x90 need bit 15 of register 0x88 set around them; bit 14
    // of 0x88 reads back as the time-out flag.
    void Control(uint16_t word) {
        CtrlWrite(0x88, 0x8000);
        CtrlWrite(0x90, word);
        CtrlWrite(0x88, 0x0000);
    }
    bool TimedOut() { return CtrlRead(0x88) & 0x4000; }
};

TEST_F(MiscTest, WatchdogTimesOutAfterItsPeriodUnlessRestarted) {
    // Bit 2 enables the watchdog and the low two bits pick the period, and both read back at 0x82.
    // The restart at period - 1ms starts the period over, so almost two periods pass without a
    // time-out, and one more millisecond, exactly one period after the restart, trips it.
    for (int code = 0; code < 4; ++code) {
        SCOPED_TRACE(code);
        const auto period = MiscControl::Period(code);
        Control(0x0004 | code);
        EXPECT_EQ(CtrlRead(0x82) & 0x0007, 0x0004 | code);
        Advance(period - 1ms);
        CtrlWrite(0x90, 0x8000);  // restart, without the write enable
        Advance(period - 1ms);
        EXPECT_FALSE(TimedOut());
        Advance(1ms);
        EXPECT_TRUE(TimedOut());
        EXPECT_TRUE(board.Watchdog().timedOut);
        CtrlWrite(0x90, 0x8000);
        EXPECT_TRUE(TimedOut()) << "a restart does not clear the time-out";
        Control(0x0000);
        EXPECT_FALSE(TimedOut()) << "a full write does";
    }
    EXPECT_EQ(MiscControl::Period(0), 100ms);
    EXPECT_TRUE(board.Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(MiscTest, DisabledWatchdogNeverTimesOut) {
    // Code 3 without bit 2 leaves the watchdog off, so after 120 s nothing has timed out and the
    // board has nothing due at all.
    Control(0x0003);
    Advance(120s);
    EXPECT_FALSE(TimedOut());
    EXPECT_EQ(board.NextDueTime(), vq9sim::kNever);
}

TEST_F(MiscTest, FullWritesNeedRegister88Bit15) {
    // Without the write enable, the word is refused with a recorded error and the backup stays
    // off.
    CtrlWrite(0x90, 0x4008);
    EXPECT_FALSE(board.Battery().backup);
    EXPECT_TRUE(HasError("while register 0x88 bit 15 is clear"))
        << ::testing::PrintToString(Errors());

    Control(0x4008);
    EXPECT_TRUE(board.Battery().backup);
    EXPECT_TRUE(board.Battery().charging);
    EXPECT_EQ(CtrlRead(0x82) & 0x000F, 0x0008) << "charging does not read back";

    board.ClearErrors();
    // With the enable set, 0x8004 mixes the restart bit with other bits and is refused, so the
    // backup set above is not cleared.
    CtrlWrite(0x88, 0x8000);
    CtrlWrite(0x90, 0x8004);
    EXPECT_TRUE(HasError("the restart bit goes alone"));
    EXPECT_TRUE(board.Battery().backup) << "the word is not taken";
}

// Mode n is bit n + 4 of the control word. Modes pair up on CRB registers 0x02, 0x06 and 0x0A, the
// even mode reading in bit 14 and the odd one in bit 13. Each Control writes one mode bit alone,
// so only one register shows a bit, and the 0xE000 mask also checks that bit 15 stays clear.
TEST_F(MiscTest, ModeBitsReadBackInCrbBits13And14) {
    struct Case {
        int mode;
        uint16_t crb;
        uint16_t bit;
    };
    for (const Case& c : {Case{0, 0x02, 0x4000}, Case{1, 0x02, 0x2000}, Case{2, 0x06, 0x4000},
                          Case{3, 0x06, 0x2000}, Case{4, 0x0A, 0x4000}, Case{5, 0x0A, 0x2000}}) {
        SCOPED_TRACE(c.mode);
        Control(static_cast<uint16_t>(1u << (c.mode + 4)));
        for (uint16_t crb : {0x02, 0x06, 0x0A}) {
            EXPECT_EQ(CtrlRead(crb) & 0xE000, crb == c.crb ? c.bit : 0) << crb;
        }
    }
}

// Through the library, mode 3 reads back as 0x0080, which is bit 7, and period 1 times out exactly
// 1000 ms after the restart.
TEST_F(StartedBoardTest, LibraryControlWordReachesTheBoard) {
    core.BackupEnableSet(1);
    core.ChargeEnableSet(1);
    core.DIOModeSet(3, 1);
    EXPECT_TRUE(board.Battery().backup);
    EXPECT_TRUE(board.Battery().charging);
    EXPECT_EQ(core.DIOModeGet(3), 0x0080);
    EXPECT_EQ(core.BackupEnableGet(), 0x0008);

    core.WatchdogPeriodSet(1);
    core.WatchdogEnableSet(1);
    EXPECT_EQ(core.WatchdogPeriodGet(), 1);
    Advance(999ms);
    core.WatchdogReset();
    Advance(999ms);
    EXPECT_EQ(core.WatchdogTimeout(), 0);
    Advance(1ms);
    EXPECT_EQ(core.WatchdogTimeout(), 0x4000);
    EXPECT_EQ(board.ErrorCount(), 0u) << ::testing::PrintToString(Errors());
}

}  // namespace
