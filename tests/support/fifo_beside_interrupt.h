// FIFO capture of one counter beside an interrupt function on another, on
// the real-time clock, through the exports: counter 0 overflows at 1 kHz
// into a FIFO set, counter 2 at 100 Hz calls an interrupt function that
// reads the status, works for a while with its flag set, resets the flag and
// enables the board interrupt again. Counter 3 counts counter 0's overflows
// (cascade) and each entry holds its low half, so every entry says how many
// overflows the board had made when it was captured: the entries and the
// gaps in their sequence numbers must account for exactly those, and both
// the capture and the interrupt function must go on to the end.
#ifndef VQ9_TESTS_FIFO_BESIDE_INTERRUPT_H
#define VQ9_TESTS_FIFO_BESIDE_INTERRUPT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "hang_guard.h"
#include "vq9drv.h"

namespace fifo_beside_interrupt {

constexpr uint32_t kHandle = 0;
constexpr uint32_t kOverflowSource = 46;     // counter 0's overflow flag
constexpr uint16_t kNotifiedFlag = 0x4000;   // counter 2's overflow flag
constexpr uint16_t kCascadeLatchLow = 0x10;  // counter 3's low half: a read latches it
constexpr uint32_t kEntryBytes = 12;         // sequence, time, one word
constexpr int32_t kBuffers = 256;

inline std::atomic<int> g_workMs{0};
inline std::atomic<unsigned> g_calls{0};

inline void Work() {
    uint16_t status[4];
    VQ9_InterruptStatus(kHandle, status);
    if (status[3] & kNotifiedFlag) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_workMs.load()));
        VQ9_CounterCapFlagsReset(kHandle, 2);
        ++g_calls;
    }
    VQ9_InterruptEnable(kHandle, 1);
}

// Time base counted down from `period` edges and reloaded at each overflow.
// The reload is set before the count starts: on the real-time clock a slow
// request in between would let the first overflow pass unreloaded, and the
// next come seconds later.
inline void Overflowing(uint16_t chan, uint32_t period) {
    VQ9_CounterModeSet(kHandle, chan, 0x00AC);
    VQ9_CounterPreload(kHandle, chan, period);
    VQ9_CounterLoadTrigSet(kHandle, chan, 3);
    VQ9_CounterSoftIndex(kHandle, chan);
}

inline void RunAndAccount(std::chrono::milliseconds work, std::chrono::seconds length) {
    g_workMs = static_cast<int>(work.count());
    g_calls = 0;
    VQ9_OpenBoard(kHandle, 0, Work, 0);
    ASSERT_EQ(VQ9_GetErrors(kHandle), 0u);
    VQ9_CounterModeSet(kHandle, 3, 0x0034);  // cascade: one count per overflow of counter 0
    Overflowing(0, 2000);                    // 1 kHz
    Overflowing(2, 20000);                   // 100 Hz
    VQ9_CounterCapFlagsReset(kHandle, 2);
    VQ9_CounterIntSourceSet(kHandle, 2, 1);
    const uint32_t words[] = {kCascadeLatchLow};
    int32_t buffers = kBuffers;
    OpenIrqFifoBuffers(kHandle, kOverflowSource, words, 1, &buffers);
    ASSERT_EQ(buffers, kBuffers);
    VQ9_InterruptEnable(kHandle, 1);

    std::vector<uint8_t> room(kEntryBytes * kBuffers);
    uint64_t entries = 0, gaps = 0;
    uint32_t firstSequence = 0, lastSequence = 0;
    uint16_t firstCount = 0, lastCount = 0;
    unsigned lastSecondEntries = 0, callsBeforeLastSecond = 0;
    const auto start = std::chrono::steady_clock::now();
    // Both must still run in the last second; an instrumented daemon on a
    // loaded machine runs behind the clock, and is given the last few.
#ifdef VQ9_SLOW_BUILD_FACTOR
    const auto lastSecond = start + length - std::chrono::seconds(VQ9_SLOW_BUILD_FACTOR);
#else
    const auto lastSecond = start + length - std::chrono::seconds(1);
#endif
    for (auto now = start; now < start + length; now = std::chrono::steady_clock::now()) {
        if (now < lastSecond) callsBeforeLastSecond = g_calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint32_t bytes = FetchIrqFifoBuffers(kHandle, kOverflowSource, room.data(),
                                                   static_cast<uint32_t>(room.size()));
        for (uint32_t at = 0; at + kEntryBytes <= bytes; at += kEntryBytes) {
            uint32_t sequence, count;
            std::memcpy(&sequence, &room[at], 4);
            std::memcpy(&count, &room[at + 8], 4);
            if (entries == 0) {
                firstSequence = sequence;
                firstCount = static_cast<uint16_t>(count);
            } else {
                gaps += sequence - lastSequence - 1;
                // Overflows since the first entry, by the board's count and by
                // the sequence numbers (16 bits hold a run of this length).
                const uint16_t byBoard = static_cast<uint16_t>(count - firstCount);
                const uint16_t bySequence = static_cast<uint16_t>(sequence - firstSequence);
                if (byBoard != bySequence) {
                    ADD_FAILURE() << "entry " << sequence << " after " << byBoard
                                  << " overflows of the board, " << bySequence
                                  << " by the sequence numbers";
                    VQ9_CloseBoard(kHandle);
                    return;
                }
            }
            ++entries;
            if (now >= lastSecond) ++lastSecondEntries;
            lastSequence = sequence;
            lastCount = static_cast<uint16_t>(count);
        }
    }
    const unsigned lastSecondCalls = g_calls - callsBeforeLastSecond;
    CloseIrqFifoBuffers(kHandle, kOverflowSource);
    VQ9_CloseBoard(kHandle);

    ASSERT_GT(entries, 0u);
    EXPECT_EQ(entries + gaps, static_cast<uint16_t>(lastCount - firstCount) + 1u);
    EXPECT_GT(lastSecondEntries, 0u) << "the capture stopped";
    EXPECT_GT(lastSecondCalls, 0u) << "the interrupt function stopped";
    ::testing::Test::RecordProperty("entries", static_cast<int>(entries));
    ::testing::Test::RecordProperty("gaps", static_cast<int>(gaps));
}

// One case under the hang guard: a call that never returns fails the test.
inline void Run(std::chrono::milliseconds work) {
    const auto length = std::chrono::seconds(20);
    RunWithHangGuard("FIFO capture beside an interrupt function", length * 4,
                     [&] { RunAndAccount(work, length); });
}

}  // namespace fifo_beside_interrupt

#endif
