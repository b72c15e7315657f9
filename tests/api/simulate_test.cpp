// Simulated boards inside the application (VQ9DRV_SIMULATE): no daemon and
// no device directory, the boards of the configuration file, the driver's
// notifications on the real-time clock, and a description that is refused.
// A process of its own, since the library reads the variable when it first
// enumerates.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fifo_beside_interrupt.h"
#include "interrupt_sources.h"
#include "vq9drv.h"

namespace {

constexpr auto kHangGuard = std::chrono::seconds(20);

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

TEST_F(Simulated, BoardsOfTheConfigurationFileAnswerWithoutADaemon) {
    const std::string config =
        WriteConfig(R"({"boards": [{"din": [0, 4660, 0]}, {"ain": {"3": 1.25}}]})");
    ::setenv("VQ9DRV_SIMULATE", config.c_str(), 1);
    VQ9_OpenBoard(0, 0, nullptr, 0);
    VQ9_OpenBoard(1, 0, nullptr, 0);
    VQ9_OpenBoard(2, 0, nullptr, 0);  // the file describes two boards
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    ASSERT_EQ(VQ9_GetErrors(1), 0u);
    EXPECT_EQ(VQ9_GetErrors(2), uint32_t{ErrIllegalParam});

    EXPECT_EQ(VQ9_DIOReadBank(0, 1), 0x1234);
    static const uint8_t list[] = {0x83};
    uint16_t ain[1] = {0};
    VQ9_ResetADC(1, list);
    VQ9_ReadADC(1, ain);
    EXPECT_EQ(ain[0], 4096);                // 1.25 V
    EXPECT_EQ(VQ9_I2CRead(1, 0x40), 0x80);  // the trim values of a new EEPROM
    EXPECT_EQ(VQ9_GetAddress(1), 0xF7010000u);

    // State stays with the boards from one open to the next, as in a daemon.
    VQ9_I2CWrite(0, 0x10, 0xA5);
    VQ9_CloseBoard(0);
    VQ9_OpenBoard(0, 0, nullptr, 0);
    EXPECT_EQ(VQ9_I2CRead(0, 0x10), 0xA5);
    EXPECT_EQ(VQ9_GetErrors(0), 0u);
}

std::atomic<int> g_interrupts{0};

void CountInterrupt() {
    VQ9_CounterCapFlagsReset(0, 0);
    VQ9_InterruptEnable(0, 1);
    ++g_interrupts;
}

TEST_F(Simulated, InterruptFunctionRunsOnTheRealTimeClockAndCloseEndsIt) {
    ::setenv("VQ9DRV_SIMULATE", "boards=1", 1);
    g_interrupts = 0;
    VQ9_OpenBoard(0, 0, CountInterrupt, 0);
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    StartMillisecondOverflows(0);
    VQ9_CounterIntSourceSet(0, 0, 1);
    VQ9_InterruptEnable(0, 1);
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (g_interrupts < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(g_interrupts, 5);
    VQ9_CloseBoard(0);  // releases the notification thread's wait in the driver
    const int atClose = g_interrupts;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_interrupts, atClose);
}

TEST_F(Simulated, FifoEntriesAreCapturedAndFetched) {
    ::setenv("VQ9DRV_SIMULATE", "boards=1", 1);
    VQ9_OpenBoard(0, 0, nullptr, 0);
    ASSERT_EQ(VQ9_GetErrors(0), 0u);
    StartMillisecondOverflows(0);
    const uint32_t words[] = {0x82};
    int32_t buffers = 4;
    OpenIrqFifoBuffers(0, 46, words, 1, &buffers);
    ASSERT_EQ(buffers, 4);
    VQ9_InterruptEnable(0, 1);
    uint8_t entries[16 * 12];
    uint32_t bytes = 0;
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (bytes < 2 * 12 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bytes = FetchIrqFifoBuffers(0, 46, entries, sizeof entries);
    }
    ASSERT_GE(bytes, 2u * 12);
    EXPECT_EQ(bytes % 12, 0u);
    uint32_t first = 0, second = 0;
    std::memcpy(&first, entries, 4);
    std::memcpy(&second, entries + 12, 4);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
}

// FIFO capture beside an interrupt function, as through the daemon: every
// overflow of the captured counter is an entry or a gap.
class SimulatedFifoBesideInterrupt : public Simulated, public ::testing::WithParamInterface<int> {};

TEST_P(SimulatedFifoBesideInterrupt, EveryOverflowIsAnEntryOrAGapAndBothGoOn) {
    ::setenv("VQ9DRV_SIMULATE", "boards=1", 1);
    fifo_beside_interrupt::Run(std::chrono::milliseconds(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(WorkMs, SimulatedFifoBesideInterrupt, ::testing::Values(0, 1, 5));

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
