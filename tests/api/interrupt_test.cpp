// Interrupts through the simulated driver: the notification thread delivers
// the board's interrupts to the interrupt function with their status words,
// the interrupt-source exports write the driver's records, and a board
// closes cleanly whatever its notification thread is doing.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ace_log_capture.h"
#include "driver_protocol.h"
#include "eventually.h"
#include "in_process_daemon.h"
#include "interrupt_sources.h"
#include "platform.h"
#include "vq9drv.h"

namespace {

constexpr uint32_t h = 0;
constexpr auto kHangGuard = std::chrono::seconds(20);

using Status = std::array<uint16_t, 4>;

// What the interrupt function saw. `then` runs on the notification thread
// after each call is recorded.
struct IsrProbe {
    std::mutex m;
    std::condition_variable changed;
    std::vector<Status> statuses;
    size_t done = 0;
    std::function<void()> then;

    bool WaitCalls(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, kHangGuard, [&] { return done >= n; });
    }
    size_t Calls() {
        std::lock_guard<std::mutex> lock(m);
        return done;
    }
    Status At(size_t i) {
        std::lock_guard<std::mutex> lock(m);
        return statuses.at(i);
    }
};

// Read by the notification thread, set by the test's thread.
std::atomic<IsrProbe*> g_probe{nullptr};

void ProbeIsr() {
    IsrProbe* probe = g_probe.load();
    if (!probe) return;
    Status s{};
    VQ9_InterruptStatus(h, s.data());
    std::function<void()> then;
    {
        std::lock_guard<std::mutex> lock(probe->m);
        probe->statuses.push_back(s);
        then = probe->then;
    }
    if (then) then();
    {
        std::lock_guard<std::mutex> lock(probe->m);
        ++probe->done;
    }
    probe->changed.notify_all();
}

class Interrupts : public ::testing::Test {
  protected:
    Interrupts() { g_probe = &probe; }
    // A test may leave its board open with interrupts still coming: the
    // board closes before the probe goes.
    ~Interrupts() override {
        VQ9_CloseBoard(h);
        g_probe = nullptr;
    }

    // Opens the board with the probe as interrupt function and waits until
    // its thread is waiting for notifications.
    void OpenWithIsr() {
        VQ9_OpenBoard(h, 0, ProbeIsr, 1);
        ASSERT_EQ(VQ9_GetErrors(h), 0u);
        ASSERT_TRUE(Eventually([&] { return driver.WaitingNotifies() == 1; }));
    }

    // The counter overflow interrupts once per millisecond from here on.
    void EnableCounterInterrupt() {
        StartMillisecondOverflows(h);
        VQ9_CounterIntSourceSet(h, 0, 1);
        VQ9_InterruptEnable(h, 1);
    }

    drvreq::IrqConfig Record(uint32_t index) {
        return driver.IrqRecord(drvreq::kBoardIrqBase + index);
    }

    AceLogCapture log;
    IsrProbe probe;
    InProcessDaemon daemon;
    vq9sim::Board& board = daemon.Board();
    vq9sim::Driver& driver = daemon.Driver();
};

