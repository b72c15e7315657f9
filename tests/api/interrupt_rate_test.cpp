// Interrupts at high rates through the vq9sim daemon on its real-time clock:
// FIFO capture of a fast counter keeps every capture while buffers are free,
// and an interrupt function keeps being called while another thread enables
// the board interrupt again and again. Rates are checked loosely (a loaded
// machine delivers late, but the board's events keep their times).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "daemon_child.h"
#include "platform.h"
#include "vq9drv.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t h = 0;
constexpr uint16_t kCounter = 0;
constexpr uint32_t kOverflowSource = 46;  // counter channel 0's overflow flag
constexpr uint16_t kOverflowFlag = 0x0400;
constexpr uint32_t kTimeBaseHz = 2000000;
constexpr int32_t kBuffers = 256;

class InterruptRate : public ::testing::Test {
  protected:
    void SetUp() override { daemon.Serve({}); }
    void TearDown() override { VQ9_CloseBoard(h); }

    // Counter channel 0 counts the 2 MHz time base down and reloads at each
    // overflow, so it overflows `hz` times a second. It loads at its index
    // and at its overflow, set up before the first load: a period is shorter
    // than a few requests.
    static void RunCounterAt(uint32_t hz) {
        VQ9_CounterModeSet(h, kCounter, 0x00AC);
        VQ9_CounterPreload(h, kCounter, kTimeBaseHz / hz);
        VQ9_CounterLoadTrigSet(h, kCounter, 3);
        VQ9_CounterSoftIndex(h, kCounter);
    }

    DaemonChild daemon;
};

