// The vq9sim daemon as its own process: configured inputs, the control
// channel beside an application's open handle, and a clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ace_log_capture.h"
#include "control_channel.h"
#include "daemon_child.h"
#include "device_directory.h"
#include "driver_protocol.h"
#include "hang_guard.h"
#include "vq9drv.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own daemon process that serves two boards and reads the config.json written
// into the daemon's directory; State and Set talk to it over the control channel in that same
// directory.
class DaemonProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        // The single entry in "boards" is board 0's setup, which the first test reads back: 1.25
        // on input 3 and 4660 in the second din bank; board 1 has no entry.
        std::ofstream(dir / "config.json")
            << R"({"boards": [{"ain": {"3": 1.25}, "din": [0, 4660, 0],
                               "clock_in": {"3": 5000000}}]})";
        // The file is written before Serve, so it exists when the daemon is given its path.
        daemon.Serve({"--boards", "2", "--config", (dir / "config.json").string()});
    }

    // If the request fails, EXPECT reports it and the test goes on; reply is then still null, so
    // the value returned is null too.
    nlohmann::json State(unsigned board) {
        nlohmann::json reply;
        std::string error;
        EXPECT_TRUE(vq9sim::SendControlRequest(
            dir.string(), {{"command", "state"}, {"board", board}}, &reply, &error))
            << error;
        return reply["state"];
    }

    // Returns the whole reply so that callers can check both "ok" and "error"; the value always
    // goes as a string, such as "0x00A5".
    nlohmann::json Set(unsigned board, const std::string& key, const std::string& value) {
        nlohmann::json reply;
        std::string error;
        EXPECT_TRUE(vq9sim::SendControlRequest(
            dir.string(), {{"command", "set"}, {"board", board}, {"key", key}, {"value", value}},
            &reply, &error))
            << error;
        return reply;
    }

    DaemonChild daemon;
    // This reference is valid because daemon is declared first and so is constructed before it.
    const fs::path& dir = daemon.Dir();
};

TEST_F(DaemonProcess, ServesConfiguredBoardsAndAnswersWhileABoardIsOpen) {
    nlohmann::json state = State(0);
    EXPECT_EQ(state["ain"][3], 1.25);
    // dio_in[1] is the din entry of config.json at index 1.
    EXPECT_EQ(state["dio_in"][1], 4660);
    for (const char* key :
         {"dac", "trim", "dio_out", "dio_in", "eeprom", "watchdog", "battery", "counters", "ain"}) {
        EXPECT_TRUE(state.contains(key)) << key;
    }
    EXPECT_EQ(state["counters"].size(), 6u);
    EXPECT_EQ(state["eeprom"].get<std::string>().size(), 512u);

    VQ9_OpenBoard(1, 0, nullptr, 0);
    ASSERT_EQ(VQ9_GetErrors(1), 0u);
    // Shows the control channel working while an application handle holds board 1: the value set
    // as din bank 2 is what VQ9_DIOReadBank then returns.
    EXPECT_EQ(Set(1, "din.2", "0x00A5")["ok"], true);
    EXPECT_EQ(VQ9_DIOReadBank(1, 2), 0x00A5);
    VQ9_WriteDAC(1, 2, -1234);
    VQ9_DIOWriteBankSet(1, 0, 0x8001);
    state = State(1);
    EXPECT_EQ(state["dac"][2], -1234);
    EXPECT_EQ(state["dio_out"][0], 0x8001);

    // A key the daemon refuses still gets a reply: ok is false and an error text is given, while
    // SendControlRequest itself succeeds.
    const nlohmann::json refused = Set(1, "ain.16", "1");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused.contains("error"));
    VQ9_CloseBoard(1);
}

TEST_F(DaemonProcess, StopsOnSigtermAndRemovesItsSockets) {
    // Each board's socket is named boardN inside the class directory of the daemon's directory.
    const fs::path classDir = dir / vq9platform::ClassDirectoryName(drvreq::kInterfaceClass);
    EXPECT_TRUE(fs::exists(classDir / "board1"));
    const pid_t pid = daemon.Pid();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    daemon.Forget();
    // WIFEXITED is false for a process that the signal killed, so this passes only if the daemon
    // handled SIGTERM and exited with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(classDir / "board0"));
    EXPECT_FALSE(fs::exists(classDir / "board1"));
    EXPECT_FALSE(fs::exists(dir / vq9platform::kControlSocketName));
}

// Does nothing: it is passed to VQ9_OpenBoard below so that the board has the notification wait
// whose WAIT_NOTIFY log line the test checks.
void NoInterrupt() {}

// Stops `pid` and returns once the system shows it stopped (a hang guard,
// not a timing check): the signal arrives a while after kill returns.
bool StopProcess(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // The stat line looks like "42 (name) T ...". The search runs back from the last ')'
        // because the name may itself hold spaces or parentheses, and T is the stopped state.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');  // the state follows the command name
        // An empty or short read, before the process shows as stopped, leaves the loop polling
        // every 5 ms until the deadline.
        if (close != std::string::npos && text.compare(close, 3, ") T") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A stopped daemon answers nothing: the call in flight fails after the
// request time-out, later ones fail at once, and the board still closes,
// its notification thread's wait ended. A new daemon then serves the board
// opened again.
TEST_F(DaemonProcess, BoardOfAStoppedDaemonFailsItsCallsAndStillCloses) {
    AceLogCapture log;  // the failed requests' lines
    VQ9_OpenBoard(0, 0, NoInterrupt, 0);
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    const pid_t pid = daemon.Pid();
    RunWithHangGuard("calls and close of a board whose daemon is stopped",
                     std::chrono::seconds(120), [&] {
                         ASSERT_TRUE(StopProcess(pid));
                         // The stopped daemon never answers, so this read returns 0 only after the
                         // request time-out.
                         EXPECT_EQ(VQ9_RegRead(0, 0x0FC), 0);  // no answer: the time-out
                         const auto start = std::chrono::steady_clock::now();
                         // The handle already met the time-out, so this read must fail in under a
                         // second and not wait again.
                         EXPECT_EQ(VQ9_RegRead(0, 0x0FC), 0);
                         EXPECT_LT(SecondsSince(start), 1.0) << "a lost handle fails at once";
                         // The close runs inside the guard because it has to end the notification
                         // thread's wait on a daemon that does not answer.
                         VQ9_CloseBoard(0);
                     });
    // The address is printed right-aligned in eight characters; ErrCode is the code the time-out
    // gives.
    EXPECT_FALSE(log.Matching("ClsQ9drv::ReadMem: address=0x      FC, ErrCode=0x6E,").empty());
    EXPECT_FALSE(log.Matching("ClsQ9drv::svc DeviceIoControl-WAIT_NOTIFY").empty());

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    daemon.Forget();
    daemon.Serve({"--boards", "2", "--config", (dir / "config.json").string()});
    VQ9_OpenBoard(0, 0, NoInterrupt, 0);
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
    VQ9_WriteDAC(0, 2, -1234);
    // The DAC value written through the API shows up in the new daemon's state.
    EXPECT_EQ(State(0)["dac"][2], -1234);
    VQ9_CloseBoard(0);
}

}  // namespace
