// Waits on the hardware: a wait that expires is an error with a log line,
// the operation returns what a failed read returns, and a board that does not
// answer costs one time-out at start-up.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ace_log_capture.h"
#include "bridge_regs.h"
#include "core_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kCounterRegister = 0x0C;  // counter channel 0's preload/latch, low half

class HardwareWaitTest : public StartedCoreTest {
  protected:
    void SetUp() override {
        StartedCoreTest::SetUp();
        core.SetPollTimeout(20ms);
        log.Clear();
    }
    std::vector<std::string> TimeoutLines() const { return log.Matching("time-out waiting on"); }

    AceLogCapture log;
};

TEST_F(HardwareWaitTest, EachExpiredWaitRaisesErrTimeoutLogsItsOperationAndReturnsNothingStale) {
    struct Case {
        const char* name;
        std::function<void(vq9sim::Faults&)> fault;
        // Runs the operation and checks what it returned or left.
        std::function<void(CoreProbe&)> call;
        uint32_t errors;
        const char* line;  // the start of the log line
    };
    const Case cases[] = {
        {"DEBI transfer", [](vq9sim::Faults& f) { f.debiStuck = true; },
         [](CoreProbe& c) { EXPECT_EQ(c.DebiRead(kCounterRegister), 0); }, ErrTimeout,
         "ClsBoardCore::DebiTransfer: time-out waiting on MC2 (0x100)"},
        {"I2C transfer", [](vq9sim::Faults& f) { f.i2cStuck = true; },
         [](CoreProbe& c) { EXPECT_EQ(c.I2CRead(0x40), 0); }, ErrTimeout | ErrI2C,
         "ClsBoardCore::I2CHandshake: time-out waiting on MC2 (0x100)"},
        {"scan", [](vq9sim::Faults& f) { f.busError = true; },
         [](CoreProbe& c) {
             uint16_t result = 0xCAFE;
             c.ReadADC(&result);
             EXPECT_EQ(result, 0xCAFE);
         },
         ErrTimeout, "ClsBoardCore::WaitDoneADC: time-out waiting on MC2 (0x100)"},
        {"single conversion", [](vq9sim::Faults& f) { f.adcStuck = true; },
         [](CoreProbe& c) { EXPECT_EQ(c.ReadADCSingle(0x03), 0); }, ErrTimeout,
         "ClsBoardCore::ReadADCSingle: time-out waiting on PSR (0x110)"},
        {"serial output", [](vq9sim::Faults& f) { f.busError = true; },
         [](CoreProbe& c) { c.WriteDAC(0, 1000); }, ErrTimeout,
         "ClsBoardCore::SendDAC: time-out waiting on MC1 (0x0FC)"},
    };
    // DEBI_AD and the ADC's data word hold something a stale read would return.
    SetReg(kCounterRegister, 0xBEEF);
    board.SetAnalogInput(3, vq9sim::AnalogSource::Constant(2.5));
    ASSERT_EQ(core.DebiRead(kCounterRegister), 0xBEEF);
    ASSERT_NE(core.ReadADCSingle(0x03), 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        Take();
        board.GetFaults() = vq9sim::Faults{};
        c.fault(board.GetFaults());
        c.call(core);
        EXPECT_EQ(core.GetErrors(), c.errors);
        const auto lines = TimeoutLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        EXPECT_TRUE(SerialWords(Take()).empty());
        EXPECT_EQ(core.RegsDepth(), 0);
    }
}

TEST_F(HardwareWaitTest, ReplaceWhoseReadTimesOutWritesNothing) {
    board.GetFaults().debiStuck = true;
    core.DebiReplace(kCounterRegister, 0, 0x1234);
    const auto commands = BridgeWrites(Take(), bridge::DEBI_COMMAND);
    EXPECT_EQ(commands, (std::vector<uint32_t>{0x00050000u | kCounterRegister}));
    EXPECT_EQ(core.GetErrors(), static_cast<uint32_t>(ErrTimeout));
}

// A thread descheduled past the deadline reads once more before it reports a
// time-out the hardware never had.
TEST_F(HardwareWaitTest, WaitReadsOnceMoreAfterItsDeadline) {
    int reads = 0;
    core.OnRead([&reads](uint32_t offset, uint32_t& v) {
        if (offset != bridge::MC2) return;
        ++reads;
        if (reads == 2) std::this_thread::sleep_for(60ms);  // past the 20 ms deadline
        if (reads <= 2) v &= ~bridge::MC2_UPLOAD_DEBI;      // done only from the third read
    });
    core.DebiWrite(kCounterRegister, 0x0042);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(core.GetErrors(), 0u);
    EXPECT_TRUE(TimeoutLines().empty());
}

