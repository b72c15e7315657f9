// The same scenarios through each transport that carries the library's
// requests to simulated boards: the boards of a configuration file, the
// driver's notifications and FIFO capture on the real-time clock, and both
// together. Each transport's executable instantiates them for itself
// (daemon/, inprocess/).
#include "board_transport_test.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bridge_regs.h"
#include "controller_regs.h"
#include "eventually.h"
#include "fifo_beside_interrupt.h"

TEST_P(BoardScenario, BoardsOfTheConfigurationFileAnswer) {
    Serve(GetParam(), R"({"boards": [{"din": [0, 4660, 0]}, {"ain": {"3": 1.25}}]})");
    VQ9_OpenBoard(0, 0, nullptr, 0);
    VQ9_OpenBoard(1, 0, nullptr, 0);
    VQ9_OpenBoard(2, 0, nullptr, 0);  // the file describes two boards
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    ASSERT_EQ(VQ9_GetErrors(1), 0u);
    EXPECT_EQ(VQ9_GetErrors(2), uint32_t{ErrIllegalParam});

    EXPECT_EQ(VQ9_DIOReadBank(0, 1), 0x1234);
    static const uint8_t list[] = {0x83};
    uint16_t ain[1] = {0};
    VQ9_ResetADC(1, list);
    VQ9_ReadADC(1, ain);
    EXPECT_EQ(ain[0], 4096);                // 1.25 V
    EXPECT_EQ(VQ9_I2CRead(1, 0x40), 0x80);  // the trim values of a new EEPROM
    EXPECT_EQ(VQ9_GetAddress(1), 0xF7010000u);

    // The board itself holds what the library wrote and what it reads.
    const std::unique_ptr<BoardUnderTest> board = Boards().Board(0);
    ASSERT_TRUE(board);
    VQ9_RegWrite(0, bridge::RPS_PAGE1, 0x9ABC);
    EXPECT_EQ(board->Register(bridge::RPS_PAGE1), 0x9ABCu);
    VQ9_InterruptEnable(0, 1);
    EXPECT_EQ(board->Register(bridge::IER) & bridge::IRQ_BOARD, bridge::IRQ_BOARD);
    VQ9_InterruptEnable(0, 0);
    EXPECT_EQ(board->Register(bridge::IER) & bridge::IRQ_BOARD, 0u);
    EXPECT_EQ(board->ControllerRegister(ctrl::DIO_BASE[1] + ctrl::DIO_INPUT), 0x1234);

    // State stays with the boards from one open to the next.
    VQ9_I2CWrite(0, 0x10, 0xA5);
    VQ9_CloseBoard(0);
    VQ9_OpenBoard(0, 0, nullptr, 0);
    EXPECT_EQ(VQ9_I2CRead(0, 0x10), 0xA5);
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
}

namespace {

std::atomic<int> g_interrupts{0};

void CountInterrupt() {
    VQ9_CounterCapFlagsReset(0, 0);
    VQ9_InterruptEnable(0, 1);
    ++g_interrupts;
}

}  // namespace

TEST_P(BoardScenario, InterruptFunctionRunsOnTheRealTimeClockAndCloseEndsIt) {
    Serve(GetParam());
    g_interrupts = 0;
    VQ9_OpenBoard(0, 0, CountInterrupt, 0);
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    fifo_beside_interrupt::Overflowing(0, 2000);
    VQ9_CounterCapFlagsReset(0, 0);
    VQ9_CounterIntSourceSet(0, 0, 1);
    VQ9_InterruptEnable(0, 1);
    EXPECT_TRUE(Eventually([] { return g_interrupts >= 5; })) << g_interrupts << " interrupts";
    VQ9_CloseBoard(0);  // releases the notification thread's wait in the driver
    const int atClose = g_interrupts;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_interrupts, atClose);
}

TEST_P(BoardScenario, FifoEntriesAreCapturedAndFetched) {
    Serve(GetParam());
    VQ9_OpenBoard(0, 0, nullptr, 0);
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    fifo_beside_interrupt::Overflowing(0, 2000);
    VQ9_CounterCapFlagsReset(0, 0);
    const uint32_t words[] = {0x82};
    int32_t buffers = 4;
    OpenIrqFifoBuffers(0, 46, words, 1, &buffers);
    ASSERT_EQ(buffers, 4);
    VQ9_InterruptEnable(0, 1);
    // A fetch moves the entries out: they are gathered until there are two.
    // Their numbers count the counter's overflows since capture began, so on
    // a loaded machine the first may be past 1 (an overflow before the
    // interrupt was enabled) and one may be skipped (a gap), but never in
    // the wrong order.
    std::vector<uint32_t> sequences;
    Eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        uint8_t entries[16 * 12];
        const uint32_t bytes = FetchIrqFifoBuffers(0, 46, entries, sizeof entries);
        EXPECT_EQ(bytes % 12, 0u);
        for (uint32_t at = 0; at + 12 <= bytes; at += 12) {
            uint32_t sequence;
            std::memcpy(&sequence, entries + at, 4);
            sequences.push_back(sequence);
        }
        return sequences.size() >= 2;
    });
    ASSERT_GE(sequences.size(), 2u);
    EXPECT_GE(sequences[0], 1u);
    for (size_t i = 1; i < sequences.size(); ++i) {
        EXPECT_GT(sequences[i], sequences[i - 1]) << "entry " << i;
    }
}

// Every overflow of the captured counter is an entry or a gap, whatever
// the interrupt function's work. One test per case, so that a parallel
// test run overlaps them.
TEST_P(FifoBesideInterrupt, EveryOverflowIsAnEntryOrAGapAndBothGoOn) {
    Serve(std::get<0>(GetParam()));
    fifo_beside_interrupt::Run(std::chrono::milliseconds(std::get<1>(GetParam())));
}