// Each fetch that comes back with fewer entries than the set has buffers
// saw no full set since the last fetch with entries, so no capture was
// dropped: its first sequence number follows the last one fetched before. With another
// thread switching the board interrupt off and on, each enabling write finds
// the flag set and raises the interrupt itself; overflows while it is off
// fold into one capture, whose number follows theirs (a gap), so only the
// order and the rate of the plain cases are checked there.
TEST_F(InterruptRate, FifoCaptureOfAFastCounterHasNoGapsWhileBuffersAreFree) {
    // Long entries (1 KiB: 254 register reads each) make the interrupt
    // service long enough for the next overflow to come due while it runs.
    const struct {
        uint32_t hz;
        size_t words;
        bool toggled;
    } cases[] = {{5000, 1, false}, {10000, 1, false}, {10000, 254, false}, {10000, 254, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.hz << " Hz, " << c.words << " words" << (c.toggled ? ", toggled" : ""));
        VQ9_OpenBoard(h, 0, nullptr, 0);
        ASSERT_EQ(VQ9_GetErrors(h), 0u);
        RunCounterAt(c.hz);
        // The flag is set again before the board interrupt is enabled, so
        // the enabling write itself raises the interrupt.
        const std::vector<uint32_t> words(c.words, 0x82);
        int32_t buffers = kBuffers;
        OpenIrqFifoBuffers(h, kOverflowSource, words.data(), static_cast<uint32_t>(words.size()),
                           &buffers);
        ASSERT_EQ(buffers, kBuffers);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        VQ9_InterruptEnable(h, 1);
        std::atomic<bool> stop{false};
        std::thread toggler([&] {
            while (c.toggled && !stop) {
                VQ9_InterruptEnable(h, 0);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                VQ9_InterruptEnable(h, 1);
            }
        });

        const size_t entrySize = 8 + 4 * c.words;
        const bool slowService = vq9platform::kSlowBuildFactor > 1 && c.words > 1;
        std::vector<uint8_t> room(entrySize * kBuffers);
        uint32_t last = 0;
        uint32_t lastAtHalf = 0;
        bool setWasFull = false;
        const auto start = Clock::now();
        const auto half = start + std::chrono::milliseconds(1500);
        const auto end = start + std::chrono::seconds(3);
        for (auto now = start; now < end; now = Clock::now()) {
            if (now < half) lastAtHalf = last;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const uint32_t bytes = FetchIrqFifoBuffers(h, kOverflowSource, room.data(),
                                                       static_cast<uint32_t>(room.size()));
            const size_t entries = bytes / entrySize;
            for (size_t i = 0; i < entries; ++i) {
                uint32_t sequence;
                std::memcpy(&sequence, &room[i * entrySize], sizeof sequence);
                // The overflows before the board interrupt was first enabled
                // fold into the first entry, which follows their numbers. An
                // instrumented daemon's service of a long entry can outlast
                // two overflows: the second finds the flag still set, and its
                // number is a gap too.
                if (sequence != last + 1) {
                    EXPECT_TRUE((c.toggled || last == 0 || (i == 0 && setWasFull) || slowService) &&
                                sequence > last)
                        << "capture " << last + 1 << " is missing although buffers were free";
                }
                last = sequence;
            }
            // A full set may have dropped captures after its last entry; an
            // empty fetch after it does not say otherwise.
            if (entries) setWasFull = entries == static_cast<size_t>(kBuffers);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        stop = true;
        toggler.join();
        EXPECT_GT(last, lastAtHalf) << "capture stopped after " << last << " entries";
        // Captures keep up with the overflows: at least half of them in an
        // optimised build; an instrumented daemon may serve several times
        // fewer and run behind the clock, without a gap.
        if (!c.toggled) {
            EXPECT_GT(last, c.hz * seconds / (2 * vq9platform::kSlowBuildFactor));
        }
        CloseIrqFifoBuffers(h, kOverflowSource);
        VQ9_CloseBoard(h);
    }
}

// The daemon's timing thread sleeps until the next event is due; a request
// that brings an event closer wakes it, so the overflow is captured with no
// further request to the board (fetches do not touch it).
TEST_F(InterruptRate, ARequestThatBringsAnEventCloserWakesTheDaemonsTiming) {
    VQ9_OpenBoard(h, 0, nullptr, 0);
    ASSERT_EQ(VQ9_GetErrors(h), 0u);
    RunCounterAt(1);
    VQ9_CounterPreload(h, kCounter, 2000000000);  // 1000 s
    VQ9_CounterSoftIndex(h, kCounter);
    const uint32_t words[] = {0x82};
    int32_t buffers = 8;
    OpenIrqFifoBuffers(h, kOverflowSource, words, 1, &buffers);
    VQ9_CounterCapFlagsReset(h, kCounter);
    VQ9_InterruptEnable(h, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    VQ9_CounterPreload(h, kCounter, 2000);  // 1 ms from the load
    VQ9_CounterSoftIndex(h, kCounter);
    uint8_t room[12 * 8];
    uint32_t bytes = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);  // hang guard
    while (bytes == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bytes = FetchIrqFifoBuffers(h, kOverflowSource, room, sizeof room);
    }
    EXPECT_GT(bytes, 0u) << "the overflow due 1 ms after the load was not served";
}

std::atomic<unsigned> overflowsSeen{0};

void CountOverflow() {
    uint16_t status[4];
    VQ9_InterruptStatus(h, status);
    if (status[3] & kOverflowFlag) {
        VQ9_CounterCapFlagsReset(h, kCounter);
        ++overflowsSeen;
    }
    VQ9_InterruptEnable(h, 1);
}

TEST_F(InterruptRate, InterruptFunctionKeepsBeingCalledWhileAnotherThreadEnablesTheInterrupt) {
    overflowsSeen = 0;
    VQ9_OpenBoard(h, 0, CountOverflow, 1);
    ASSERT_EQ(VQ9_GetErrors(h), 0u);
    RunCounterAt(1000);
    VQ9_CounterCapFlagsReset(h, kCounter);
    VQ9_CounterIntSourceSet(h, kCounter, 1);

    std::atomic<bool> stop{false};
    std::thread enabler([&] {
        while (!stop) VQ9_InterruptEnable(h, 1);
    });
    // Two halves of two seconds: calls must arrive in each, at a fraction
    // of the 1 kHz source's rate that a loaded machine still reaches (and
    // an instrumented build a fraction of that).
    std::vector<unsigned> perHalf;
    for (int half = 0; half < 2; ++half) {
        const unsigned before = overflowsSeen;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        perHalf.push_back(overflowsSeen - before);
    }
    stop = true;
    enabler.join();
    const unsigned least = 100 / vq9platform::kSlowBuildFactor;
    for (unsigned calls : perHalf) EXPECT_GT(calls, least) << "interrupt function calls stopped";
}

}  // namespace