// With the driver unreachable a wait gives up at its first read instead of
// polling a dead transport until its deadline (what such a read yields meets
// no wait), and the log stays short.
TEST_F(HardwareWaitTest, UnreachableDriverEndsEachWaitAtOnceWithARateLimitedLog) {
    core.SetPollTimeout(60s);
    core.SetDriverUnreachable(true);
    board.GetFaults().debiStuck = true;
    int reads = 0;
    core.OnRead([&reads](uint32_t offset, uint32_t&) { reads += offset == bridge::MC2; });
    for (int i = 0; i < 20; ++i) EXPECT_EQ(core.DebiRead(kCounterRegister), 0);
    EXPECT_EQ(reads, 20);
    EXPECT_EQ(core.GetErrors(), static_cast<uint32_t>(ErrTimeout));
    EXPECT_LE(TimeoutLines().size(), static_cast<size_t>(LogRateLimit::kLinesPerSecond));

    core.SetDriverUnreachable(false);
    board.GetFaults().debiStuck = false;
    SetReg(kCounterRegister, 0x0101);
    EXPECT_EQ(core.DebiRead(kCounterRegister), 0x0101);
    EXPECT_EQ(core.GetErrors(), 0u);
}

TEST(LogRateLimitTest, CountsTheLinesItHoldsBackAndHandsTheCountToTheNextLine) {
    LogRateLimit limit;
    uint32_t suppressed = 99;
    for (uint32_t i = 0; i < LogRateLimit::kLinesPerSecond; ++i) {
        ASSERT_TRUE(limit.Allow(&suppressed));
        EXPECT_EQ(suppressed, 0u);
    }
    EXPECT_FALSE(limit.Allow(&suppressed));
    EXPECT_FALSE(limit.Allow(&suppressed));
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(limit.Allow(&suppressed));
    EXPECT_EQ(suppressed, 2u);
}

// ---- Start-up on a board that does not answer ----

// A process that ended without closing left its session's state on the
// board. A start-up on which one path of the board does not answer costs one
// time-out per path, skips only the steps that need a path that failed, and
// still leaves the board as start-up sets it wherever the controller
// answers, with the library's copies equal to what the board holds.
TEST(DeadBoardStartUp, TimeOutSkipsOnlyTheStepsOfItsPathAndTheBoardWorksOnceItAnswers) {
    struct Case {
        const char* name;
        std::function<void(vq9sim::Faults&)> fault;
        std::vector<const char*> lines;  // one time-out line per failed path
        uint32_t errors;
        bool controllerAnswers;
    };
    const Case cases[] = {
        {"I2C uploads never complete",
         [](vq9sim::Faults& f) { f.i2cStuck = true; },
         {"ClsBoardCore::I2CReset: time-out waiting on MC2"},
         ErrTimeout | ErrI2C,
         true},
        {"DEBI uploads never complete",
         [](vq9sim::Faults& f) { f.debiStuck = true; },
         {"ClsBoardCore::WaitDoneADC: time-out waiting on MC2",
          "ClsBoardCore::DebiTransfer: time-out waiting on MC2"},
         ErrTimeout,
         false},
        {"bus master fails",
         [](vq9sim::Faults& f) { f.busError = true; },
         {"ClsBoardCore::WaitDoneADC: time-out waiting on MC2", "ClsBoardCore::SendDAC: time-out"},
         ErrTimeout,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vq9sim::Board board;
        {
            CoreProbe last(board);  // the session that ended without a close
            last.InitBoard(0);
            last.WatchdogPeriodSet(1);
            last.WatchdogEnableSet(1);
            last.ChargeEnableSet(1);
            last.DIOWriteBankSet(0, 0xBEEF);
            last.DIOWriteBankSet(2, 0x00F0);
            last.DIOIntEnableSet(1, 0x0F0F);
            last.CounterIntSourceSet(0, 1);
            last.WriteDAC(1, 4000);
            ASSERT_EQ(last.GetErrors(), 0u);
        }
        AceLogCapture log;
        CoreProbe core(board);
        core.SetPollTimeout(20ms);
        c.fault(board.GetFaults());
        core.InitBoard(0);

        const auto lines = log.Matching("time-out waiting on");
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
        }
        EXPECT_EQ(core.GetErrors(), c.errors);
        EXPECT_EQ(core.RegsDepth(), 0);
        if (c.controllerAnswers) {
            EXPECT_FALSE(board.Watchdog().enabled);
            EXPECT_FALSE(board.Battery().charging);
            EXPECT_EQ(board.DioOutputs(), (std::array<uint16_t, 3>{0, 0, 0}));
            EXPECT_EQ(core.ChargeEnableGet(), 0);
            EXPECT_EQ(core.DIOWriteBankGet(0), 0);
            EXPECT_EQ(core.DIOIntEnableGet(1), 0);
            EXPECT_EQ(core.IntShadow(), 0);
        }

        // The board stays usable: once it answers, operations work again,
        // the EEPROM's included: the next transfer is a real one.
        board.GetFaults() = vq9sim::Faults{};
        board.GetController().SetReadValue(kCounterRegister, 0x0077);
        EXPECT_EQ(core.DebiRead(kCounterRegister), 0x0077);
        core.I2CWrite(0x10, 0x5A);
        EXPECT_EQ(board.EepromBytes()[0x10], 0x5A);
        EXPECT_EQ(core.I2CRead(0x10), 0x5A);
        EXPECT_EQ(core.GetErrors(), 0u);
    }
}

}  // namespace
