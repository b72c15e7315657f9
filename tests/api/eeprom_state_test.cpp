// The daemon keeps each board's EEPROM in its state directory: blank at
// first, every acknowledged write there after a SIGKILL, and loaded again by
// the next daemon.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "daemon_child.h"
#include "device_directory.h"
#include "vq9drv.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, so a 256-byte image compares byte for byte; a file that
// cannot be opened comes back as an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test its own temporary tree, with the device directory named to the library through
// the environment and a state path for the daemon, and removes the tree afterwards.
class EepromState : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; each
        // test gets a distinct directory.
        char tmpl[] = "/tmp/vq9drv-test-XXXXXX";
        base = ::mkdtemp(tmpl);
        dev = (base / "dev").string();
        state = base / "state";
        ::setenv(vq9platform::kDeviceDirVariable, dev.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(vq9platform::kDeviceDirVariable);
        fs::remove_all(base);
    }

    fs::path base, state;
    std::string dev;
};

TEST_F(EepromState, EveryAcknowledgedWriteSurvivesASigkillAndTheNextDaemonLoadsIt) {
    std::map<uint8_t, uint8_t> acknowledged;
    {
        DaemonChild daemon(dev);
        daemon.Start({"--state", state.string()});
        ASSERT_TRUE(daemon.Ready());
        // A state directory with no image starts board 0 at 256 bytes of 0xFF.
        EXPECT_EQ(ReadFile(state / "board0.eeprom"), std::string(256, '\xFF'));

        VQ9_OpenBoard(0, 0, nullptr, 0);
        ASSERT_EQ(VQ9_GetErrors(0), 0u);
        // Counts acknowledged writes; the killer thread polls it so that the kill comes only after
        // 40 are in.
        std::atomic<int> written{0};
        std::thread killer([&] {
            // Hang guard as well: the kill comes after 40 writes or 60 s.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (written < 40 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The kill lands in the middle of the loop, so a later write or read-back fails and
            // the loop stops there, leaving every earlier address acknowledged.
            daemon.Kill();
        });
        // Writes go on until the daemon is gone; a write counts once it
        // returned without error and reads back.
        for (int i = 0; i < 250; ++i) {
            const uint8_t address = static_cast<uint8_t>(i);
            // Values run from 0x11 to 0xF0 and then wrap (i = 224 gives 0x11 again), so none
            // equals the blank 0xFF and a lost write shows.
            const uint8_t value = static_cast<uint8_t>(0x11 + i % 0xE0);
            VQ9_I2CWrite(0, address, value);
            if (VQ9_GetErrors(0) != 0 || VQ9_I2CRead(0, address) != value ||
                VQ9_GetErrors(0) != 0) {
                break;
            }
            acknowledged[address] = value;
            ++written;
        }
        // Joined before the board is closed, so Kill has returned before the image file is read.
        killer.join();
        VQ9_CloseBoard(0);
    }
    ASSERT_GE(acknowledged.size(), 40u);
    const std::string image = ReadFile(state / "board0.eeprom");
    ASSERT_EQ(image.size(), 256u);
    for (const auto& [address, value] : acknowledged) {
        EXPECT_EQ(static_cast<uint8_t>(image[address]), value) << int{address};
    }

    DaemonChild next(dev);
    next.Start({"--state", state.string()});
    ASSERT_TRUE(next.Ready());
    // The next daemon reports the image as hex, two digits per byte, so address a sits at
    // characters 2a and 2a+1.
    const std::string hex = next.State()["eeprom"];
    char pair[3];
    for (const auto& [address, value] : acknowledged) {
        std::snprintf(pair, sizeof pair, "%02x", value);
        EXPECT_EQ(hex.substr(2 * address, 2), pair) << int{address};
    }
}

TEST_F(EepromState, TheFirstImageIsOnlyReadAndABadImageIsRefused) {
    const fs::path first = base / "first.bin";
    // The temporary stream is flushed and closed at the end of this statement, before the daemon
    // starts.
    std::ofstream(first, std::ios::binary) << std::string(256, '\x5A');
    {
        DaemonChild daemon(dev);
        daemon.Start({"--state", state.string(), "--eeprom", first.string()});
        ASSERT_TRUE(daemon.Ready());
        VQ9_OpenBoard(0, 0, nullptr, 0);
        VQ9_I2CWrite(0, 7, 0x33);
        EXPECT_EQ(VQ9_GetErrors(0), 0u);
        VQ9_CloseBoard(0);
    }
    // The seed image given by --eeprom is left as it was; the write to address 7 lands only in the
    // state image, which otherwise matches the seed.
    EXPECT_EQ(ReadFile(first), std::string(256, '\x5A'));
    std::string expected(256, '\x5A');
    expected[7] = '\x33';
    EXPECT_EQ(ReadFile(state / "board0.eeprom"), expected);

    // Overwrites the image with the five characters of "short" and no terminating zero, so it is
    // no longer 256 bytes.
    std::ofstream(state / "board0.eeprom", std::ios::binary) << "short";
    DaemonChild refused(dev);
    refused.Start({"--state", state.string()});
    EXPECT_FALSE(refused.Ready());
    const int status = refused.Stop();
    // The refused daemon must exit normally with status 1, not by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
