// The vq9sim daemon as its own process: configured inputs, the control
// channel beside an application's open handle, a clean stop, and a daemon
// that is killed or stopped under a board in use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ace_log_capture.h"
#include "control_channel.h"
#include "daemon_child.h"
#include "device_directory.h"
#include "driver_protocol.h"
#include "hang_guard.h"
#include "platform.h"
#include "vq9drv.h"

namespace {

namespace fs = std::filesystem;

class DaemonProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir / "config.json")
            << R"({"boards": [{"ain": {"3": 1.25}, "din": [0, 4660, 0],
                               "clock_in": {"3": 5000000}}]})";
        daemon.Serve({"--boards", "2", "--config", (dir / "config.json").string()});
    }

    DaemonChild daemon;
    const fs::path& dir = daemon.Dir();
};

TEST_F(DaemonProcess, ServesConfiguredBoardsAndAnswersWhileABoardIsOpen) {
    nlohmann::json state = daemon.State(0);
    EXPECT_EQ(state["ain"][3], 1.25);
    EXPECT_EQ(state["dio_in"][1], 4660);
    for (const char* key :
         {"dac", "trim", "dio_out", "dio_in", "eeprom", "watchdog", "battery", "counters", "ain"}) {
        EXPECT_TRUE(state.contains(key)) << key;
    }
    EXPECT_EQ(state["counters"].size(), 6u);
    EXPECT_EQ(state["eeprom"].get<std::string>().size(), 512u);

    VQ9_OpenBoard(1, 0, nullptr, 0);
    ASSERT_EQ(VQ9_GetErrors(1), 0u);
    EXPECT_EQ(daemon.Set(1, "din.2", "0x00A5")["ok"], true);
    EXPECT_EQ(VQ9_DIOReadBank(1, 2), 0x00A5);
    VQ9_WriteDAC(1, 2, -1234);
    VQ9_DIOWriteBankSet(1, 0, 0x8001);
    state = daemon.State(1);
    EXPECT_EQ(state["dac"][2], -1234);
    EXPECT_EQ(state["dio_out"][0], 0x8001);

    const nlohmann::json refused = daemon.Set(1, "ain.16", "1");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused.contains("error"));
    VQ9_CloseBoard(1);
}

TEST_F(DaemonProcess, StopsOnSigtermAndRemovesItsSockets) {
    const fs::path classDir = dir / vq9platform::ClassDirectoryName(drvreq::kInterfaceClass);
    EXPECT_TRUE(fs::exists(classDir / "board1"));
    const pid_t pid = daemon.Pid();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    daemon.Forget();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(classDir / "board0"));
    EXPECT_FALSE(fs::exists(classDir / "board1"));
    EXPECT_FALSE(fs::exists(dir / vq9platform::kControlSocketName));
}

void NoInterrupt() {}

