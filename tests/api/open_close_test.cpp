// Opening and closing boards through the exports, with the failure rows and
// their log lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <regex>
#include <thread>
#include <vector>

#include "ace_log_capture.h"
#include "bridge_regs.h"
#include "driver_protocol.h"
#include "hang_guard.h"
#include "in_process_daemon.h"
#include "interrupt_sources.h"
#include "platform.h"
#include "socket_io.h"
#include "vq9drv.h"

namespace {

// When set, the next nothrow allocation of a large object fails. The board
// object is the only large object the library allocates that way.
std::atomic<bool> g_failNextLargeNothrowNew{false};

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (size >= 512 && g_failNextLargeNothrowNew.exchange(false)) return nullptr;
    return std::malloc(size ? size : 1);
}

namespace {

// Allocations of this thread that still succeed before one throws
// std::bad_alloc; -1: none throws.
thread_local long t_allocationsBeforeFailure = -1;

}  // namespace

void* operator new(std::size_t size) {
    if (t_allocationsBeforeFailure == 0) {
        t_allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (t_allocationsBeforeFailure > 0) --t_allocationsBeforeFailure;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

// The replaced allocations come from malloc, so their deletions go to free
// (not inlined: the compiler cannot see that such a pointer came from malloc).
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

namespace pf = vq9platform;

class OpenClose : public ::testing::Test {
  protected:
    // The log lines of the driver-error log routine with `text`.
    std::vector<std::string> DriverErrors(const std::string& text) {
        return log.Matching(text + ", ErrCode=0x");
    }

    AceLogCapture log;
};

std::string ErrCode(uint32_t code) {
    char text[32];
    std::snprintf(text, sizeof text, "ErrCode=0x%X,", code);
    return text;
}

// Replaces board i's socket by one that nothing serves, as a dead daemon leaves it.
void KillSocket(InProcessDaemon& daemon, unsigned i) {
    const std::string path = daemon.Server().BoardPath(i);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    sockaddr_un addr;
    size_t len = 0;
    ASSERT_TRUE(pf::FillUnixAddress(path, &addr, &len));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ::close(fd);
}

TEST_F(OpenClose, OpenedBoardIsInitialisedAndClosedBoardReleased) {
    InProcessDaemon daemon;
    VQ9_OpenBoard(0, 0, nullptr, 0);
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
    EXPECT_EQ(daemon.Server().OpenHandles(0), 1u);
    EXPECT_EQ(daemon.Driver().RequestCount(drvreq::ALLOC_DMAB), 2u);

    VQ9_CloseBoard(0);
    EXPECT_EQ(VQ9_GetErrors(0), ErrIllegalParam);
    EXPECT_EQ(daemon.Driver().RequestCount(drvreq::CLOSE_DMAB), 2u);
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(OpenClose, HandleWithoutAnInstalledBoardIsLoggedWithTheHighestHandle) {
    InProcessDaemon daemon(1);
    VQ9_OpenBoard(1, 0, nullptr, 0);
    EXPECT_EQ(VQ9_GetErrors(1), ErrIllegalParam);
    const auto lines = DriverErrors("VQ9_OpenBoard: Invalid Board Handle=0x1, Max Hnd=0x0");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("DEBUG [0-9]+ VQ9_OpenBoard: Invalid Board "
                                                      "Handle=0x1, Max Hnd=0x0, "
                                                      "ErrCode=0x[0-9A-F]+, [0-9]+\n")))
        << lines[0];
}

TEST_F(OpenClose, WithNoBoardInstalledEveryOpenEnumeratesAgain) {
    InProcessDaemon daemon(1);
    const std::string path = daemon.Server().BoardPath(0);
    ASSERT_EQ(::rename(path.c_str(), (path + "-away").c_str()), 0);

    VQ9_OpenBoard(0, 0, nullptr, 0);
    EXPECT_EQ(VQ9_GetErrors(0), ErrIllegalParam);
    EXPECT_EQ(DriverErrors("VQ9_OpenBoard: Invalid Board Handle=0x0, Max Hnd=0xFFFFFFFF").size(),
              1u);

    ASSERT_EQ(::rename((path + "-away").c_str(), path.c_str()), 0);
    VQ9_OpenBoard(0, 0, nullptr, 0);
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
}

TEST_F(OpenClose, OutOfTableHandlesAndEmptySlotsChangeNothingAndLogNothing) {
    InProcessDaemon daemon(1);
    VQ9_OpenBoard(16, 0, nullptr, 0);
    VQ9_OpenBoard(0xFFFFFFFF, 0, nullptr, 0);
    VQ9_CloseBoard(16);
    VQ9_CloseBoard(3);
    EXPECT_EQ(VQ9_GetErrors(16), ErrIllegalParam);
    EXPECT_EQ(daemon.Server().OpenHandles(0), 0u);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(OpenClose, SecondOpenKeepsTheFirstBoardObject) {
    InProcessDaemon daemon;
    VQ9_OpenBoard(0, 0, nullptr, 0);
    VQ9_WatchdogPeriodSet(0, 2);  // state kept by the board object only
    const uint64_t allocs = daemon.Driver().RequestCount(drvreq::ALLOC_DMAB);

    VQ9_OpenBoard(0, 0, nullptr, 5);
    EXPECT_EQ(daemon.Driver().RequestCount(drvreq::ALLOC_DMAB), allocs);
    EXPECT_EQ(daemon.Server().OpenHandles(0), 1u);
    EXPECT_EQ(VQ9_WatchdogPeriodGet(0), 2);
    EXPECT_TRUE(log.Lines().empty());
}

// A board starts up without the board-list mutex: opens of one handle that
// meet make one board object, and each returns with the board in its slot.
TEST_F(OpenClose, OpensOfOneHandleFromManyThreadsMakeOneBoard) {
    InProcessDaemon daemon;
    VQ9_OpenBoard(0, 0, nullptr, 0);
    const uint64_t allocsOfOneBoard = daemon.Driver().RequestCount(drvreq::ALLOC_DMAB);
    VQ9_CloseBoard(0);
    ASSERT_TRUE(daemon.WaitOpenHandles(0, 0));

    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> go{false};
        std::atomic<int> withoutBoard{0};
        RunWithHangGuard("opens of one handle from four threads", std::chrono::seconds(60), [&] {
            std::vector<std::thread> openers;
            for (int t = 0; t < 4; ++t) {
                openers.emplace_back([&] {
                    while (!go) std::this_thread::yield();
                    VQ9_OpenBoard(0, 0, nullptr, 0);
                    if (VQ9_GetErrors(0) != 0) ++withoutBoard;
                });
            }
            go = true;
            for (std::thread& t : openers) t.join();
        });
        EXPECT_EQ(withoutBoard, 0) << "round " << round;
        EXPECT_EQ(daemon.Server().OpenHandles(0), 1u) << "round " << round;
        EXPECT_EQ(daemon.Driver().RequestCount(drvreq::ALLOC_DMAB), allocsOfOneBoard * (round + 2));
        VQ9_CloseBoard(0);
        ASSERT_TRUE(daemon.WaitOpenHandles(0, 0));
    }
}

TEST_F(OpenClose, DeviceThatCannotBeOpenedIsLoggedWithTheSystemError) {
    InProcessDaemon daemon(2);
    KillSocket(daemon, 1);
    VQ9_OpenBoard(1, 0, nullptr, 0);
    EXPECT_EQ(VQ9_GetErrors(1), ErrIllegalParam);
    const auto lines = DriverErrors("VQ9_OpenBoard: CreateFile");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(ErrCode(ECONNREFUSED)), std::string::npos) << lines[0];
}

