// What the simulator shows of a board driven through the library: the
// request trace line by line, and the register dump of the state request.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_regs.h"
#include "control_channel.h"
#include "device_directory.h"
#include "driver_protocol.h"
#include "open_board_fixture.h"
#include "trace_log.h"
#include "vq9drv.h"

// Checks what the simulator reports about a board driven through the library. TracedBoard attaches
// a TraceLog to the in-process daemon's server. NewLines returns only the trace lines written
// since its previous call, so a test calls it once to drop earlier output, acts, then calls it
// again. StateWithRegisters answers a state request in process and returns the register dump along
// with the usual state. The last test spawns a real vq9sim serve with --trace, drives it through
// the library, then reads both the trace file and the output of a separate state --registers
// command.
extern char** environ;

namespace {

// Uppercase hex with a 0x prefix and no padding, as the trace prints words: 0xA04000D0 stays
// "0xA04000D0" and 0 becomes "0x0". Sixteen bytes hold "0x", eight digits and the terminator.
std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// A file that cannot be opened yields an empty vector, because the first getline already fails.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Board 0 opened through the library, traced into a file from before the
// open on.
class TracedBoard : public OpenBoardTest {
  protected:
    // path is declared before trace, so it is built first and trace(path) receives the finished
    // string.
    TracedBoard() : path(daemon.Dir() + "/trace.log"), trace(path) {
        trace.Attach(daemon.Server());
    }

    // The lines written since the previous call.
    std::vector<std::string> NewLines() {
        // The whole file is reread on every call, and seen marks how many lines earlier calls
        // already returned.
        std::vector<std::string> all = ReadLines(path);
        std::vector<std::string> fresh(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        return fresh;
    }

    nlohmann::json StateWithRegisters() {
        const nlohmann::json request{{"command", "state"}, {"board", 0}, {"registers", true}};
        // The board list holds only this fixture's board, so "board": 0 selects it. A reply with
        // ok false is reported as a failure, but the test still goes on.
        const nlohmann::json reply =
            nlohmann::json::parse(vq9sim::AnswerControlRequest({&board}, request.dump()));
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply["state"];
    }

    std::string path;
    vq9sim::TraceLog trace;
    size_t seen = 0;
};

TEST_F(TracedBoard, EepromReadShowsEachAccessThenItsRequestInOrder) {
    NewLines();
    EXPECT_EQ(VQ9_I2CRead(h, 0x40), 0x80);
    const std::string mc2 = Hex(board.PeekReg(bridge::MC2));
    // Each RM line comes before the REQ line of its own request. "<word>" stands for the transfer
    // word the bridge hands back, which is filled in for each handshake.
    const std::vector<std::string> handshakeTail = {
        "REQ 0x0 WRITE_MEM ok", "RM 0x0 0x100 " + mc2, "REQ 0x0 READ_MEM ok", "RM 0x0 0x8C <word>",
        "REQ 0x0 READ_MEM ok",  "RM 0x0 0x8C <word>",  "REQ 0x0 READ_MEM ok",
    };
    std::vector<std::string> expected;
    // Appends the lines of one handshake. The I2C line falls between the write of 0x10001 to 0x100
    // and that write's REQ line, because the transfer runs inside that request.
    auto handshake = [&](const std::string& sent, const std::string& result) {
        expected.insert(expected.end(), {"WM 0x0 0x8C " + sent, "REQ 0x0 WRITE_MEM ok",
                                         "WM 0x0 0x100 0x10001", "I2C 0x0 " + sent + " " + result});
        for (std::string line : handshakeTail) {
            const size_t at = line.find("<word>");
            // 6 is the length of "<word>".
            if (at != std::string::npos) line.replace(at, 6, result);
            expected.push_back(line);
        }
    };
    handshake("0xA04000D0", "0xA04000D0");
    handshake("0xA10000D0", "0xA18000D0");  // the EEPROM's 0x80 in bits 23-16
    // After the second handshake the transfer word is read once more.
    expected.insert(expected.end(), {"RM 0x0 0x8C 0xA18000D0", "REQ 0x0 READ_MEM ok"});
    EXPECT_EQ(NewLines(), expected);
}

// The RPS program's DEBI transfers are traced where they happen, inside the
// host write that starts the scan; its own bridge register accesses are not
// requests and show no RM or WM line.
TEST_F(TracedBoard, ScanShowsTheProgramsControllerWritesInsideTheStartRequest) {
    const uint8_t pollList[] = {3, 5 | 0x80};
    VQ9_ResetADC(h, pollList);
    // Drops the lines of the reset, so that only lines from the scan remain.
    NewLines();
    uint16_t results[2];
    VQ9_ReadADC(h, results);
    const std::vector<std::string> lines = NewLines();
    ASSERT_FALSE(lines.empty());
    // The write to MC2 (0x100) that starts the scan. The program's CW lines follow it and come
    // before that write's REQ line.
    EXPECT_EQ(lines[0], "WM 0x0 0x100 0x8000800");
    size_t selects = 0;  // the channel select words, at least one per entry
    size_t i = 1;
    // rfind(x, 0) == 0 tests for a prefix. The loop stops at the first REQ line, and every line
    // before it must be a controller write to 0x84 or 0x86.
    for (; i < lines.size() && lines[i].rfind("REQ", 0) != 0; ++i) {
        const bool select =
            lines[i].rfind("CW 0x0 0x84 ", 0) == 0 || lines[i].rfind("CW 0x0 0x86 ", 0) == 0;
        EXPECT_TRUE(select) << lines[i];
        ++selects;
    }
    EXPECT_GE(selects, 2u) << ::testing::PrintToString(lines);
    // The loop must end on a REQ line rather than run off the end.
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i], "REQ 0x0 WRITE_MEM ok");
    // Each register request makes one access, and its REQ line comes
    // before the next request's access.
    bool open = false;
    // open is true from an RM or WM line until the next REQ line. CW, SER and the other kinds
    // leave it unchanged.
    for (const std::string& line : lines) {
        if (line.rfind("RM", 0) == 0 || line.rfind("WM", 0) == 0) {
            EXPECT_FALSE(open) << "second access in one request: " << line;
            open = true;
        } else if (line.rfind("REQ", 0) == 0) {
            open = false;
        }
    }
    EXPECT_FALSE(open);
}

