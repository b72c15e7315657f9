// Every export reaches its board operation, with only the declared low bits
// of each argument taken, and without a board returns its result without
// a board.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge_regs.h"
#include "controller_regs.h"
#include "open_board_fixture.h"
#include "vq9drv.h"
#include "wide_call.h"

namespace {

// Upper halves that a narrower argument must drop.
constexpr uint32_t k16 = 0xABCD0000;
// k16 | 0x9ABC passes 0xABCD9ABC, of which only 0x9ABC may reach the board; k8 | 0x5A likewise
// passes 0xABCDEF5A for the byte 0x5A.
constexpr uint32_t k8 = 0xABCDEF00;

using Exports = OpenBoardTest;

TEST_F(Exports, BoardStatusAndRegisterAccess) {
    // An open handle reports the address of the board the simulator serves by default.
    EXPECT_EQ(VQ9_GetAddress(h), vq9sim::DefaultServedBoard(nullptr, 0).address);

    board.WriteReg(bridge::PCI_BT_A, 0x12345678);
    // Both the offset and the result are 16 bits: the register holds 0x12345678 and the read
    // yields 0x5678.
    EXPECT_EQ(CallWide(VQ9_RegRead, h, k16 | bridge::PCI_BT_A), 0x5678);
    CallWide(VQ9_RegWrite, h, k16 | bridge::RPS_PAGE1, k16 | 0x9ABC);
    EXPECT_EQ(board.PeekReg(bridge::RPS_PAGE1), 0x9ABCu);

    // Static because the callback lambda captures nothing, which lets it convert to a plain
    // function pointer.
    static uint32_t reported;
    reported = 0;
    VQ9_SetErrCallback(h, [](uint32_t flags) { reported = flags; });
    // A bad parameter sets 0x00010000 in the error word and passes that same word to the callback.
    CallWide(VQ9_WriteDAC, h, k16 | 4, 0);  // channel 4 does not exist
    EXPECT_EQ(reported, 0x00010000u);
    EXPECT_EQ(VQ9_GetErrors(h), 0x00010000u);
    // Reading the error word clears it.
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
}

TEST_F(Exports, InterruptEnableAndStatus) {
    // A low half of 1 sets the IRQ_BOARD bit in IER; a low half of 0 clears it.
    CallWide(VQ9_InterruptEnable, h, k16 | 1);
    EXPECT_EQ(board.PeekReg(bridge::IER) & bridge::IRQ_BOARD, bridge::IRQ_BOARD);
    CallWide(VQ9_InterruptEnable, h, k16);
    EXPECT_EQ(board.PeekReg(bridge::IER) & bridge::IRQ_BOARD, 0u);

    uint16_t status[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    // With nothing pending, the four status words are overwritten with zeros rather than left at
    // 0xFFFF.
    VQ9_InterruptStatus(h, status);  // no notification yet
    EXPECT_EQ(status[0] | status[1] | status[2] | status[3], 0);
}

TEST_F(Exports, EepromAndAnalogOutput) {
    CallWide(VQ9_I2CWrite, h, k8 | 0x20, k8 | 0x5A);
    EXPECT_EQ(board.EepromBytes()[0x20], 0x5A);
    EXPECT_EQ(CallWide(VQ9_I2CRead, h, k8 | 0x20), 0x5A);

    // 0xF060 read as a signed 16-bit value is 61536 - 65536 = -4000.
    CallWide(VQ9_WriteDAC, h, k16 | 1, k16 | 0xF060);  // -4000
    EXPECT_EQ(board.DacOutputs()[1], -4000);
    CallWide(VQ9_WriteTrimDAC, h, k8 | 3, k8 | 0x55);
    EXPECT_EQ(board.TrimValues()[3], 0x55);
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
}

TEST_F(Exports, AnalogInputInOneCallAndInTwoHalves) {
    board.SetAnalogInput(3, vq9sim::AnalogSource::Constant(1.25));
    board.SetAnalogInput(5, vq9sim::AnalogSource::Constant(-2.5));
    // Channel numbers sit in the low bits and the high bit is set only on the last entry; results
    // come back in list order, channel 3 and then channel 5.
    const uint8_t pollList[] = {3, 5 | 0x80};
    VQ9_ResetADC(h, pollList);

    uint16_t results[2] = {};
    VQ9_ReadADC(h, results);
    EXPECT_EQ(static_cast<int16_t>(results[0]), vq9sim::Adc::Code(1.25));
    EXPECT_EQ(static_cast<int16_t>(results[1]), vq9sim::Adc::Code(-2.5));

    uint16_t again[2] = {};
    // Starting a conversion and waiting for it in two calls gives the same codes as the single
    // ReadADC.
    VQ9_StartADC(h);
    VQ9_WaitDoneADC(h, again);
    EXPECT_EQ(again[0], results[0]);
    EXPECT_EQ(again[1], results[1]);
}

TEST_F(Exports, BatteryChargingAndWatchdog) {
    CallWide(VQ9_BackupEnableSet, h, k16 | 1);
    CallWide(VQ9_ChargeEnableSet, h, k16 | 1);
    EXPECT_TRUE(board.Battery().backup);
    EXPECT_TRUE(board.Battery().charging);
    // The getters return status bits, 0x0008 for backup and 0x4000 for charging, not the 1 that
    // was set.
    EXPECT_EQ(VQ9_BackupEnableGet(h), 0x0008);
    EXPECT_EQ(VQ9_ChargeEnableGet(h), 0x4000);
    CallWide(VQ9_ChargeEnableSet, h, k16);
    EXPECT_FALSE(board.Battery().charging);

    CallWide(VQ9_WatchdogPeriodSet, h, k16 | 0);  // 100 ms
    CallWide(VQ9_WatchdogEnableSet, h, k16 | 1);
    EXPECT_EQ(VQ9_WatchdogPeriodGet(h), 0);
    EXPECT_EQ(VQ9_WatchdogEnableGet(h), 0x0004);
    EXPECT_TRUE(board.Watchdog().enabled);
    vq9sim::ManualClock& clock = *board.GetManualClock();
    // Period 0 is 100 ms: 80 ms, a reset, then 80 ms more is only 80 ms since the reset, so no
    // time-out; a further 80 ms makes 160 ms and the getter reports 0x4000.
    clock.Advance(std::chrono::milliseconds(80));
    VQ9_WatchdogReset(h);
    clock.Advance(std::chrono::milliseconds(80));
    EXPECT_EQ(VQ9_WatchdogTimeout(h), 0);
    clock.Advance(std::chrono::milliseconds(80));
    EXPECT_EQ(VQ9_WatchdogTimeout(h), 0x4000);

    // A period set while the watchdog is enabled reaches the board.
    CallWide(VQ9_WatchdogPeriodSet, h, k16 | 2);
    EXPECT_EQ(board.Watchdog().period, 2);
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
}

// A disabled watchdog's period lives in the library; reading it while
// another thread sets it is no data race (the thread-checking build would
// report one).
TEST_F(Exports, WatchdogPeriodIsReadWhileAnotherThreadSetsIt) {
    std::thread setter([this] {
        // Periods cycle from 0 to 3; the last iteration, i = 499, sets 499 % 4 = 3, which the
        // final read checks.
        for (int i = 0; i < 500; ++i) VQ9_WatchdogPeriodSet(h, static_cast<uint16_t>(i % 4));
    });
    int outOfRange = 0;
    // Counts reads outside the range 0 to 3 that the setter ever writes.
    for (int i = 0; i < 500; ++i) outOfRange += VQ9_WatchdogPeriodGet(h) > 3;
    setter.join();
    EXPECT_EQ(outOfRange, 0);
    EXPECT_EQ(VQ9_WatchdogPeriodGet(h), 3);
}

TEST_F(Exports, DigitalGroups) {
    board.SetDioInputWord(1, 0xBEEF);
    EXPECT_EQ(CallWide(VQ9_DIOReadBank, h, k16 | 1), 0xBEEF);
    CallWide(VQ9_DIOWriteBankSet, h, k16 | 1, k16 | 0x1234);
    EXPECT_EQ(board.DioOutputs()[1], 0x1234);
    EXPECT_EQ(CallWide(VQ9_DIOWriteBankGet, h, k16 | 1), 0x1234);

    CallWide(VQ9_DIOEdgeSet, h, k16, k16 | 0xF0F0);
    EXPECT_EQ(CallWide(VQ9_DIOEdgeGet, h, k16), 0xF0F0);
    CallWide(VQ9_DIOIntEnableSet, h, k16, k16 | 0x0003);
    EXPECT_EQ(CallWide(VQ9_DIOIntEnableGet, h, k16), 0x0003);
    // Mode 1 on group 2 reads back as 0x0040, not as the 1 passed in.
    CallWide(VQ9_DIOModeSet, h, k16 | 2, k16 | 1);
    EXPECT_EQ(CallWide(VQ9_DIOModeGet, h, k16 | 2), 0x0040);

    // Capture a rising edge on channel 0, then clear it.
    CallWide(VQ9_DIOEdgeSet, h, k16, k16);
    CallWide(VQ9_DIOCapEnableSet, h, k16, k16 | 0x0001, k16 | 1);
    EXPECT_EQ(CallWide(VQ9_DIOCapEnableGet, h, k16), 0x0001);
    // Channel 0's input goes from 0 to 1, which is the edge the capture is waiting for.
    board.SetDioInputWord(0, 0x0001);
    EXPECT_EQ(CallWide(VQ9_DIOCapStatus, h, k16), 0x0001);
    CallWide(VQ9_DIOCapReset, h, k16, k16 | 0x0001);
    EXPECT_EQ(CallWide(VQ9_DIOCapStatus, h, k16), 0);
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
}

TEST_F(Exports, SingleOutputChannelsChangeOnlyTheirBit) {
    // Channels go 16 to a group: 35 is group 2 bit 3, so 0x00F0 becomes 0x00F8; 36 is bit 4, so
    // clearing it gives 0x00E8.
    VQ9_DIOWriteBankSet(h, 2, 0x00F0);
    CallWide(VQ9_DO_SetActive, h, k16 | 35);
    EXPECT_EQ(board.DioOutputs()[2], 0x00F8);
    CallWide(VQ9_DO_SetInActive, h, k16 | 36);
    EXPECT_EQ(board.DioOutputs()[2], 0x00E8);
    EXPECT_EQ(VQ9_DIOWriteBankGet(h, 2), 0x00E8);
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
}

TEST_F(Exports, SingleOutputChannelOutOfRangeRaisesOnceAndChangesNothing) {
    static int raised;
    raised = 0;
    VQ9_SetErrCallback(h, [](uint32_t) { ++raised; });
    VQ9_DIOWriteBankSet(h, 2, 0x1234);
    // Channel 48 is past the last group (channels 0 to 47); each call must raise the callback
    // exactly once and leave ErrIllegalParam, and reading that clears it for the next call.
    for (auto set : {VQ9_DO_SetActive, VQ9_DO_SetInActive}) {
        set(h, 48);
        EXPECT_EQ(raised, 1);
        EXPECT_EQ(VQ9_GetErrors(h), ErrIllegalParam);
        raised = 0;
    }
    // Groups 0 and 1 stay at 0 and group 2 keeps 0x1234, so the refused calls wrote nothing.
    EXPECT_EQ(board.DioOutputs(), (std::array<uint16_t, 3>{0, 0, 0x1234}));
}

TEST_F(Exports, ConcurrentSingleChannelWritesToOneGroupAreNotLost) {
    // Two threads drive different channels of group 0 high, one at a time.
    for (int round = 0; round < 5; ++round) {
        VQ9_DIOWriteBankSet(h, 0, 0);
        auto drive = [](uint16_t first) {
            for (uint16_t c = first; c < first + 8; ++c) VQ9_DO_SetActive(h, c);
        };
        // Each thread sets eight channels of group 0, one call at a time; if one thread's change
        // overwrote the other's, a bit of 0xFFFF would stay clear, and five rounds give that more
        // chances to happen.
        std::thread a(drive, 0), b(drive, 8);
        a.join();
        b.join();
        ASSERT_EQ(board.DioOutputs()[0], 0xFFFF) << "round " << round;
    }
}

TEST_F(Exports, CounterSetupAndOperations) {
    // Channel 1: count enable, software index, load at index.
    CallWide(VQ9_CounterModeSet, h, k16 | 1, k16 | 0x0081);
    EXPECT_EQ(CallWide(VQ9_CounterModeGet, h, k16 | 1), 0x0081);
    CallWide(VQ9_CounterEnableSet, h, k16 | 1, k16);
    // Enable is bit 0 of the mode word, so disabling clears it.
    EXPECT_EQ(VQ9_CounterModeGet(h, 1) & 0x0001, 0);
    CallWide(VQ9_CounterLatchSourceSet, h, k16 | 1, k16 | 2);
    // Latch source sits in bits 11-12 of the mode word, interrupt source in bits 13-14 and load
    // trigger in bits 9-10.
    EXPECT_EQ((VQ9_CounterModeGet(h, 1) >> 11) & 3, 2);
    CallWide(VQ9_CounterLatchSourceSet, h, k16 | 1, k16 | 0);  // latch on read
    CallWide(VQ9_CounterIntSourceSet, h, k16 | 1, k16 | 2);
    EXPECT_EQ((VQ9_CounterModeGet(h, 1) >> 13) & 3, 2);
    CallWide(VQ9_CounterLoadTrigSet, h, k16 | 1, k16 | 3);
    EXPECT_EQ((VQ9_CounterModeGet(h, 1) >> 9) & 3, 3);
    CallWide(VQ9_CounterLoadTrigSet, h, k16 | 1, k16 | 0);  // load at index

    // The preload takes all 32 bits.
    CallWide(VQ9_CounterPreload, h, k16 | 1, 0x12345678u);
    EXPECT_EQ(board.CounterStates()[1].preload, 0x12345678u);
    CallWide(VQ9_CounterSoftIndex, h, k16 | 1);
    // With load trigger 0, a software index copies the preload into the count, and a latched read
    // returns it.
    EXPECT_EQ(board.CounterStates()[1].count, 0x12345678u);
    EXPECT_EQ(CallWide(VQ9_CounterReadLatch, h, k16 | 1), 0x12345678u);
    // The index sets only channel 1's index flag, and resetting channel 1's flags clears it.
    EXPECT_EQ(VQ9_CounterCapStatus(h), ctrl::COUNTER_INDEX_FLAG[1]);
    CallWide(VQ9_CounterCapFlagsReset, h, k16 | 1);
    EXPECT_EQ(VQ9_CounterCapStatus(h), 0);
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
}

// Handles of empty slots, inside and outside the table.
TEST(ExportsWithoutABoard, QueriesReturnZeroAndTheRestDoesNothing) {
    AceLogCapture log;
    InProcessDaemon daemon;
    for (uint32_t handle : {0u, 15u, 16u, 0xFFFFFFFFu}) {
        uint16_t words[4] = {7, 7, 7, 7};
        uint16_t results[2] = {7, 7};
        const uint8_t pollList[] = {0x80};
        // An empty handle reports ErrIllegalParam as its error word, while every other query
        // returns 0.
        EXPECT_EQ(VQ9_GetErrors(handle), ErrIllegalParam);
        EXPECT_EQ(VQ9_GetAddress(handle), 0u);
        EXPECT_EQ(VQ9_RegRead(handle, 0), 0);
        EXPECT_EQ(VQ9_I2CRead(handle, 0), 0);
        EXPECT_EQ(VQ9_BackupEnableGet(handle), 0);
        EXPECT_EQ(VQ9_ChargeEnableGet(handle), 0);
        EXPECT_EQ(VQ9_WatchdogTimeout(handle), 0);
        EXPECT_EQ(VQ9_WatchdogEnableGet(handle), 0);
        EXPECT_EQ(VQ9_WatchdogPeriodGet(handle), 0);
        EXPECT_EQ(VQ9_DIOReadBank(handle, 0), 0);
        EXPECT_EQ(VQ9_DIOWriteBankGet(handle, 0), 0);
        EXPECT_EQ(VQ9_DIOEdgeGet(handle, 0), 0);
        EXPECT_EQ(VQ9_DIOCapEnableGet(handle, 0), 0);
        EXPECT_EQ(VQ9_DIOCapStatus(handle, 0), 0);
        EXPECT_EQ(VQ9_DIOIntEnableGet(handle, 0), 0);
        EXPECT_EQ(VQ9_DIOModeGet(handle, 0), 0);
        EXPECT_EQ(VQ9_CounterModeGet(handle, 0), 0);
        EXPECT_EQ(VQ9_CounterReadLatch(handle, 0), 0u);
        EXPECT_EQ(VQ9_CounterCapStatus(handle), 0);
        VQ9_InterruptStatus(handle, words);
        VQ9_ReadADC(handle, results);
        VQ9_WaitDoneADC(handle, results);
        // Calls that would fill caller buffers leave them untouched at 7.
        EXPECT_EQ(words[0], 7);
        EXPECT_EQ(results[0], 7);

        VQ9_SetErrCallback(handle, nullptr);
        VQ9_RegWrite(handle, 0, 0);
        VQ9_InterruptEnable(handle, 1);
        VQ9_I2CWrite(handle, 0, 0);
        VQ9_ResetADC(handle, pollList);
        VQ9_StartADC(handle);
        VQ9_WriteDAC(handle, 0, 0);
        VQ9_WriteTrimDAC(handle, 0, 0);
        VQ9_BackupEnableSet(handle, 1);
        VQ9_ChargeEnableSet(handle, 1);
        VQ9_WatchdogEnableSet(handle, 1);
        VQ9_WatchdogPeriodSet(handle, 1);
        VQ9_WatchdogReset(handle);
        VQ9_DIOWriteBankSet(handle, 0, 1);
        VQ9_DIOEdgeSet(handle, 0, 1);
        VQ9_DIOCapEnableSet(handle, 0, 1, 1);
        VQ9_DIOCapReset(handle, 0, 1);
        VQ9_DIOIntEnableSet(handle, 0, 1);
        VQ9_DIOModeSet(handle, 0, 1);
        VQ9_DO_SetActive(handle, 0);
        VQ9_DO_SetInActive(handle, 0);
        VQ9_CounterModeSet(handle, 0, 1);
        VQ9_CounterEnableSet(handle, 0, 1);
        VQ9_CounterPreload(handle, 0, 1);
        VQ9_CounterLoadTrigSet(handle, 0, 1);
        VQ9_CounterLatchSourceSet(handle, 0, 1);
        VQ9_CounterCapFlagsReset(handle, 0);
        VQ9_CounterSoftIndex(handle, 0);
        VQ9_CounterIntSourceSet(handle, 0, 1);
    }
    // No handle was opened on the server and nothing was logged.
    EXPECT_EQ(daemon.Server().OpenHandles(0), 0u);
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