TEST_F(Interrupts, CounterAndDigitalInterruptsReachTheInterruptFunctionWithTheirStatus) {
    OpenWithIsr();  // priority 1 starts the thread under the default scheduling
    const drvreq::IrqConfig bridgeSource = driver.IrqRecord(drvreq::kBridgeIrqId);
    EXPECT_EQ(bridgeSource.enabled, 1);
    EXPECT_EQ(bridgeSource.notify, 1);
    Status before{1, 1, 1, 1};
    VQ9_InterruptStatus(h, before.data());
    EXPECT_EQ(before, (Status{0, 0, 0, 0}));

    CaptureRisingEdges(h, 18);
    VQ9_DIOIntEnableSet(h, 1, 0x0004);
    probe.then = [] {  // as an application's interrupt function does
        VQ9_CounterCapFlagsReset(h, 0);
        VQ9_DIOCapReset(h, 1, 0x0004);
        VQ9_InterruptEnable(h, 1);
    };
    EnableCounterInterrupt();

    AdvanceMs(board, 1);
    ASSERT_TRUE(probe.WaitCalls(1));
    EXPECT_EQ(probe.At(0), (Status{0, 0, 0, 0x0400}));

    RisingEdge(board, 18);
    ASSERT_TRUE(probe.WaitCalls(2));
    EXPECT_EQ(probe.At(1), (Status{0, 0x0004, 0, 0}));

    AdvanceMs(board, 1);  // enabled again by the interrupt function
    ASSERT_TRUE(probe.WaitCalls(3));
    EXPECT_EQ(probe.At(2), (Status{0, 0, 0, 0x0400}));
    EXPECT_EQ(Record(46).numRecv, 2u);
    EXPECT_EQ(Record(18).numRecv, 1u);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Interrupts, AnInterruptEnabledAsSoonAsTheOpenReturnsIsNotified) {
    // The notification thread is slow to switch the bridge source on. Had
    // the open returned before it did, the driver would take the interrupt
    // unnotified, its flag would stay set, and no further one would come.
    std::atomic<bool> slowed{false};
    driver.SetBeforeRequest([&](uint32_t code) {
        if (code == drvreq::IRQ_READ && !slowed.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    VQ9_OpenBoard(h, 0, ProbeIsr, 1);
    ASSERT_EQ(VQ9_GetErrors(h), 0u);
    EnableCounterInterrupt();
    AdvanceMs(board, 1);
    EXPECT_TRUE(probe.WaitCalls(1));
    driver.SetBeforeRequest(nullptr);
    EXPECT_TRUE(log.Lines().empty());
}

// Time moves on while the driver serves an interrupt (a real-time clock does
// not wait for it). Counter 2's overflow comes while the driver serves
// counter 0's FIFO capture, after it cleared the captured flag: the flag must
// still give its edge and be notified, and the capture must go on. Before,
// the line looked still up from the captured flag, the new flag gave no edge
// and held the line with the board interrupt on: neither came again.
TEST_F(Interrupts, AFlagRaisedWhileTheDriverServesAnotherIsNotifiedAndCaptureGoesOn) {
    OpenWithIsr();
    probe.then = [] {
        VQ9_CounterCapFlagsReset(h, 2);
        VQ9_InterruptEnable(h, 1);
    };
    StartMillisecondOverflows(h);  // counter 0, into a FIFO set
    VQ9_CounterModeSet(h, 2, 0x00AC);
    VQ9_CounterPreload(h, 2, 6000);  // every 3 ms, notified
    VQ9_CounterSoftIndex(h, 2);
    VQ9_CounterLoadTrigSet(h, 2, 1);
    VQ9_CounterCapFlagsReset(h, 2);
    VQ9_CounterIntSourceSet(h, 2, 1);
    int32_t buffers = 16;
    OpenIrqFifoBuffers(h, 46, nullptr, 0, &buffers);
    ASSERT_EQ(buffers, 16);

    // Counter 0's overflow holds the line with no edge latched: enabling the
    // board interrupt serves it as a new interrupt.
    AdvanceMs(board, 1);
    VQ9_InterruptEnable(h, 0);
    bool once = false;
    driver.SetInterruptHook([&](const Status&) {
        // During the service, as a real-time clock moves on.
        if (!std::exchange(once, true)) board.GetManualClock()->Skip(std::chrono::milliseconds(3));
    });
    VQ9_InterruptEnable(h, 1);
    driver.SetInterruptHook(nullptr);
    board.Sync();  // as a real-time clock's board catches up after the service
    ASSERT_TRUE(probe.WaitCalls(1)) << "counter 2's overflow was never notified";
    EXPECT_EQ(probe.At(0)[3] & 0x4000, 0x4000);

    AdvanceMs(board, 2);
    std::vector<uint32_t> sequences;
    uint8_t room[8 * 16];
    const uint32_t bytes = FetchIrqFifoBuffers(h, 46, room, sizeof room);
    for (uint32_t at = 0; at + 8 <= bytes; at += 8) {
        uint32_t sequence;
        std::memcpy(&sequence, room + at, 4);
        sequences.push_back(sequence);
    }
    ASSERT_FALSE(sequences.empty());
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
    EXPECT_EQ(sequences.back(), 6u) << "the last of counter 0's six overflows";
    CloseIrqFifoBuffers(h, 46);
}

TEST_F(Interrupts, BoardWithoutInterruptFunctionRunsNoThread) {
    VQ9_OpenBoard(h, 0, nullptr, 1);
    EnableCounterInterrupt();
    AdvanceMs(board, 2);
    VQ9_CloseBoard(h);
    EXPECT_EQ(driver.RequestCount(drvreq::WAIT_NOTIFY), 0u);
    EXPECT_EQ(driver.RequestCount(drvreq::CANCEL_NOTIFY), 0u);
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
}

TEST_F(Interrupts, ExportsSetTheNotificationOfTheirSourcesInTheDriver) {
    VQ9_OpenBoard(h, 0, nullptr, 0);
    VQ9_CounterIntSourceSet(h, 0, 2);
    VQ9_DIOIntEnableSet(h, 2, 0xFFFF);
    for (uint32_t i = 0; i < 40; ++i) {
        const uint8_t on = i >= 32;
        EXPECT_EQ(Record(i).notify, on) << i;
        EXPECT_EQ(Record(i).enabled, on) << i;
    }
    EXPECT_EQ(Record(40).notify, 2);  // a counter source, not in group 2

    struct Case {
        uint16_t chan, code;
        uint32_t overflowIndex;
        uint8_t overflowNotify;
        uint32_t indexIndex;
        uint8_t indexNotify;
    };
    const Case cases[] = {
        {0, 1, 46, 1, 40, 0},
        {3, 2, 47, 0, 41, 2},
        {5, 3, 51, 1, 45, 2},
    };
    for (const Case& c : cases) {
        VQ9_CounterIntSourceSet(h, c.chan, c.code);
        EXPECT_EQ(Record(c.overflowIndex).notify, c.overflowNotify) << c.chan;
        EXPECT_EQ(Record(c.overflowIndex).enabled, c.overflowNotify != 0) << c.chan;
        EXPECT_EQ(Record(c.indexIndex).notify, c.indexNotify) << c.chan;
        EXPECT_EQ(Record(c.indexIndex).enabled, c.indexNotify != 0) << c.chan;
    }
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
}

// A record change sets only the bytes it is about and keeps the others; a
// third enable byte that another user of the driver set keeps the source
// enabled when its notification goes off.
TEST_F(Interrupts, RecordChangesKeepTheBytesTheyDoNotOwn) {
    VQ9_OpenBoard(h, 0, nullptr, 0);
    drvreq::IrqRecord other{};
    other.irqId = drvreq::kBoardIrqBase + 5;
    other.config.enable2 = 1;
    other.config.byte16 = 0x5A;
    other.config.reserved17[0] = 0x11;
    other.config.reserved39[8] = 0x22;
    const vq9platform::DeviceHandle second = vq9platform::OpenDevice(daemon.Server().BoardPath(0));
    ASSERT_TRUE(vq9platform::SendRequest(second, drvreq::IRQ_WRITE, &other, sizeof other, nullptr,
                                         0, nullptr));
    vq9platform::CloseDevice(second);

    VQ9_DIOIntEnableSet(h, 0, 0x0020);
    VQ9_DIOIntEnableSet(h, 0, 0x0000);
    const drvreq::IrqConfig r = Record(5);
    EXPECT_EQ(r.notify, 0);
    EXPECT_EQ(r.enabled, 1);
    EXPECT_EQ(r.enable2, 1);
    EXPECT_EQ(r.byte16, 0x5A);
    EXPECT_EQ(r.reserved17[0], 0x11);
    EXPECT_EQ(r.reserved39[8], 0x22);
}

// The arguments decide whether the driver is updated; the error word stays
// the application's, with the bit of the call's own operation or of an
// earlier one.
TEST_F(Interrupts, InterruptSourceExportsLeaveTheErrorWordToTheApplication) {
    VQ9_OpenBoard(h, 0, nullptr, 0);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* logText;  // nullptr: nothing logged, the record is written
    };
    const Case cases[] = {
        {"group 3", [] { VQ9_DIOIntEnableSet(h, 3, 0x00FF); },
         "VQ9_DIOIntEnableSet: group=3, value=0x00FF, ErrCode=0x"},
        {"channel 6", [] { VQ9_CounterIntSourceSet(h, 6, 1); },
         "VQ9_CounterIntSourceSet: chan=6, value=0x0001, ErrCode=0x"},
        {"code 4", [] { VQ9_CounterIntSourceSet(h, 0, 4); },
         "VQ9_CounterIntSourceSet: chan=0, value=0x0004, ErrCode=0x"},
        {"valid after another call's error",
         [] {
             VQ9_WriteDAC(h, 9, 0);
             VQ9_DIOIntEnableSet(h, 0, 0x0001);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        log.Clear();
        const uint64_t writes = driver.RequestCount(drvreq::IRQ_WRITE);
        c.call();
        EXPECT_EQ(VQ9_GetErrors(h), ErrIllegalParam) << c.name;
        if (c.logText) {
            EXPECT_EQ(log.Matching(c.logText).size(), 1u) << c.name;
            EXPECT_EQ(driver.RequestCount(drvreq::IRQ_WRITE), writes) << c.name;
        } else {
            EXPECT_TRUE(log.Lines().empty()) << c.name;
            EXPECT_EQ(Record(0).notify, 1) << c.name;
        }
    }
}

TEST_F(Interrupts, CloseWhileTheThreadWaitsDropsANotificationThatArrivesWithTheStop) {
    OpenWithIsr();
    EnableCounterInterrupt();
    // The notification completes the pending wait after the stop is asked
    // for and before the driver honours the cancellation.
    std::atomic<bool> raised{false}, delivered{false};
    driver.SetBeforeRequest([&](uint32_t code) {
        if (code != drvreq::CANCEL_NOTIFY || raised.exchange(true)) return;
        AdvanceMs(board, 1);
        delivered = Eventually([&] { return driver.WaitingNotifies() == 0; });
    });
    VQ9_CloseBoard(h);
    driver.SetBeforeRequest(nullptr);

    EXPECT_TRUE(delivered);
    EXPECT_EQ(probe.Calls(), 0u);
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Interrupts, InterruptFunctionClosesItsOwnBoard) {
    OpenWithIsr();
    uint32_t errorsAfterClose = 0;
    probe.then = [&errorsAfterClose] {
        VQ9_CloseBoard(h);
        errorsAfterClose = VQ9_GetErrors(h);
    };
    EnableCounterInterrupt();
    AdvanceMs(board, 1);
    ASSERT_TRUE(probe.WaitCalls(1));
    EXPECT_EQ(errorsAfterClose, ErrIllegalParam);
    // Both handles close: the board is destroyed although its close ran on
    // its own notification thread.
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
    AdvanceMs(board, 3);
    EXPECT_EQ(probe.Calls(), 1u);

    probe.then = nullptr;
    VQ9_OpenBoard(h, 0, ProbeIsr, 1);
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
}

// The interrupt function holds a reference to the board inside an export
// (blocked in the error callback) when another thread closes the board: the
// close waits for the notification thread, so the board goes on the closing
// thread, not in the export on the notification thread.
TEST_F(Interrupts, CloseWhileTheInterruptFunctionIsInsideAnExport) {
    OpenWithIsr();
    static std::atomic<int> stage;  // 1: the callback waits, 2: it has returned
    static vq9sim::Driver* cancelSeenBy;
    stage = 0;
    cancelSeenBy = &driver;
    VQ9_SetErrCallback(h, [](uint32_t) {
        stage = 1;
        Eventually([] { return cancelSeenBy->RequestCount(drvreq::CANCEL_NOTIFY) > 0; });
        stage = 2;
    });
    probe.then = [] { VQ9_WriteDAC(h, 9, 0); };
    EnableCounterInterrupt();
    AdvanceMs(board, 1);
    ASSERT_TRUE(Eventually([] { return stage == 1; }));

    VQ9_CloseBoard(h);
    EXPECT_EQ(stage, 2);
    EXPECT_EQ(probe.Calls(), 1u);
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
}

std::atomic<int> g_closersEntered{0};

// Waits until both boards' interrupt functions run, then closes the other board.
void CloseOtherBoard(uint32_t other) {
    ++g_closersEntered;
    Eventually([] { return g_closersEntered == 2; });
    VQ9_CloseBoard(other);
}

// Neither close may wait for the other board's notification thread, which
// is busy closing the first board.
TEST(InterruptFunctions, CloseEachOthersBoardsAtTheSameTime) {
    AceLogCapture log;
    InProcessDaemon daemon(2);
    g_closersEntered = 0;
    VQ9_OpenBoard(
        0, 0, [] { CloseOtherBoard(1); }, 1);
    VQ9_OpenBoard(
        1, 0, [] { CloseOtherBoard(0); }, 1);
    for (uint32_t b = 0; b < 2; ++b) {
        ASSERT_TRUE(Eventually([&] { return daemon.Driver(b).WaitingNotifies() == 1; }));
        CaptureRisingEdges(b, 0);
        VQ9_DIOIntEnableSet(b, 0, 0x0001);
        VQ9_InterruptEnable(b, 1);
    }
    RisingEdge(daemon.Board(0), 0);
    RisingEdge(daemon.Board(1), 0);
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
    EXPECT_TRUE(daemon.WaitOpenHandles(1, 0));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Interrupts, FailedRecordAndCancelRequestsAreLoggedAndIgnored) {
    driver.FailRequests(drvreq::IRQ_READ, EIO);
    driver.FailRequests(drvreq::IRQ_WRITE, EIO);
    OpenWithIsr();  // the thread goes on to wait
    VQ9_CounterIntSourceSet(h, 0, 1);
    driver.FailRequests(drvreq::IRQ_READ, 0);
    driver.FailRequests(drvreq::IRQ_WRITE, 0);

    // The first two cancellations fail; the stop goes on until one succeeds.
    driver.FailRequests(drvreq::CANCEL_NOTIFY, EIO);
    int cancels = 0;
    driver.SetBeforeRequest([&](uint32_t code) {
        if (code == drvreq::CANCEL_NOTIFY && ++cancels == 3) {
            driver.FailRequests(drvreq::CANCEL_NOTIFY, 0);
        }
    });
    VQ9_CloseBoard(h);
    driver.SetBeforeRequest(nullptr);

    const std::pair<const char*, size_t> lines[] = {
        {"ClsQ9drv::svc DeviceIoControl-IRQ_READ", 1},
        {"ClsQ9drv::svc DeviceIoControl-IRQ_WRITE", 1},
        {"ClsQ9drv::ReadVQ9IrqConfig DeviceIoControl-IRQ_READ", 2},
        {"ClsQ9drv::WriteVQ9IrqConfig DeviceIoControl-IRQ_WRITE", 2},
        {"ClsQ9drv::StopIntrNotifyThrd, initial cancellation", 1},
        {"ClsQ9drv::StopIntrNotifyThrd, cancellation loop", 1},
    };
    for (const auto& [text, count] : lines) {
        EXPECT_EQ(log.Matching(std::string(text) + ", ErrCode=0x5, ").size(), count) << text;
    }
    EXPECT_EQ(log.Lines().size(), 8u);
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
}

// The board's path disappears between the open of the main handle and the
// start of the notification thread, so only the thread's own open fails.
TEST_F(Interrupts, ThreadThatCannotOpenItsOwnHandleEndsAndTheBoardWorksOn) {
    const std::string path = daemon.Server().BoardPath(0);
    const std::string away = path + "-away";
    std::atomic<bool> moved{false};
    driver.SetBeforeRequest([&](uint32_t) {
        if (!moved.exchange(true)) ::rename(path.c_str(), away.c_str());
    });
    VQ9_OpenBoard(h, 0, ProbeIsr, 1);
    driver.SetBeforeRequest(nullptr);
    ASSERT_TRUE(Eventually(
        [&] { return log.Matching("ClsQ9drv::svc CreateFile, ErrCode=0x2, ").size() == 1; }));
    ASSERT_EQ(::rename(away.c_str(), path.c_str()), 0);

    EXPECT_EQ(VQ9_GetErrors(h), 0u);
    EXPECT_EQ(VQ9_GetAddress(h), vq9sim::DefaultServedBoard(nullptr, 0).address);
    EXPECT_EQ(driver.IrqRecord(drvreq::kBridgeIrqId).notify, 0);
    EnableCounterInterrupt();
    AdvanceMs(board, 2);
    VQ9_CloseBoard(h);  // finds the thread ended at its first wait
    EXPECT_EQ(driver.RequestCount(drvreq::WAIT_NOTIFY), 0u);
    EXPECT_EQ(probe.Calls(), 0u);
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(Interrupts, FailedWaitEndsTheThreadForGood) {
    driver.FailRequests(drvreq::WAIT_NOTIFY, EIO);
    VQ9_OpenBoard(h, 0, ProbeIsr, 1);
    ASSERT_TRUE(Eventually([&] {
        return log.Matching("ClsQ9drv::svc DeviceIoControl-WAIT_NOTIFY, ErrCode=0x5, ").size() == 1;
    }));
    driver.FailRequests(drvreq::WAIT_NOTIFY, 0);

    EnableCounterInterrupt();
    AdvanceMs(board, 3);
    VQ9_CloseBoard(h);  // finds the thread ended at its first wait
    EXPECT_EQ(driver.RequestCount(drvreq::WAIT_NOTIFY), 1u);
    EXPECT_EQ(probe.Calls(), 0u);
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
}

}  // namespace
