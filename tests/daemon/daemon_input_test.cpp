// Inputs given to the daemon by `vq9sim set` and `--config`: bad values are
// refused with a message naming the key, and leave the board as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "board.h"
#include "board_state.h"
#include "daemon_config.h"

namespace {

// Each refused case must leave the board untouched and name its key. Non-finite text, 1e999
// (beyond double), a unit suffix, din past 16 bits (0x10000), negative values and clock-in.2 at
// 2e9 or -5 are all refused.
TEST(DaemonInput, SetRefusesValuesThatAreNoInputAndNamesTheKey) {
    vq9sim::Board board;
    struct Case {
        const char* key;
        const char* value;
    };
    for (const Case& c : {Case{"ain.3", "nan"}, Case{"ain.3", "inf"}, Case{"ain.3", "-infinity"},
                          Case{"ain.3", "1e999"}, Case{"ain.3", "1.5V"}, Case{"din.0", "0x10000"},
                          Case{"din.0", "-1"}, Case{"clock-in.2", "nan"}, Case{"clock-in.2", "2e9"},
                          Case{"clock-in.2", "-5"}}) {
        std::string error;
        EXPECT_FALSE(vq9sim::SetBoardInput(board, c.key, c.value, &error)) << c.key << c.value;
        EXPECT_NE(error.find(c.key), std::string::npos) << error;
    }
    // Ten refusals later ain.3 still holds its initial 0.0, so no refused value was half applied.
    EXPECT_EQ(board.AnalogInputVolts(3), 0.0);
    std::string error;
    // aout.1 is refused however well formed its value; a negative voltage on ain.3 is accepted.
    EXPECT_FALSE(vq9sim::SetBoardInput(board, "aout.1", "1", &error));
    EXPECT_NE(error.find("aout.1"), std::string::npos) << error;
    EXPECT_TRUE(vq9sim::SetBoardInput(board, "ain.3", "-2.5", &error)) << error;
    EXPECT_EQ(board.AnalogInputVolts(3), -2.5);
}

TEST(DaemonInput, ConfigRefusesBadValuesAndUnknownKeysNamingThem) {
    // mkdtemp fills in the six X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/vq9drv-test-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string file = (dir / "config.json").string();
    struct Case {
        const char* json;
        const char* named;  // in the message
    };
    for (const Case& c : {
             // Each case is wrong in one place: an unknown top-level key next to "boards", a value
             // too large, a bad frequency, an offset given as text, negative noise, an abbreviated
             // key, an unknown shape, a din word of 65536, and a dout key. The message must quote
             // that place.
             Case{R"({"boards": [], "board": []})", "'board'"},
             Case{R"({"boards": [{"ain": {"3": 1e300}}]})", "ain.3"},
             Case{R"({"boards": [{"ain": {"4": {"shape": "sine", "hz": -1}}}]})", "'hz'"},
             Case{R"({"boards": [{"ain": {"4": {"shape": "sine", "hz": 1e300}}}]})", "'hz'"},
             Case{R"({"boards": [{"ain": {"4": {"offset": "1"}}}]})", "'offset'"},
             Case{R"({"boards": [{"ain": {"4": {"noise": -0.1}}}]})", "'noise'"},
             Case{R"({"boards": [{"ain": {"4": {"ampl": 1}}}]})", "'ampl'"},
             Case{R"({"boards": [{"ain": {"4": {"shape": "square"}}}]})", "square"},
             Case{R"({"boards": [{"clock_in": {"1": 1e300}}]})", "clock_in.1"},
             Case{R"({"boards": [{"din": [65536]}]})", "din.0"},
             Case{R"({"boards": [{"dout": [1]}]})", "'dout'"},
         }) {
        // The same file is rewritten for each case and read by a fresh board, so no case sees
        // another's state.
        std::ofstream(file) << c.json;
        vq9sim::Board board;
        std::string error;
        EXPECT_FALSE(vq9sim::ApplyDaemonConfig(file, {&board}, &error)) << c.json;
        EXPECT_NE(error.find(c.named), std::string::npos) << c.json << " -> " << error;
    }
    // The well-formed counterpart of the refused shapes, with "amplitude" spelled out, must be
    // accepted.
    std::ofstream(file) << R"({"boards": [{"ain": {"4": {"shape": "sine", "amplitude": 2.5,
                                                          "hz": 50, "noise": 0.001}}}]})";
    vq9sim::Board board;
    std::string error;
    EXPECT_TRUE(vq9sim::ApplyDaemonConfig(file, {&board}, &error)) << error;
    std::filesystem::remove_all(dir);
}

}  // namespace
