// Digital I/O: inputs from signal sources, edge capture, the interrupt line
// through the bridge, and the registers the group 2 channels lack.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "sim_fixture.h"

using namespace bridge;
using namespace std::chrono_literals;
using vq9sim::DigitalSource;

namespace {

class DioTest : public SimTest {
  protected:
    int interrupts = 0;

    void SetUp() override {
        board.SetInterruptListener([this] { ++interrupts; });
    }
    void Capture(uint16_t groupBase, uint16_t mask, bool enable) {
        CtrlWrite(0x88, enable ? 0x1000 : 0x0000);
        CtrlWrite(groupBase + 0x6, mask);
    }
};

TEST_F(DioTest, CapturedEdgeRaisesTheInterruptUntilItsFlagIsDropped) {
    Capture(0x40, 0x0005, true);
    EXPECT_EQ(CtrlRead(0x4E), 0x0005);
    CtrlWrite(0x44, 0x0004);  // channel 2 captures falling edges
    CtrlWrite(0x42, 0x0001);  // only channel 0 interrupts
    Write(IER, IRQ_BOARD);

    board.SetDioInputWord(0, 0x0004);  // channel 2 rises: not its edge
    EXPECT_EQ(CtrlRead(0x48), 0);
    EXPECT_EQ(CtrlRead(0x40), 0x0004);

    board.SetDioInputWord(0, 0x0001);  // channel 0 rises, channel 2 falls
    EXPECT_EQ(CtrlRead(0x48), 0x0005);
    EXPECT_EQ(board.InterruptStatusWords(), (std::array<uint16_t, 4>{0x0001, 0, 0, 0}));
    EXPECT_EQ(interrupts, 1);
    EXPECT_EQ(Read(PSR) & IRQ_BOARD, IRQ_BOARD);
    EXPECT_EQ(Read(ISR) & IRQ_BOARD, IRQ_BOARD);

    // Disabling capture drops the flag and the line; ISR keeps the latch
    // until it is cleared.
    Capture(0x40, 0x0001, false);
    EXPECT_EQ(CtrlRead(0x48), 0x0004);
    EXPECT_EQ(Read(PSR) & IRQ_BOARD, 0u);
    EXPECT_EQ(Read(ISR) & IRQ_BOARD, IRQ_BOARD);
    Write(ISR, IRQ_BOARD);
    EXPECT_FALSE(board.InterruptAsserted());

    Capture(0x40, 0x0001, true);
    board.SetDioInputWord(0, 0x0000);
    board.SetDioInputWord(0, 0x0001);
    EXPECT_EQ(interrupts, 2);
    EXPECT_TRUE(board.Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(DioTest, EnablingTheInterruptLateRaisesALatchedLine) {
    Capture(0x50, 0x8000, true);
    CtrlWrite(0x52, 0x8000);
    board.SetDioInputWord(1, 0x8000);
    EXPECT_EQ(interrupts, 0) << "IER bit 6 is clear";
    Write(IER, IRQ_BOARD);
    EXPECT_EQ(interrupts, 1);
}

// A driver acknowledges first; an edge while it works raises the interrupt
// again, which reaches the listener after it returns, never inside it.
TEST_F(DioTest, InterruptRaisedWhileTheListenerRunsCallsItAgainAfterIt) {
    int depth = 0;
    int deepest = 0;
    board.SetInterruptListener([&] {
        ++interrupts;
        deepest = std::max(deepest, ++depth);
        Write(ISR, IRQ_BOARD);
        if (interrupts == 1) {
            Capture(0x40, 0x0001, false);  // the flag and the line drop
            Capture(0x40, 0x0001, true);
            board.SetDioInputWord(0, 0x0000);
            board.SetDioInputWord(0, 0x0001);  // a new edge
        }
        --depth;
    });
    Capture(0x40, 0x0001, true);
    CtrlWrite(0x42, 0x0001);
    Write(IER, IRQ_BOARD);
    board.SetDioInputWord(0, 0x0001);
    EXPECT_EQ(interrupts, 2);
    EXPECT_EQ(deepest, 1);
}

// A source left pending after its latch was cleared raises no edge; a driver
// that wants it asks the board to deliver it.
TEST_F(DioTest, RedeliveryServesOnlyAHeldLineWithNothingLatched) {
    Capture(0x40, 0x0001, true);
    CtrlWrite(0x42, 0x0001);
    board.SetDioInputWord(0, 0x0001);
    board.RedeliverInterrupt();
    EXPECT_EQ(interrupts, 0) << "IER bit 6 is clear";
    Write(ISR, IRQ_BOARD);
    Write(IER, IRQ_BOARD);
    EXPECT_EQ(interrupts, 0) << "the line stayed up: no edge";
    board.RedeliverInterrupt();
    EXPECT_EQ(interrupts, 1);

    Capture(0x40, 0x0001, false);
    Capture(0x40, 0x0001, true);
    board.SetDioInputWord(0, 0x0000);
    board.SetDioInputWord(0, 0x0001);
    EXPECT_EQ(interrupts, 2);
    board.RedeliverInterrupt();
    EXPECT_EQ(interrupts, 2) << "a latched edge is already being delivered";
}

TEST_F(DioTest, SquareWaveEdgesAreCapturedWhenTheyHappen) {
    board.SetDioInput(35, DigitalSource::Clock(1000, 0ms));  // rises at k ms, falls at k + 0.5 ms
    Capture(0x60, 0x0008, true);
    CtrlWrite(0x64, 0x0008);  // falling edges
    Advance(400us);
    EXPECT_EQ(CtrlRead(0x60) & 0x0008, 0x0008);
    EXPECT_EQ(CtrlRead(0x68), 0);
    Advance(200us);
    EXPECT_EQ(CtrlRead(0x68), 0x0008);
    EXPECT_EQ(CtrlRead(0x60) & 0x0008, 0);
}

TEST_F(DioTest, GroupTwoCapturesOnChannelsUpTo39Only) {
    Capture(0x60, 0xFFFF, true);
    CtrlWrite(0x64, 0xFFFF);
    CtrlWrite(0x62, 0xFFFF);
    CtrlWrite(0x68, 0xFFFF);
    EXPECT_EQ(CtrlRead(0x6E), 0x00FF);
    EXPECT_EQ(CtrlRead(0x6C), 0x00FF);
    EXPECT_EQ(CtrlRead(0x6A), 0x00FF);
    EXPECT_EQ(board.DioOutputs()[2], 0xFFFF) << "all 16 outputs exist";
    board.SetDioInputWord(2, 0xFF00);
    EXPECT_EQ(CtrlRead(0x68), 0) << "channels 40-47 capture nothing (falling edges selected)";
    EXPECT_EQ(board.DioInputs()[2], 0xFF00);
}

TEST_F(DioTest, AccessesTheBoardDoesNotHaveAreRecorded) {
    CtrlWrite(0x30, 1);
    CtrlRead(0x42);
    CtrlWrite(0x4A, 1);
    CtrlRead(0x90);
    EXPECT_TRUE(HasError("write to controller address 0x30"));
    EXPECT_TRUE(HasError("read of write-only controller register 0x42"));
    EXPECT_TRUE(HasError("write to read-only controller register 0x4A"));
    EXPECT_TRUE(HasError("read of write-only controller register 0x90"));
}

}  // namespace