TEST_F(TracedBoard, SerialOutputShowsItsTargetAndWord) {
    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> contains;  // in this order, other lines between
    };
    const Case cases[] = {
        {"DAC 1", [] { VQ9_WriteDAC(h, 1, 100); }, {"SER 0x0 dac1 0xF00C064"}},
        {"negative DAC 2",
         [] { VQ9_WriteDAC(h, 2, -5); },
         {"CW 0x0 0x82 0x4", "SER 0x0 dac2 0xF004005"}},
        {"trim channel 0 at its serial address 0x0A",
         [] { VQ9_WriteTrimDAC(h, 0, 0x55); },
         {"SER 0x0 trim 0xA55"}},
    };
    for (const Case& c : cases) {
        NewLines();
        c.act();
        const std::vector<std::string> lines = NewLines();
        size_t at = 0;
        // at is never reset, so each wanted line must come after the one before it. A missing line
        // leaves at at lines.size(), and every later want fails as well.
        for (const std::string& want : c.contains) {
            while (at < lines.size() && lines[at] != want) ++at;
            EXPECT_LT(at, lines.size()) << c.what << ": no '" << want << "' in order";
        }
    }
}

// A failed request reaches no register, so its REQ line stands alone.
TEST_F(TracedBoard, FailedRequestShowsItsErrorAndNoAccess) {
    struct Case {
        const char* what;
        std::function<void()> act;
        const char* line;
    };
    const Case cases[] = {
        {"injected failure",
         [this] {
             // The injected failure covers READ_MEM only and is cleared with 0 afterwards. The
             // trace prints the errno in hex: EIO 5 shows as 0x5, EINVAL 22 as 0x16, ENOTTY 25 as
             // 0x19.
             daemon.Driver().FailRequests(drvreq::READ_MEM, EIO);
             VQ9_RegRead(h, bridge::PCI_BT_A);
             daemon.Driver().FailRequests(drvreq::READ_MEM, 0);
         },
         "REQ 0x0 READ_MEM fail 0x5"},
        {"register outside the bridge", [] { VQ9_RegRead(h, bridge::kRegisterSpace); },
         "REQ 0x0 READ_MEM fail 0x16"},
        {"no such request",
         [this] {
             vq9sim::Session session;
             // Calls the driver directly with a code it does not know, so the REQ line shows the
             // raw code in place of a name.
             daemon.Driver().Handle(session, 0x222030, nullptr, 0, 0);
         },
         "REQ 0x0 0x222030 fail 0x19"},
    };
    for (const Case& c : cases) {
        NewLines();
        c.act();
        // Exactly one line is expected: the REQ line, with no access before it.
        EXPECT_EQ(NewLines(), std::vector<std::string>{c.line}) << c.what;
    }
}

