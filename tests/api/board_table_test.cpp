// Calls, opens, closes and scans of one handle that meet: each waits for
// what it must, and none for ever. Every step that could hang runs under the
// hang guard, which prints every thread's stack.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ace_log_capture.h"
#include "driver_protocol.h"
#include "hang_guard.h"
#include "in_process_daemon.h"
#include "vq9drv.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = std::chrono::seconds(60);
// Long enough for a call that does not wait to have returned.
constexpr auto kWouldHaveReturned = 300ms;

// Holds the requests with `code` that board `i` gets while armed, until
// released.
class HeldRequests {
  public:
    HeldRequests(vq9sim::Driver& driver, uint32_t code) : driver_(driver) {
        driver_.SetBeforeRequest([this, code](uint32_t c) {
            if (c != code) return;
            std::unique_lock<std::mutex> guard(lock_);
            if (released_) return;
            arrived_ = true;
            changed_.notify_all();
            changed_.wait(guard, [this] { return released_; });
        });
    }
    ~HeldRequests() {
        Release();
        driver_.SetBeforeRequest(nullptr);
    }
    bool WaitArrived() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, 20s, [this] { return arrived_; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    vq9sim::Driver& driver_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool released_ = false;
};

// A call that starts while an open of its handle runs waits for the open
// and finds its board; a close that meets the open closes that board.
TEST(BoardTable, CallsAndClosesDuringAnOpenWaitForItAndActOnItsBoard) {
    InProcessDaemon daemon;
    RunWithHangGuard("calls during an open", kGuard, [&] {
        HeldRequests held(daemon.Driver(), drvreq::ALLOC_DMAB);
        std::thread opener([] { VQ9_OpenBoard(0, 0, nullptr, 0); });
        ASSERT_TRUE(held.WaitArrived());
        std::future<uint32_t> errors =
            std::async(std::launch::async, [] { return VQ9_GetErrors(0); });
        std::future<uint16_t> period =
            std::async(std::launch::async, [] { return VQ9_WatchdogPeriodGet(0); });
        EXPECT_EQ(errors.wait_for(kWouldHaveReturned), std::future_status::timeout)
            << "a call during the open did not wait for it";
        held.Release();
        opener.join();
        EXPECT_EQ(errors.get(), 0u);
        EXPECT_EQ(period.get(), 0u);
    });

    VQ9_CloseBoard(0);
    ASSERT_TRUE(daemon.WaitOpenHandles(0, 0));
    RunWithHangGuard("a close during an open", kGuard, [&] {
        HeldRequests held(daemon.Driver(), drvreq::ALLOC_DMAB);
        std::thread opener([] { VQ9_OpenBoard(0, 0, nullptr, 0); });
        ASSERT_TRUE(held.WaitArrived());
        std::thread closer([] { VQ9_CloseBoard(0); });
        std::this_thread::sleep_for(50ms);
        held.Release();
        opener.join();
        closer.join();
    });
    EXPECT_EQ(VQ9_GetErrors(0), uint32_t{ErrIllegalParam}) << "the close left the board open";
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
}

// An error callback of board 0 closes its board and opens board 1, whose
// closed board is still in a call of another thread: the open waits for
// that board to go, so its shutdown cannot switch off what the new board
// sets up.
void OpenOtherBoardFromCallback(uint32_t) {
    VQ9_SetErrCallback(0, nullptr);
    VQ9_CloseBoard(0);
    VQ9_OpenBoard(1, 0, nullptr, 0);
    VQ9_WatchdogPeriodSet(1, 3);
    VQ9_WatchdogEnableSet(1, 1);
}

TEST(BoardTable, OpenFromAClosedBoardsCallbackWaitsForTheClosedBoardOfItsHandle) {
    InProcessDaemon daemon(2);
    VQ9_OpenBoard(0, 0, nullptr, 0);
    VQ9_OpenBoard(1, 0, nullptr, 0);
    ASSERT_EQ(VQ9_GetErrors(0) | VQ9_GetErrors(1), 0u);
    VQ9_SetErrCallback(0, OpenOtherBoardFromCallback);

    RunWithHangGuard("an open from a closed board's callback", kGuard, [&] {
        HeldRequests held(daemon.Driver(1), drvreq::GET_ADDRESS);
        std::thread caller([] { VQ9_GetAddress(1); });
        ASSERT_TRUE(held.WaitArrived());
        VQ9_CloseBoard(1);
        std::future<void> raising =
            std::async(std::launch::async, [] { VQ9_DIOReadBank(0, 3); });  // group 3: raises
        EXPECT_EQ(raising.wait_for(kWouldHaveReturned), std::future_status::timeout)
            << "the open did not wait for the closed board of its handle";
        held.Release();
        raising.get();
        caller.join();
    });
    EXPECT_EQ(VQ9_GetErrors(1), 0u);
    EXPECT_TRUE(daemon.Board(1).Watchdog().enabled);
}

// A scan started on a board that is then closed holds nothing: a scan of
// another thread that found the board before the close ends, the handle
// opens again, and the wait that comes late fills nothing and says so.
TEST(BoardTable, ScanStartedBeforeACloseHoldsUpNoScanAndNoOpen) {
    InProcessDaemon daemon;
    VQ9_OpenBoard(0, 0, nullptr, 0);
    const uint8_t list[] = {0x80};
    VQ9_ResetADC(0, list);

    std::mutex lock;
    std::condition_variable changed;
    bool started = false, waitNow = false;
    uint16_t late = 0xCAFE;
    RunWithHangGuard("a scan across a close", kGuard, [&] {
        std::thread starter([&] {
            VQ9_StartADC(0);
            std::unique_lock<std::mutex> guard(lock);
            started = true;
            changed.notify_all();
            changed.wait(guard, [&] { return waitNow; });
            guard.unlock();
            VQ9_WaitDoneADC(0, &late);
        });
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return started; });
        }
        uint16_t other = 0xCAFE;
        std::thread scanner([&] { VQ9_ReadADC(0, &other); });  // waits for the started scan
        std::this_thread::sleep_for(100ms);
        VQ9_CloseBoard(0);
        scanner.join();
        VQ9_OpenBoard(0, 0, nullptr, 0);
        EXPECT_EQ(VQ9_GetErrors(0), 0u);
        {
            std::lock_guard<std::mutex> guard(lock);
            waitNow = true;
            changed.notify_all();
        }
        starter.join();
    });
    EXPECT_EQ(late, 0xCAFE);
    EXPECT_EQ(VQ9_GetErrors(0), uint32_t{ErrIllegalParam});
    VQ9_ResetADC(0, list);
    uint16_t fresh = 0xCAFE;
    VQ9_ReadADC(0, &fresh);
    EXPECT_NE(fresh, 0xCAFE);
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
}

