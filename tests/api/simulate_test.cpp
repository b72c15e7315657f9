// Simulated boards inside the application (VQ9DRV_SIMULATE): a description
// that is refused. What such boards do is tested beside the daemon's, in
// board_transport_test.cpp. A process of its own, since the library reads
// the variable when it first enumerates.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vq9drv.h"

namespace {

class Simulated : public ::testing::Test {
  protected:
    Simulated() {
        char tmpl[] = "/tmp/vq9drv-simulate-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // No board of a daemon can be found from here.
        ::setenv("VQ9DRV_DEVICE_DIR", (dir_ + "/no-daemon").c_str(), 1);
    }
    ~Simulated() override {
        for (uint32_t h = 0; h < 16; ++h) VQ9_CloseBoard(h);
        ::unsetenv("VQ9DRV_SIMULATE");
        ::unsetenv("VQ9DRV_DEVICE_DIR");
        std::filesystem::remove_all(dir_);
    }

    std::string WriteConfig(const std::string& json) {
        const std::string path = dir_ + "/boards.json";
        std::ofstream(path) << json;
        return path;
    }

    std::string dir_;
};

// Files that are no regular files are refused at once: a FIFO would block
// the open, /dev/zero would be read until memory ran out.
TEST_F(Simulated, RefusedDescriptionsOpenNoBoard) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zeroImage = WriteConfig(R"({"boards": [{"eeprom": "/dev/zero"}]})");
    for (const std::string& spec : std::vector<std::string>{
             "boards=17", "boards=two", "speed=fast", dir_ + "/missing.json", "config=" + fifo,
             zeroImage, "eeprom=/dev/zero", "boards=1,eeprom=" + fifo}) {
        SCOPED_TRACE(spec);
        ::setenv("VQ9DRV_SIMULATE", spec.c_str(), 1);
        ::testing::internal::CaptureStderr();
        VQ9_OpenBoard(0, 0, nullptr, 0);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(VQ9_GetErrors(0), uint32_t{ErrIllegalParam});
        EXPECT_NE(said.find("VQ9DRV_SIMULATE=" + spec + ": "), std::string::npos) << said;
    }
}

}  // namespace
