// The daemon keeps each board's EEPROM in its state directory: blank at
// first, every acknowledged write there after a SIGKILL, and loaded again by
// the next daemon.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include "daemon_child.h"
#include "device_directory.h"
#include "vq9drv.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EepromState : public ::testing::Test {
  protected:
    void SetUp() override {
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
        EXPECT_EQ(ReadFile(state / "board0.eeprom"), std::string(256, '\xFF'));

        VQ9_OpenBoard(0, 0, nullptr, 0);
        ASSERT_EQ(VQ9_GetErrors(0), 0u);
        std::atomic<int> written{0};
        std::thread killer([&] {
            // Hang guard as well: the kill comes after 40 writes or 60 s.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (written < 40 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            daemon.Kill();
        });
        // Writes go on until the daemon is gone; a write counts once it
        // returned without error and reads back.
        for (int i = 0; i < 250; ++i) {
            const uint8_t address = static_cast<uint8_t>(i);
            const uint8_t value = static_cast<uint8_t>(0x11 + i % 0xE0);
            VQ9_I2CWrite(0, address, value);
            if (VQ9_GetErrors(0) != 0 || VQ9_I2CRead(0, address) != value ||
                VQ9_GetErrors(0) != 0) {
                break;
            }
            acknowledged[address] = value;
            ++written;
        }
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
    const std::string hex = next.State()["eeprom"];
    char pair[3];
    for (const auto& [address, value] : acknowledged) {
        std::snprintf(pair, sizeof pair, "%02x", value);
        EXPECT_EQ(hex.substr(2 * address, 2), pair) << int{address};
    }
}

TEST_F(EepromState, TheFirstImageIsOnlyReadAndABadImageIsRefused) {
    const fs::path first = base / "first.bin";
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
    EXPECT_EQ(ReadFile(first), std::string(256, '\x5A'));
    std::string expected(256, '\x5A');
    expected[7] = '\x33';
    EXPECT_EQ(ReadFile(state / "board0.eeprom"), expected);

    std::ofstream(state / "board0.eeprom", std::ios::binary) << "short";
    DaemonChild refused(dev);
    refused.Start({"--state", state.string()});
    EXPECT_FALSE(refused.Ready());
    const int status = refused.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// A write cycle whose image cannot be saved fails as the bus transfer fails:
// the application sees ErrI2C, the board keeps the old byte, and the image
// on disk has every write that was acknowledged before and after. The
// directory is made read-only where that binds this process (not for root,
// which writes anyway); the other case holds the save's temporary name with
// a directory, which stops a save for root as well.
TEST_F(EepromState, AWriteThatCannotBeSavedFailsAndTheImageKeepsEveryAcknowledgedOne) {
    struct Case {
        const char* name;
        std::function<bool()> block;  // false: the condition does not hold here
        std::function<void()> unblock;
    };
    const fs::path temporary = state / ".board0.eeprom.new";
    const Case cases[] = {
        {"read-only directory",
         [&] {
             fs::permissions(state, fs::perms::owner_read | fs::perms::owner_exec);
             return ::access(state.c_str(), W_OK) != 0;
         },
         [&] { fs::permissions(state, fs::perms::owner_all); }},
        {"temporary name taken", [&] { return fs::create_directories(temporary / "held"); },
         [&] { fs::remove_all(temporary); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        DaemonChild daemon(dev);
        daemon.Start({"--state", state.string()});
        ASSERT_TRUE(daemon.Ready());
        VQ9_OpenBoard(0, 0, nullptr, 0);
        ASSERT_EQ(VQ9_GetErrors(0), 0u);
        VQ9_I2CWrite(0, 1, 0x41);
        ASSERT_EQ(VQ9_GetErrors(0), 0u);

        if (!c.block()) {
            c.unblock();
            VQ9_CloseBoard(0);
            std::cout << "[ SKIPPED  ] " << c.name << ": the directory stays writable here\n";
            continue;
        }
        VQ9_I2CWrite(0, 2, 0x42);
        EXPECT_NE(VQ9_GetErrors(0) & ErrI2C, 0u) << "a write that was not saved was acknowledged";
        EXPECT_EQ(VQ9_I2CRead(0, 2), 0xFF);
        EXPECT_EQ(VQ9_GetErrors(0), 0u);
        c.unblock();

        VQ9_I2CWrite(0, 3, 0x43);
        EXPECT_EQ(VQ9_GetErrors(0), 0u) << "writes work again once the image can be saved";
        VQ9_CloseBoard(0);
        daemon.Kill();
        std::string expected(256, '\xFF');
        expected[1] = '\x41';
        expected[3] = '\x43';
        EXPECT_EQ(ReadFile(state / "board0.eeprom"), expected);
    }
}

// Images and configurations that are not regular files are refused with a
// message instead of blocking (a FIFO) or being read without end (/dev/zero).
TEST_F(EepromState, FilesThatAreNotRegularAreRefused) {
    const fs::path fifo = base / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zeroImage = base / "zero.json";
    std::ofstream(zeroImage) << R"({"boards": [{"eeprom": "/dev/zero"}]})";
    const fs::path fifoState = base / "fifo-state";
    fs::create_directory(fifoState);
    fs::permissions(fifoState, fs::perms::owner_all);
    ASSERT_EQ(::mkfifo((fifoState / "board0.eeprom").c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> refusals = {
        {"--eeprom", fifo.string()},     {"--eeprom", "/dev/zero"},
        {"--config", fifo.string()},     {"--config", zeroImage.string()},
        {"--state", fifoState.string()},
    };
    for (const std::vector<std::string>& args : refusals) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        DaemonChild daemon(dev);
        daemon.Start(args);
        EXPECT_FALSE(daemon.Ready());
        const int status = daemon.Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
}

}  // namespace