TEST_F(OpenClose, BoardHeldByAnotherProcessIsASharingViolation) {
    InProcessDaemon daemon;
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const std::string path = daemon.Server().BoardPath(0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const pf::DeviceHandle h = pf::OpenDevice(path);
        const char opened = h != pf::kInvalidDevice;
        char go;
        (void)!::write(fromChild[1], &opened, 1);
        (void)!::read(toChild[0], &go, 1);
        ::_exit(0);
    }
    char opened = 0;
    ASSERT_EQ(::read(fromChild[0], &opened, 1), 1);
    ASSERT_TRUE(opened);

    VQ9_OpenBoard(0, 0, nullptr, 0);
    EXPECT_EQ(VQ9_GetErrors(0), ErrIllegalParam);
    const auto lines = DriverErrors("VQ9_OpenBoard: CreateFile");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(ErrCode(pf::kErrSharingViolation)), std::string::npos) << lines[0];

    (void)!::write(toChild[1], "x", 1);
    ::waitpid(pid, nullptr, 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    // The daemon sees the child's handle go on its own time; until then the
    // tidy-up open at the end would be refused and leave the board list of
    // this directory to the next test.
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
}

TEST_F(OpenClose, BoardObjectThatCannotBeAllocatedLeavesTheDeviceClosed) {
    InProcessDaemon daemon;
    g_failNextLargeNothrowNew = true;
    VQ9_OpenBoard(0, 0, nullptr, 0);
    EXPECT_FALSE(g_failNextLargeNothrowNew);
    EXPECT_EQ(VQ9_GetErrors(0), ErrIllegalParam);
    const auto lines = DriverErrors("VQ9_OpenBoard: ClsQ9drv alloc failure");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(ErrCode(0)), std::string::npos) << lines[0];
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));

    VQ9_OpenBoard(0, 0, nullptr, 0);  // the board is free for the next open
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
}