// The driver acknowledges the interrupt at the bridge by itself; that is no
// request's access, so the captured words stand alone.
TEST_F(TracedBoard, InterruptShowsTheCapturedStatusWords) {
    // Capture and interrupt are enabled for bit 0x0100 of group 1, then for the board. Raising
    // that input bit leads to the INT line, where 0x100 sits in the second of the four words.
    VQ9_DIOCapEnableSet(h, 1, 0x0100, 1);
    VQ9_DIOIntEnableSet(h, 1, 0x0100);
    VQ9_InterruptEnable(h, 1);
    // Drops the setup lines, so the INT line is the only one left.
    NewLines();
    board.SetDioInputWord(1, 0x0100);
    EXPECT_EQ(NewLines(), std::vector<std::string>{"INT 0x0 0x0 0x100 0x0 0x0"});
}

TEST_F(TracedBoard, RegisterDumpHoldsReadAndWrittenValuesWithoutSideEffects) {
    // The negative DAC value sets polarity bit 0x4 in controller register 0x82. The bank 0 outputs
    // go to 0x48, and group 1's inputs are read from 0x50.
    VQ9_WriteDAC(h, 2, -1234);
    VQ9_DIOWriteBankSet(h, 0, 0x8001);
    board.SetDioInputWord(1, 0x1234);
    EXPECT_EQ(VQ9_DIOReadBank(h, 1), 0x1234);
    // Channel 0 counts the time base; its pair latches on a read of the low half.
    VQ9_CounterModeSet(h, 0, 0x00AC);
    // Moving the clock 3 ms takes the count away from the latch. A dump that latched would then
    // change latch, which the check below would catch.
    board.GetManualClock()->Advance(std::chrono::milliseconds(3));
    const uint32_t latchBefore = board.CounterStates()[0].latch;
    ASSERT_NE(board.CounterStates()[0].count, latchBefore);
    // Snapshots of the error count and the trace show that the dump raised no error and made no
    // request.
    const size_t errorsBefore = board.ErrorCount();
    NewLines();

    const nlohmann::json state = StateWithRegisters();
    EXPECT_TRUE(state.contains("dac")) << "the registers come with the usual state";

    const nlohmann::json& bridgeRegs = state["bridge"];
    // 128 words at offsets 0x000 to 0x1FC in steps of 4 (128 × 4 = 0x200). The keys are padded to
    // three hex digits, so the key-sorted JSON object runs in offset order.
    EXPECT_EQ(bridgeRegs.size(), 128u);
    EXPECT_EQ(bridgeRegs.begin().key(), "0x000");
    EXPECT_EQ((--bridgeRegs.end()).key(), "0x1FC");
    const std::pair<const char*, uint32_t> keys[] = {
        {"0x04C", bridge::PCI_BT_A}, {"0x08C", bridge::I2C_TRANSFER}, {"0x0FC", bridge::MC1}};
    for (const auto& [key, offset] : keys) {
        EXPECT_EQ(bridgeRegs[key], board.PeekReg(offset)) << key;
    }
    EXPECT_EQ(bridgeRegs["0x0E0"], bridge::GPIO_IDLE);

    // read holds the values the controller gave back; written holds the values last written to it.
    // Write-only registers such as 0x84, 0x90 and 0x42 appear only in written.
    const nlohmann::json& read = state["controller"];
    const nlohmann::json& written = state["controller_written"];
    EXPECT_EQ(written["0x82"], 0x0004) << "DAC polarity, channel 2 negative";
    EXPECT_EQ(read["0x82"], 0x0000) << "status: no watchdog, backup or counter flag";
    EXPECT_EQ(written["0x48"], 0x8001) << "group 0 outputs";
    EXPECT_EQ(read["0x48"], 0) << "group 0 capture flags";
    EXPECT_EQ(read["0x50"], 0x1234) << "group 1 inputs, as the library read them";
    for (const char* writeOnly : {"0x84", "0x90", "0x42"}) {
        EXPECT_TRUE(written.contains(writeOnly)) << writeOnly;
        EXPECT_FALSE(read.contains(writeOnly)) << writeOnly;
    }
    // 0x0C shows the low 16 bits of the latch as it stands, not the running count.
    EXPECT_EQ(read["0x0C"], latchBefore & 0xFFFF);

    EXPECT_EQ(board.CounterStates()[0].latch, latchBefore) << "the dump latched the counter";
    EXPECT_EQ(board.ErrorCount(), errorsBefore);
    EXPECT_TRUE(NewLines().empty()) << "the dump left trace lines";
    // A library read latches afresh, and since the count moved, the value differs from
    // latchBefore.
    EXPECT_NE(VQ9_CounterReadLatch(h, 0), latchBefore) << "a real read latches";
}

