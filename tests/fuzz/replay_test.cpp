// Every input of the fuzzer's seed corpus and every input that once broke
// the daemon, served again in an ordinary test build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "request_input.h"

namespace {

TEST(FuzzReplay, SeedsAndFormerCrashesAreServed) {
    size_t served = 0;
    for (const char* dir : {FUZZ_CORPUS_DIR, FUZZ_REGRESSIONS_DIR}) {
        if (!std::filesystem::is_directory(dir)) continue;  // no crash found yet
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            ServeFuzzInput(bytes.data(), bytes.size());
            ++served;
        }
    }
    EXPECT_GT(served, 0u);
}

}  // namespace