void NoInterrupt() {}

// Each allocation of the open fails in turn, wherever it is: in the board
// list, the board object's constructor, the start-up or the notification
// thread's start. No exception reaches the caller, and a board that did not
// get into its slot has its device closed again. Returns how many opens left
// the slot empty.
int FailEachAllocationOfTheOpenInTurn(InProcessDaemon& daemon) {
    int emptySlots = 0;
    for (long k = 0;; ++k) {
        if (k == 100000) {
            ADD_FAILURE() << "the open never completed without a failed allocation";
            return emptySlots;
        }
        t_allocationsBeforeFailure = k;
        VQ9_OpenBoard(0, 0, NoInterrupt, 0);
        const bool failed = t_allocationsBeforeFailure == -1;
        t_allocationsBeforeFailure = -1;
        if (!failed) {
            EXPECT_EQ(VQ9_GetErrors(0), 0u);
            VQ9_CloseBoard(0);
            return emptySlots;
        }
        if (VQ9_GetErrors(0) == ErrIllegalParam) ++emptySlots;
        VQ9_CloseBoard(0);  // a board that opened all the same (a log line lost)
        if (!daemon.WaitOpenHandles(0, 0)) {
            ADD_FAILURE() << "allocation " << k << " left the device open";
            return emptySlots;
        }
    }
}

// The board list is made by the first open and kept while a board is open
// (or an open failed after making it); with board 1 open, every allocation
// of the open's own path is reached in order, the board object's included.
TEST_F(OpenClose, OpenWithAnyAllocationFailingThrowsNothingAndLeavesNoDeviceOpen) {
    InProcessDaemon daemon(2);
    EXPECT_GT(FailEachAllocationOfTheOpenInTurn(daemon), 0);
    VQ9_OpenBoard(1, 0, NoInterrupt, 0);
    ASSERT_EQ(VQ9_GetErrors(1), 0u);
    EXPECT_GT(FailEachAllocationOfTheOpenInTurn(daemon), 0);
    EXPECT_FALSE(DriverErrors("VQ9_OpenBoard: ClsQ9drv alloc failure").empty());
    VQ9_OpenBoard(0, 0, nullptr, 0);
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
}