// Closing the last other board while an open is under way keeps the board
// list: it goes only once no handle is open or opening. Board 2's device is
// taken away meanwhile, so an open of handle 2 shows which list it used.
TEST(BoardTable, BoardListIsKeptWhileAnOpenIsUnderWay) {
    InProcessDaemon daemon(3);
    AceLogCapture log;
    VQ9_OpenBoard(1, 0, nullptr, 0);
    ASSERT_EQ(VQ9_GetErrors(1), 0u);
    const std::string path = daemon.Server().BoardPath(2);
    RunWithHangGuard("closing the last other board during an open", kGuard, [&] {
        HeldRequests held(daemon.Driver(0), drvreq::ALLOC_DMAB);
        std::thread opener([] { VQ9_OpenBoard(0, 0, nullptr, 0); });
        ASSERT_TRUE(held.WaitArrived());
        ASSERT_EQ(::rename(path.c_str(), (path + "-away").c_str()), 0);
        VQ9_CloseBoard(1);
        held.Release();
        opener.join();
    });
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
    VQ9_OpenBoard(2, 0, nullptr, 0);  // from the kept list: its device is missing
    EXPECT_EQ(log.Matching("VQ9_OpenBoard: CreateFile").size(), 1u);
    EXPECT_TRUE(log.Matching("Invalid Board Handle").empty());
    ASSERT_EQ(::rename((path + "-away").c_str(), path.c_str()), 0);
}

// Errors that a scan's start met are held back while its ADC lock is held;
// when the wait never comes, the board's next call of another thread
// raises them.
std::vector<uint32_t> g_raised;
std::mutex g_raisedLock;

void RecordRaise(uint32_t flags) {
    std::lock_guard<std::mutex> guard(g_raisedLock);
    g_raised.push_back(flags);
}

TEST(BoardTable, ErrorsOfAScanNeverWaitedForReachTheCallbackAtTheNextCall) {
    InProcessDaemon daemon;
    VQ9_OpenBoard(0, 0, nullptr, 0);
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    VQ9_SetErrCallback(0, RecordRaise);
    daemon.Server().Stop();  // the driver goes: every request fails with ErrTimeout
    RunWithHangGuard("a scan start on a lost driver", kGuard, [] {
        std::thread([] { VQ9_StartADC(0); }).join();
        {
            std::lock_guard<std::mutex> guard(g_raisedLock);
            EXPECT_TRUE(g_raised.empty()) << "raised under the ADC lock";
        }
        EXPECT_EQ(VQ9_GetErrors(0) & ErrTimeout, uint32_t{ErrTimeout});
    });
    std::lock_guard<std::mutex> guard(g_raisedLock);
    ASSERT_FALSE(g_raised.empty());
    EXPECT_EQ(g_raised.front() & ErrTimeout, uint32_t{ErrTimeout});
}

}  // namespace