TEST_F(TracedBoard, StateRequestAddsRegistersOnlyWhenAskedAndRefusesANonBooleanFlag) {
    // The string "yes" is not a boolean, so the request is refused. Without the registers key the
    // state has no bridge dump.
    const nlohmann::json request{{"command", "state"}, {"board", 0}, {"registers", "yes"}};
    const nlohmann::json reply =
        nlohmann::json::parse(vq9sim::AnswerControlRequest({&board}, request.dump()));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(nlohmann::json::parse(vq9sim::AnswerControlRequest(
        {&board}, R"({"command": "state", "board": 0})"))["state"]
                     .contains("bridge"));
}

// A vq9sim daemon serving one board with --trace, stopped at the end; its
// directory is the library's device directory meanwhile.
class TracingDaemon {
  public:
    // mkdtemp fills in the XXXXXX of tmpl in place. The loop polls the control socket every 10 ms
    // for up to 30 s; at the deadline started becomes false, which ends the loop. The device
    // directory variable is set afterwards even when the spawn failed.
    TracingDaemon() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vq9drv-test-XXXXXX");
        dir = ::mkdtemp(tmpl.data());
        tracePath = dir + "/trace.log";
        const char* argv[] = {VQ9SIM_PATH, "serve",           "--dir", dir.c_str(),
                              "--trace",   tracePath.c_str(), nullptr};
        started = ::posix_spawn(&pid, VQ9SIM_PATH, nullptr, nullptr, const_cast<char**>(argv),
                                environ) == 0;
        // Hang guard: ready once the control socket answers.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        nlohmann::json reply;
        std::string error;
        while (started && !vq9sim::SendControlRequest(dir, {{"command", "state"}, {"board", 0}},
                                                      &reply, &error)) {
            if (std::chrono::steady_clock::now() > deadline) started = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::setenv(vq9platform::kDeviceDirVariable, dir.c_str(), 1);
    }
    // Board 0 is closed while the daemon still runs. pid stays -1 when nothing was spawned, so
    // only a started daemon is sent SIGTERM and reaped.
    ~TracingDaemon() {
        VQ9_CloseBoard(0);
        ::unsetenv(vq9platform::kDeviceDirVariable);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }

    std::string dir;
    std::string tracePath;
    pid_t pid = -1;
    bool started = false;
};

// The daemon's own wiring: --trace streams lines that a reader sees while
// the daemon runs, and state --registers prints the dump.
TEST(DaemonObservability, TraceFileAndRegisterDumpOfABoardDrivenThroughTheLibrary) {
    TracingDaemon daemon;
    ASSERT_TRUE(daemon.started);
    VQ9_OpenBoard(0, 0, nullptr, 0);
    EXPECT_EQ(VQ9_I2CRead(0, 0x40), 0x80);
    // The file is read while the daemon is still running, so the lines must already be on disk.
    const std::vector<std::string> lines = ReadLines(daemon.tracePath);
    // The first handshake's write must be followed at once by its REQ line. The second handshake's
    // write must appear somewhere after it.
    const auto select = std::find(lines.begin(), lines.end(), "WM 0x0 0x8C 0xA04000D0");
    ASSERT_NE(select, lines.end());
    ASSERT_NE(select + 1, lines.end());
    EXPECT_EQ(select[1], "REQ 0x0 WRITE_MEM ok");
    EXPECT_NE(std::find(select, lines.end(), "WM 0x0 0x8C 0xA10000D0"), lines.end());

    const std::string command =
        std::string(VQ9SIM_PATH) + " state --registers --dir " + daemon.dir + " 0";
    // popen reads the command's standard output, and a pclose result of 0 means it exited with
    // status 0.
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    EXPECT_EQ(::pclose(out), 0);
    // Parsing with exceptions off yields a discarded value on bad JSON, and the text is then
    // printed.
    const nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(state.is_discarded()) << text;
    // 0xA18000D0 is the result word of the second handshake of the EEPROM read above.
    EXPECT_EQ(state["bridge"]["0x08C"], 0xA18000D0u) << "the last transfer word as it was left";
    EXPECT_FALSE(state["controller_written"].empty());
}

}  // namespace