// Stops `pid` and returns once the system shows it stopped (a hang guard,
// not a timing check): the signal arrives a while after kill returns.
bool StopProcess(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');  // the state follows the command name
        if (close != std::string::npos && text.compare(close, 3, ") T") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds the whole process has used.
double ProcessCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Generous bound on one call of a board whose daemon is gone or stopped: the
// request time-out, and room for a loaded machine.
const double kCallBound = vq9platform::kRequestTimeoutMs / 1000.0 + 5;

// A stopped daemon answers nothing: the call in flight fails after the
// request time-out, raising ErrTimeout, without spinning while it waits;
// later ones fail at once, and the board still closes, its notification
// thread's wait ended. A new daemon then serves the board opened again.
TEST_F(DaemonProcess, BoardOfAStoppedDaemonFailsItsCallsAndStillCloses) {
    AceLogCapture log;  // the failed requests' lines
    VQ9_OpenBoard(0, 0, NoInterrupt, 0);
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    const pid_t pid = daemon.Pid();
    RunWithHangGuard(
        "calls and close of a board whose daemon is stopped", std::chrono::seconds(120), [&] {
            ASSERT_TRUE(StopProcess(pid));
            auto start = std::chrono::steady_clock::now();
            const double cpu = ProcessCpuSeconds();
            EXPECT_EQ(VQ9_RegRead(0, 0x0FC), 0);  // no answer: the time-out
            const double waited = SecondsSince(start);
            EXPECT_LT(ProcessCpuSeconds() - cpu, 0.5 * waited) << "the call spun while it waited";
            EXPECT_EQ(VQ9_GetErrors(0), static_cast<uint32_t>(ErrTimeout));
            start = std::chrono::steady_clock::now();
            EXPECT_EQ(VQ9_RegRead(0, 0x0FC), 0);
            EXPECT_LT(SecondsSince(start), 1.0) << "a lost handle fails at once";

            // An open that meets the stopped daemon fails after the
            // time-out and holds up no call and no close meanwhile.
            start = std::chrono::steady_clock::now();
            std::thread opener([] { VQ9_OpenBoard(1, 0, nullptr, 0); });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto during = std::chrono::steady_clock::now();
            VQ9_WriteDAC(0, 2, 0);
            EXPECT_LT(SecondsSince(during), 1.0) << "a call waited for the open";
            during = std::chrono::steady_clock::now();
            VQ9_CloseBoard(0);
            EXPECT_LT(SecondsSince(during), 1.0) << "a close waited for the open";
            opener.join();
            EXPECT_LT(SecondsSince(start), kCallBound);
            EXPECT_EQ(VQ9_GetErrors(1), static_cast<uint32_t>(ErrIllegalParam));
        });
    EXPECT_FALSE(log.Matching("ClsQ9drv::ReadMem: address=0x      FC, ErrCode=0x6E,").empty());
    EXPECT_FALSE(log.Matching("ClsQ9drv::svc DeviceIoControl-WAIT_NOTIFY").empty());
    EXPECT_FALSE(log.Matching("VQ9_OpenBoard: CreateFile, ErrCode=0x6E,").empty());

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    daemon.Forget();
    daemon.Serve({"--boards", "2", "--config", (dir / "config.json").string()});
    VQ9_OpenBoard(0, 0, NoInterrupt, 0);
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
    VQ9_WriteDAC(0, 2, -1234);
    EXPECT_EQ(daemon.State(0)["dac"][2], -1234);
    VQ9_CloseBoard(0);
}

// One call of every export but open, close and VQ9_GetErrors, on board 0.
struct ExportCall {
    const char* name;
    std::function<void()> call;
};

std::vector<ExportCall> EveryExport() {
    static const uint8_t list[] = {0x83};
    static const uint32_t words[] = {0x48};
    static uint16_t results[16], status[4];
    static uint8_t entries[64];
    static int32_t fifoCount;
    return {
        {"VQ9_GetAddress", [] { VQ9_GetAddress(0); }},
        {"VQ9_SetErrCallback", [] { VQ9_SetErrCallback(0, nullptr); }},
        {"VQ9_RegRead", [] { VQ9_RegRead(0, 0x0FC); }},
        {"VQ9_RegWrite", [] { VQ9_RegWrite(0, 0x04C, 0); }},
        {"VQ9_InterruptEnable", [] { VQ9_InterruptEnable(0, 1); }},
        {"VQ9_InterruptStatus", [] { VQ9_InterruptStatus(0, status); }},
        {"VQ9_I2CRead", [] { VQ9_I2CRead(0, 0x40); }},
        {"VQ9_I2CWrite", [] { VQ9_I2CWrite(0, 0x40, 1); }},
        {"VQ9_ResetADC", [] { VQ9_ResetADC(0, list); }},
        {"VQ9_ReadADC", [] { VQ9_ReadADC(0, results); }},
        {"VQ9_StartADC", [] { VQ9_StartADC(0); }},
        {"VQ9_WaitDoneADC", [] { VQ9_WaitDoneADC(0, results); }},
        {"VQ9_WriteDAC", [] { VQ9_WriteDAC(0, 1, 100); }},
        {"VQ9_WriteTrimDAC", [] { VQ9_WriteTrimDAC(0, 1, 100); }},
        {"VQ9_BackupEnableGet", [] { VQ9_BackupEnableGet(0); }},
        {"VQ9_BackupEnableSet", [] { VQ9_BackupEnableSet(0, 1); }},
        {"VQ9_ChargeEnableGet", [] { VQ9_ChargeEnableGet(0); }},
        {"VQ9_ChargeEnableSet", [] { VQ9_ChargeEnableSet(0, 1); }},
        {"VQ9_WatchdogTimeout", [] { VQ9_WatchdogTimeout(0); }},
        {"VQ9_WatchdogEnableGet", [] { VQ9_WatchdogEnableGet(0); }},
        {"VQ9_WatchdogEnableSet", [] { VQ9_WatchdogEnableSet(0, 0); }},
        {"VQ9_WatchdogPeriodGet", [] { VQ9_WatchdogPeriodGet(0); }},
        {"VQ9_WatchdogPeriodSet", [] { VQ9_WatchdogPeriodSet(0, 1); }},
        {"VQ9_WatchdogReset", [] { VQ9_WatchdogReset(0); }},
        {"VQ9_DIOReadBank", [] { VQ9_DIOReadBank(0, 1); }},
        {"VQ9_DIOWriteBankGet", [] { VQ9_DIOWriteBankGet(0, 1); }},
        {"VQ9_DIOWriteBankSet", [] { VQ9_DIOWriteBankSet(0, 1, 0x00FF); }},
        {"VQ9_DIOEdgeGet", [] { VQ9_DIOEdgeGet(0, 1); }},
        {"VQ9_DIOEdgeSet", [] { VQ9_DIOEdgeSet(0, 1, 1); }},
        {"VQ9_DIOCapEnableGet", [] { VQ9_DIOCapEnableGet(0, 1); }},
        {"VQ9_DIOCapEnableSet", [] { VQ9_DIOCapEnableSet(0, 1, 1, 1); }},
        {"VQ9_DIOCapReset", [] { VQ9_DIOCapReset(0, 1, 1); }},
        {"VQ9_DIOCapStatus", [] { VQ9_DIOCapStatus(0, 1); }},
        {"VQ9_DIOIntEnableGet", [] { VQ9_DIOIntEnableGet(0, 1); }},
        {"VQ9_DIOIntEnableSet", [] { VQ9_DIOIntEnableSet(0, 1, 1); }},
        {"VQ9_DIOModeGet", [] { VQ9_DIOModeGet(0, 1); }},
        {"VQ9_DIOModeSet", [] { VQ9_DIOModeSet(0, 1, 1); }},
        {"VQ9_DO_SetActive", [] { VQ9_DO_SetActive(0, 3); }},
        {"VQ9_DO_SetInActive", [] { VQ9_DO_SetInActive(0, 3); }},
        {"VQ9_CounterModeSet", [] { VQ9_CounterModeSet(0, 1, 1); }},
        {"VQ9_CounterModeGet", [] { VQ9_CounterModeGet(0, 1); }},
        {"VQ9_CounterEnableSet", [] { VQ9_CounterEnableSet(0, 1, 1); }},
        {"VQ9_CounterPreload", [] { VQ9_CounterPreload(0, 1, 1000); }},
        {"VQ9_CounterLoadTrigSet", [] { VQ9_CounterLoadTrigSet(0, 1, 1); }},
        {"VQ9_CounterLatchSourceSet", [] { VQ9_CounterLatchSourceSet(0, 1, 1); }},
        {"VQ9_CounterReadLatch", [] { VQ9_CounterReadLatch(0, 1); }},
        {"VQ9_CounterCapStatus", [] { VQ9_CounterCapStatus(0); }},
        {"VQ9_CounterCapFlagsReset", [] { VQ9_CounterCapFlagsReset(0, 1); }},
        {"VQ9_CounterSoftIndex", [] { VQ9_CounterSoftIndex(0, 1); }},
        {"VQ9_CounterIntSourceSet", [] { VQ9_CounterIntSourceSet(0, 1, 1); }},
        {"OpenIrqFifoBuffers",
         [] {
             fifoCount = 4;
             OpenIrqFifoBuffers(0, 2, words, 1, &fifoCount);
         }},
        {"FetchIrqFifoBuffers", [] { FetchIrqFifoBuffers(0, 1, entries, sizeof entries); }},
        {"CloseIrqFifoBuffers", [] { CloseIrqFifoBuffers(0, 2); }},
    };
}

// The error callback of the board whose daemon died scans the board again:
// the scan fails and raises, and the callback is not called again from
// inside itself.
std::atomic<int> g_callbacks{0};
void ScanFromCallback(uint32_t) {
    ++g_callbacks;
    uint16_t result[1];
    VQ9_ReadADC(0, result);
}

// The daemon dies while a call, a scan and the notification thread's wait
// are in flight: each returns within a time-out, as does every export after
// it, none spins, each raises ErrTimeout, the log holds a few lines a
// second and counts the rest, and the notification thread ends. After a new
// daemon starts, a close and an open give a working board.
TEST_F(DaemonProcess, KilledDaemonFailsEveryCallBoundedAndAReopenAfterARestartWorks) {
    AceLogCapture log;
    VQ9_OpenBoard(0, 0, NoInterrupt, 0);
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    static const uint8_t list[] = {0x83};  // channel 3, last entry
    VQ9_ResetADC(0, list);
    static const uint32_t words[] = {0x48};
    int32_t fifoCount = 4;
    OpenIrqFifoBuffers(0, 1, words, 1, &fifoCount);
    ASSERT_EQ(fifoCount, 4);
    ASSERT_EQ(VQ9_GetErrors(0), 0u);

    const pid_t pid = daemon.Pid();
    RunWithHangGuard("calls of a board whose daemon was killed", std::chrono::seconds(180), [&] {
        std::atomic<bool> killed{false};
        std::atomic<int> slowCalls{0};
        // Calls until the kill and one after it, each timed.
        auto untilKilled = [&](std::function<void()> call) {
            bool last = false;
            do {
                last = killed;
                const auto start = std::chrono::steady_clock::now();
                call();
                if (SecondsSince(start) > kCallBound) ++slowCalls;
            } while (!last);
        };
        std::thread calls(untilKilled, [] { VQ9_DIOWriteBankSet(0, 1, VQ9_DIOReadBank(0, 1)); });
        std::thread scans(untilKilled, [] {
            uint16_t result[1];
            VQ9_StartADC(0);
            VQ9_WaitDoneADC(0, result);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ::waitpid(pid, nullptr, 0);
        daemon.Forget();
        killed = true;
        calls.join();
        scans.join();
        EXPECT_EQ(slowCalls, 0) << "a call in flight took longer than a time-out";
        const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log.Matching("ClsQ9drv::svc DeviceIoControl-WAIT_NOTIFY").empty() &&
               std::chrono::steady_clock::now() < waitEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(log.Matching("ClsQ9drv::svc DeviceIoControl-WAIT_NOTIFY").empty())
            << "the notification thread's wait did not end";

        // Every export once: each within a time-out, together at a fraction
        // of a core even with a quiet second after them.
        log.Clear();
        VQ9_GetErrors(0);
        const auto start = std::chrono::steady_clock::now();
        const double cpu = ProcessCpuSeconds();
        for (const ExportCall& e : EveryExport()) {
            const auto callStart = std::chrono::steady_clock::now();
            e.call();
            EXPECT_LT(SecondsSince(callStart), kCallBound) << e.name;
        }
        uint16_t untouched[1] = {0xBEEF};
        VQ9_ReadADC(0, untouched);
        EXPECT_EQ(untouched[0], 0xBEEF) << "a scan that reached no driver copied results";
        EXPECT_EQ(VQ9_GetErrors(0) & ~static_cast<uint32_t>(ErrI2C),
                  static_cast<uint32_t>(ErrTimeout));
        VQ9_RegWrite(0, 0x04C, 0);  // a request alone, no wait on the hardware
        EXPECT_EQ(VQ9_GetErrors(0), static_cast<uint32_t>(ErrTimeout));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double wall = SecondsSince(start);
        EXPECT_LT(ProcessCpuSeconds() - cpu, 0.5 * wall) << "the calls spin";

        g_callbacks = 0;
        VQ9_SetErrCallback(0, ScanFromCallback);
        uint8_t entry[12];
        EXPECT_EQ(FetchIrqFifoBuffers(0, 1, entry, sizeof entry), 0u);
        EXPECT_EQ(g_callbacks, 1);
        EXPECT_NE(VQ9_GetErrors(0) & ErrTimeout, 0u);
        VQ9_SetErrCallback(0, nullptr);

        // At most five lines a second, and a count of those held back.
        const double logged = SecondsSince(start);
        const size_t lines = log.Lines().size();
        EXPECT_LE(lines, static_cast<size_t>(5 * (logged + 2))) << "the log is not rate-limited";
        EXPECT_FALSE(log.Matching("similar lines suppressed").empty());
    });

    daemon.Serve({"--boards", "2", "--config", (dir / "config.json").string()});
    RunWithHangGuard("close and open after a restart", std::chrono::seconds(60), [] {
        VQ9_CloseBoard(0);
        VQ9_OpenBoard(0, 0, NoInterrupt, 0);
    });
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    VQ9_ResetADC(0, list);
    uint16_t result[1] = {0};
    VQ9_ReadADC(0, result);
    EXPECT_EQ(result[0], 4096);  // 1.25 V
    VQ9_WriteDAC(0, 2, -1234);
    EXPECT_EQ(daemon.State(0)["dac"][2], -1234);
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
    VQ9_CloseBoard(0);
}

// A client killed between its VQ9_StartADC and VQ9_WaitDoneADC leaves the
// sequencer running its scan program from the client's DMA buffer. When the
// client's last handle has gone, the daemon has stopped the sequencer and the
// board interrupt and freed the buffers, and the next open meets no bus error.
TEST_F(DaemonProcess, ClientKilledDuringAScanLeavesNothingRunningOnItsFreedBuffers) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        ::close(ready[0]);
        VQ9_OpenBoard(0, 0, NoInterrupt, 0);
        const uint8_t list[] = {3 | 0x80};
        VQ9_ResetADC(0, list);
        VQ9_InterruptEnable(0, 1);
        VQ9_StartADC(0);
        const char scanning = VQ9_GetErrors(0) == 0 ? 1 : 0;
        if (::write(ready[1], &scanning, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char scanning = 0;
    const bool heard = ::read(ready[0], &scanning, 1) == 1;
    ::close(ready[0]);
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    ASSERT_TRUE(heard && scanning) << "the client did not start its scan";

    const auto stopped = [&] {
        nlohmann::json reply;
        std::string error;
        vq9sim::SendControlRequest(dir.string(),
                                   {{"command", "state"}, {"board", 0}, {"registers", true}},
                                   &reply, &error);
        const nlohmann::json& bridge = reply["state"]["bridge"];
        return bridge.is_object() && (bridge["0x0FC"].get<uint32_t>() & 0x2000) == 0 &&
               (bridge["0x0DC"].get<uint32_t>() & 0x0040) == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stopped()) << "sequencer or board interrupt still on after the client died";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // board time for a stray fetch

    VQ9_OpenBoard(0, 0, NoInterrupt, 0);
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
    const uint8_t list[] = {3 | 0x80};
    VQ9_ResetADC(0, list);
    uint16_t result[1] = {0};
    VQ9_ReadADC(0, result);
    EXPECT_EQ(result[0], 4096);  // 1.25 V
    VQ9_CloseBoard(0);
    EXPECT_EQ(daemon.State(0)["model_errors"], nlohmann::json::array());
}

}  // namespace