TEST_F(OpenClose, ExportWhoseOperationThrowsLogsAndReturnsItsResultWithoutABoard) {
    InProcessDaemon daemon;
    VQ9_OpenBoard(0, 0, nullptr, 0);
    StartMillisecondOverflows(0);
    const uint32_t words[] = {0x82};
    int32_t fifoCount = 4;
    OpenIrqFifoBuffers(0, 46, words, 1, &fifoCount);
    ASSERT_EQ(fifoCount, 4);

    VQ9_InterruptEnable(0, 1);
    AdvanceMs(daemon.Board(), 1);
    AdvanceMs(daemon.Board(), 1);

    uint8_t dest[12];                // one entry: the fetch leaves one behind and logs so
    t_allocationsBeforeFailure = 0;  // the text of that log line
    EXPECT_EQ(FetchIrqFifoBuffers(0, 46, dest, sizeof dest), 0u);
    EXPECT_EQ(t_allocationsBeforeFailure, -1);
    t_allocationsBeforeFailure = -1;
    const auto lines = log.Matching("vq9drv: export failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("bad_alloc"), std::string::npos) << lines[0];

    EXPECT_EQ(FetchIrqFifoBuffers(0, 46, dest, sizeof dest), 12u);  // the board works on
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
    EXPECT_EQ(log.Matching("vq9drv: export failed").size(), 1u);
}

// Exports find their board without the board-list mutex: while boards open
// and close, calls on them see a whole board or none, and a board closed
// under a running call lives until that call ends.
TEST_F(OpenClose, ExportsRacingOpensAndClosesSeeAWholeBoardOrNone) {
    InProcessDaemon daemon(2);
    VQ9_OpenBoard(1, 0, nullptr, 0);
    VQ9_ChargeEnableSet(1, 1);
    const uint16_t charging = VQ9_ChargeEnableGet(1);
    ASSERT_NE(charging, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0}, found{0};
    auto caller = [&](uint32_t h) {
        while (!stop) {
            const uint32_t errors = VQ9_GetErrors(h);
            if (errors != 0 && errors != ErrIllegalParam) ++wrong;
            if (h == 1 && VQ9_ChargeEnableGet(h) != charging) ++wrong;
            if (errors == 0) ++found;
            std::this_thread::yield();  // leave the opening thread its share
        }
    };
    std::thread first(caller, 0), second(caller, 0), third(caller, 1);
    for (int i = 0; i < 10; ++i) {
        VQ9_OpenBoard(0, 0, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        VQ9_CloseBoard(0);
    }
    stop = true;
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(found, 0);
    EXPECT_EQ(VQ9_ChargeEnableGet(1), charging);  // the other board was never disturbed
    EXPECT_EQ(VQ9_GetErrors(0), uint32_t{ErrIllegalParam});
}

// A third thread is in a call on the board when it is closed and opened
// again: the new board is made only once the old one has shut down, so the
// old board's shutdown cannot switch off what the new one set up.
TEST_F(OpenClose, ReopenDuringACallOnTheClosedBoardStartsAfterItsShutdown) {
    InProcessDaemon daemon;
    VQ9_OpenBoard(0, 0, nullptr, 0);
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    const uint32_t mc1AfterOpen = daemon.Board().PeekReg(bridge::MC1);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> held;
    daemon.Driver().SetBeforeRequest([&](uint32_t code) {
        if (code != drvreq::GET_ADDRESS) return;
        held.set_value();
        released.wait();
    });
    RunWithHangGuard("reopen during a call", std::chrono::seconds(60), [&] {
        std::thread caller([] { VQ9_GetAddress(0); });
        held.get_future().wait();
        VQ9_CloseBoard(0);
        std::future<void> reopened =
            std::async(std::launch::async, [] { VQ9_OpenBoard(0, 0, nullptr, 0); });
        EXPECT_EQ(reopened.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "the board was opened again while the closed one was still in a call";
        release.set_value();
        reopened.wait();
        VQ9_WatchdogPeriodSet(0, 3);
        VQ9_WatchdogEnableSet(0, 1);
        VQ9_InterruptEnable(0, 1);
        caller.join();
    });
    daemon.Driver().SetBeforeRequest(nullptr);

    EXPECT_EQ(VQ9_GetErrors(0), 0u);
    EXPECT_TRUE(daemon.Board().Watchdog().enabled);
    EXPECT_EQ(daemon.Board().PeekReg(bridge::IER) & bridge::IRQ_BOARD, bridge::IRQ_BOARD);
    EXPECT_EQ(daemon.Board().PeekReg(bridge::MC1), mc1AfterOpen);
}

// An error callback that closes its board and opens it again runs inside a
// call of the closed board: the open does not wait for that board to go.
uint32_t g_reopenedErrors = 0;

void ReopenFromErrorCallback(uint32_t) {
    VQ9_SetErrCallback(0, nullptr);
    VQ9_CloseBoard(0);
    VQ9_OpenBoard(0, 0, nullptr, 0);
    g_reopenedErrors = VQ9_GetErrors(0);
}

TEST_F(OpenClose, ReopenFromAnErrorCallbackOfTheClosedBoardDoesNotWaitForItself) {
    InProcessDaemon daemon;
    VQ9_OpenBoard(0, 0, nullptr, 0);
    VQ9_SetErrCallback(0, ReopenFromErrorCallback);
    g_reopenedErrors = 0xFFFFFFFF;
    RunWithHangGuard("reopen from an error callback", std::chrono::seconds(60),
                     [] { VQ9_DIOReadBank(0, 3); });  // group 3: ErrIllegalParam
    EXPECT_EQ(g_reopenedErrors, 0u);
    EXPECT_EQ(VQ9_DIOWriteBankGet(0, 0), 0u);
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
}

TEST_F(OpenClose, BoardListIsRefreshedOnlyAfterTheLastBoardCloses) {
    InProcessDaemon daemon(2);
    const std::string path = daemon.Server().BoardPath(1);
    ASSERT_EQ(::rename(path.c_str(), (path + "-away").c_str()), 0);
    VQ9_OpenBoard(0, 0, nullptr, 0);
    ASSERT_EQ(::rename((path + "-away").c_str(), path.c_str()), 0);

    VQ9_OpenBoard(1, 0, nullptr, 0);  // installed meanwhile, but the list holds one board
    EXPECT_EQ(VQ9_GetErrors(1), ErrIllegalParam);
    EXPECT_EQ(DriverErrors("VQ9_OpenBoard: Invalid Board Handle=0x1, Max Hnd=0x0").size(), 1u);

    VQ9_CloseBoard(0);
    VQ9_OpenBoard(1, 0, nullptr, 0);
    EXPECT_EQ(VQ9_GetErrors(1), 0u);
}

}  // namespace
