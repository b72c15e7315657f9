// Counter channels against time: the frequency-counter setup of the demo,
// and the clock modes, cascade, index and latch sources the board defines.
#include <gtest/gtest.h>

#include <chrono>

#include "controller_regs.h"
#include "sim_fixture.h"

using namespace std::chrono_literals;

namespace {

class CounterTest : public SimTest {
  protected:
    void Preload(int chan, uint32_t v) {
        CtrlWrite(ctrl::COUNTER_DATA[chan], v & 0xFFFF);
        CtrlWrite(ctrl::COUNTER_DATA[chan] + 2, v >> 16);
    }
    uint32_t Latch(int chan) {
        const uint16_t lo = CtrlRead(ctrl::COUNTER_DATA[chan]);
        return (uint32_t{CtrlRead(ctrl::COUNTER_DATA[chan] + 2)} << 16) | lo;
    }
    uint32_t Count(int chan) { return board.CounterStates()[chan].count; }
};

// The demo's gate: channel 0 on the 2 MHz time base, 2000 counts per
// millisecond; channel 3 counts its clock input and is latched and reloaded
// at each overflow of channel 0.
class FrequencyCounterTest : public StartedBoardTest {
  protected:
    int interrupts = 0;
    uint32_t latchedAtInterrupt = 0;

    void SetupFrequencyCounter() {
        core.CounterModeSet(0, 0x00AC);
        core.CounterModeSet(3, 0x0484);
        core.CounterPreload(3, 0);
        core.CounterLatchSourceSet(3, 3);
        core.CounterPreload(0, 100000);
        core.CounterSoftIndex(0);
        core.CounterPreload(0, 1000 * 2000);
        core.CounterLoadTrigSet(0, 1);
        core.CounterCapFlagsReset(0);
        for (int round = 0; !(core.CounterCapStatus() & 0x0400); ++round) {
            ASSERT_LT(round, 100) << "channel 0 never overflowed";
            Advance(50ms);
        }
        core.CounterCapFlagsReset(0);
    }
};

TEST_F(FrequencyCounterTest, OneSecondGateLatchesTheInputFrequency) {
    board.SetCounterClockInput(3, 5e6);
    board.SetInterruptListener([this] {
        // What the driver does: acknowledge at the bridge, then the
        // application's interrupt function runs.
        Write(bridge::ISR, bridge::IRQ_BOARD);
        ++interrupts;
        latchedAtInterrupt = board.CounterStates()[3].latch;
        core.CounterCapFlagsReset(0);
        core.InterruptEnable(1);
    });
    SetupFrequencyCounter();
    core.CounterIntSourceSet(0, 1);
    core.InterruptEnable(1);

    Advance(1s);
    EXPECT_EQ(core.CounterReadLatch(3), 5000000u);
    EXPECT_EQ(interrupts, 1);
    EXPECT_EQ(latchedAtInterrupt, 5000000u);

    board.SetCounterClockInput(3, 1234567);
    Advance(1s);  // the gate that spans the change
    Advance(1s);
    EXPECT_EQ(core.CounterReadLatch(3), 1234567u);
    EXPECT_EQ(interrupts, 3);
    EXPECT_EQ(board.ErrorCount(), 0u) << ::testing::PrintToString(Errors());
}

TEST_F(FrequencyCounterTest, OverflowShowsInTheCounterStatusWordOnlyWhenEnabled) {
    board.SetCounterClockInput(3, 1000);
    SetupFrequencyCounter();
    Advance(1s);
    EXPECT_EQ(core.CounterCapStatus() & 0x0400, 0x0400);
    EXPECT_EQ(board.InterruptStatusWords()[3], 0) << "interrupt source 0";
    core.CounterIntSourceSet(0, 1);  // clears the flags, enables the overflow
    Advance(1s);
    EXPECT_EQ(board.InterruptStatusWords()[3], 0x0400);
    EXPECT_TRUE(board.ControllerLine());
}

TEST_F(CounterTest, TimeBaseCountsUpAndALowReadLatches) {
    CtrlWrite(ctrl::CRA[0], 0x0002);  // time base, up
    Advance(1ms);
    EXPECT_EQ(Latch(0), 2000u);
    Advance(1500us);
    EXPECT_EQ(Count(0), 5000u);
    EXPECT_EQ(board.CounterStates()[0].latch, 2000u) << "latched only by the low read";
}

TEST_F(CounterTest, ClockModeZeroCountsOnlyWhileEnabled) {
    board.SetCounterClockInput(1, 1000);
    CtrlWrite(ctrl::CRA[1], 0x0000);  // clock input, up, mode 0
    Advance(5ms);
    EXPECT_EQ(Count(1), 0u);
    CtrlWrite(ctrl::CRB[1], 0x1000);  // channel 1 count enable
    Advance(5ms);
    EXPECT_EQ(Count(1), 5u);
    CtrlWrite(ctrl::CRB[1], 0x0000);
    Advance(5ms);
    EXPECT_EQ(Count(1), 5u);
}

TEST_F(CounterTest, OneShotStopsAtItsOverflowUntilLoadedAgain) {
    board.SetCounterClockInput(3, 1000);
    CtrlWrite(ctrl::CRA[0], 0x8000);  // channel 3: software index
    const uint16_t crb = 0x000D;      // down, enabled, clock mode 1, load at index
    CtrlWrite(ctrl::CRB[0], crb);
    Preload(3, 5);
    CtrlWrite(ctrl::CRB[0], crb ^ 0x0002);  // software index: polarity out and back
    CtrlWrite(ctrl::CRB[0], crb);
    EXPECT_EQ(Count(3), 5u);
    Advance(10ms);
    EXPECT_EQ(Count(3), 0u);
    EXPECT_EQ(CtrlRead(0x82) & 0x0820, 0x0820) << "overflow and index flags of channel 3";

    CtrlWrite(ctrl::CRB[0], crb ^ 0x0002);
    CtrlWrite(ctrl::CRB[0], crb);
    Advance(2ms);
    EXPECT_EQ(Count(3), 3u);
}

TEST_F(CounterTest, CascadeCountsThePartnersOverflows) {
    CtrlWrite(ctrl::CRA[0], 0x060B);  // channel 0: time base, down, software index, load at both
    Preload(0, 2);
    CtrlWrite(ctrl::CRA[0], 0x0E0B);  // index: load 2
    CtrlWrite(ctrl::CRA[0], 0x060B);
    CtrlWrite(ctrl::CRB[0], 0x0018);  // channel 3: cascade, up
    Advance(1ms);                     // 2000 edges: 1000 overflows of channel 0
    EXPECT_EQ(Count(3), 1000u);
    EXPECT_EQ(Count(0), 2u);
}

TEST_F(CounterTest, IndexInputLatchesWithLatchSourceOne) {
    CtrlWrite(ctrl::CRA[2], 0x0202);  // channel 2: time base, up, index input, load at overflow
    CtrlWrite(ctrl::CRB[2], 0x0100);  // latch source 1
    Advance(1ms);
    board.SetCounterIndexInput(2, true);
    EXPECT_EQ(CtrlRead(0x82) & 0x0100, 0x0100) << "index flag of channel 2";
    Advance(1ms);
    EXPECT_EQ(board.CounterStates()[2].latch, 2000u);
    EXPECT_EQ(Count(2), 4000u);
    CtrlWrite(ctrl::CRB[2], 0xA100);  // clear channel 2's flags
    EXPECT_EQ(CtrlRead(0x82) & 0x0100, 0);
}

}  // namespace
