// Many threads on two boards at once, as an application uses them: digital
// outputs, DACs, counter setups and EEPROM bytes written and read back,
// scans of known inputs, interrupt functions that reset their flags and
// enable the next interrupt, FIFO sets opened, fetched and closed, while one
// thread closes board 1 and opens it again, over and over. Every value reads
// back as its thread wrote it, calls on the closed board fail as on no
// board, interrupts keep coming on both boards, and it all ends: a deadlock
// prints the threads' stacks and fails.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "adc.h"
#include "controller_regs.h"
#include "hang_guard.h"
#include "in_process_daemon.h"
#include "interrupt_sources.h"
#include "vq9drv.h"

namespace {

constexpr uint32_t kBoards = 2;
constexpr uint32_t kReopened = 1;  // board 0 stays open throughout
constexpr int kPhases = 12;        // opens of board 1 after the first
constexpr int kOpenRounds = 8;     // settled rounds of each thread on board 1 per phase
constexpr int kClosedRounds = 3;   // and while it is closed

// Where a board is in its close-and-open cycle, as the reopening thread
// announces it: a multiple of 4 while it is open and settled, 4k + 2 while
// it is closed, odd while a close or an open (with its set-up) runs. A round
// of a thread judges what it saw only when the epoch was the same before
// and after the round.
class Epoch {
  public:
    uint32_t Now() const { return value_.load(); }
    void Step() { ++value_; }
    static bool Open(uint32_t e) { return e % 4 == 0; }
    static bool Closed(uint32_t e) { return e % 4 == 2; }

  private:
    std::atomic<uint32_t> value_{0};
};

// Rounds one thread has completed on board 1 within one settled epoch.
class Progress {
  public:
    void Count(uint32_t epoch) {  // only the owning thread counts
        const uint64_t w = word_.load();
        word_.store((w >> 32) == epoch ? w + 1 : (uint64_t{epoch} << 32) | 1);
    }
    uint32_t RoundsIn(uint32_t epoch) const {
        const uint64_t w = word_.load();
        return (w >> 32) == epoch ? static_cast<uint32_t>(w) : 0;
    }

  private:
    std::atomic<uint64_t> word_{0};
};

// Reports the first mismatches and counts the rest, so that a fault met in
// every round does not flood the output.
class Mismatches {
  public:
    void Expect(bool ok, uint32_t h, const char* what, uint32_t got, uint32_t want) {
        if (ok) return;
        if (count_++ < kReported) {
            ADD_FAILURE() << what << " on board " << h << ": got 0x" << std::hex << got
                          << ", expected 0x" << want;
        }
    }
    void Expect(uint32_t h, const char* what, uint32_t got, uint32_t want) {
        Expect(got == want, h, what, got, want);
    }
    long Count() const { return count_; }

  private:
    static constexpr long kReported = 20;
    std::atomic<long> count_{0};
};

// The interrupt functions and error callbacks know their board only by the
// function, so they count here.
struct BoardEvents {
    std::atomic<long> overflows{0};    // notifications with counter 0's overflow
    std::atomic<long> wrongStatus{0};  // status words naming a source not enabled
    std::atomic<long> errors{0};       // error callback calls
    std::atomic<uint32_t> lastError{0};
};
BoardEvents g_events[kBoards];

constexpr uint16_t kOverflow0 = ctrl::COUNTER_OVERFLOW_FLAG[0];
constexpr uint32_t kFifoSource = 32;  // digital channel 32: bit 0 of group 2

template <uint32_t h>
void VQ9_CALL OnInterrupt() {
    uint16_t status[4];
    VQ9_InterruptStatus(h, status);
    // Only counter 0's overflow and the FIFO set's channel have their interrupts on.
    if (status[0] != 0 || status[1] != 0 || (status[2] & ~1u) != 0 ||
        (status[3] & ~kOverflow0) != 0) {
        ++g_events[h].wrongStatus;
    }
    if (status[3] & kOverflow0) ++g_events[h].overflows;
    VQ9_CounterCapFlagsReset(h, 0);
    VQ9_InterruptEnable(h, 1);
}

template <uint32_t h>
void VQ9_CALL OnError(uint32_t word) {
    ++g_events[h].errors;
    g_events[h].lastError = word;
}

const VQ9_IsrFunction kIsr[kBoards] = {OnInterrupt<0>, OnInterrupt<1>};
const VQ9_ErrorCallback kErrorCallback[kBoards] = {OnError<0>, OnError<1>};

// Known inputs: different on each board, so that a value of the wrong board shows.
double InputVolts(uint32_t h, int channel) {
    return (h == 0 ? 1.0 : -1.0) * (0.75 + 0.5 * channel);
}
uint16_t DigitalInputs(uint32_t h, int group) {
    return static_cast<uint16_t>(0x3C5A ^ (0x1111 * group) ^ (h * 0x0F0F));
}
const uint8_t kPollList[] = {0x01, 0x12, 0x05, 0x8F};  // channels 1, 2, 5, 15
constexpr int kEntries = 4;
const int kPollChannels[kEntries] = {1, 2, 5, 15};

// Worker w owns, on each board: digital group w (w < 2) or DAC 3 (w = 2),
// bits 4w+4 to 4w+7 of group 2's outputs, DAC w, one counter channel, one
// EEPROM byte and one setting of the miscellaneous control word. Channels 1
// and 4 share their pair's registers.
constexpr int kWorkers = 3;
const uint16_t kCounterChannel[kWorkers] = {1, 4, 2};
constexpr int kSetups = 16;
uint16_t Setup(int i) {
    return static_cast<uint16_t>((0x2F1Bu * (i + 1)) & 0x06FF);
}
uint8_t EepromAddress(int w) {
    return static_cast<uint8_t>(0x20 + w);  // clear of the trim values
}
uint16_t OwnBits(int w) {
    return static_cast<uint16_t>(0xF0u << (4 * w));
}

class StressRig {
  public:
    StressRig() : daemon_(kBoards) {}

    void Run() {
        for (uint32_t h = 0; h < kBoards; ++h) {
            vq9sim::Board& board = daemon_.Board(h);
            for (int c = 0; c < 16; ++c) {
                board.SetAnalogInput(c, vq9sim::AnalogSource::Constant(InputVolts(h, c)));
            }
            for (int g = 0; g < 3; ++g) board.SetDioInputWord(g, DigitalInputs(h, g));
            // An edge every 2 ms for the FIFO sets, between the counter's overflows.
            board.SetDioInput(kFifoSource,
                              vq9sim::DigitalSource::Clock(500, std::chrono::microseconds(500)));
            VQ9_OpenBoard(h, 0, kIsr[h], 0);
            ASSERT_EQ(VQ9_GetErrors(h), 0u);
        }
        LearnCounterReadBacks();
        for (uint32_t h = 0; h < kBoards; ++h) StartInterrupts(h);

        std::vector<std::thread> threads;
        for (int w = 0; w < kWorkers; ++w) threads.emplace_back([this, w] { Worker(w); });
        threads.emplace_back([this] { Scanner(); });
        threads.emplace_back([this] { FifoUser(); });
        std::thread clock([this] { Clock(); });

        for (int phase = 0; phase <= kPhases; ++phase) {
            const long overflows[kBoards] = {g_events[0].overflows, g_events[1].overflows};
            WaitForRounds(kOpenRounds);
            for (uint32_t h = 0; h < kBoards; ++h) {
                EXPECT_TRUE(InterruptArrives(h, overflows[h]))
                    << "board " << h << " got no counter interrupt in phase " << phase;
            }
            if (phase == kPhases) break;
            Reopen(phase % 2 == 0);
        }
        stop_ = true;
        for (std::thread& t : threads) t.join();
        clock.join();

        EXPECT_EQ(mismatches_.Count(), 0);
        for (uint32_t h = 0; h < kBoards; ++h) {
            SCOPED_TRACE(h);
            EXPECT_EQ(g_events[h].wrongStatus, 0);
            EXPECT_EQ(g_events[h].errors, 0) << std::hex << g_events[h].lastError;
            EXPECT_GT(fifoEntries_[h], 0);
            EXPECT_EQ(VQ9_GetErrors(h), 0u);
            EXPECT_EQ(daemon_.Board(h).ErrorCount(), 0u);
            VQ9_CloseBoard(h);
        }
    }

  private:
    // What each counter setup reads back as, on a board that does nothing else.
    void LearnCounterReadBacks() {
        for (int w = 0; w < kWorkers; ++w) {
            for (int i = 0; i < kSetups; ++i) {
                VQ9_CounterModeSet(0, kCounterChannel[w], Setup(i));
                readBack_[w][i] = VQ9_CounterModeGet(0, kCounterChannel[w]);
            }
        }
    }

    // The counter's set-up loads its first count before it sets the reload
    // at overflow: simulated time stands still meanwhile, or the count could
    // pass its overflow in between and not come round again for half an hour.
    void StartInterrupts(uint32_t h) {
        VQ9_SetErrCallback(h, kErrorCallback[h]);
        std::lock_guard<std::mutex> still(clockMutex_);
        StartMillisecondOverflows(h);
        VQ9_CounterIntSourceSet(h, 0, 1);
        VQ9_InterruptEnable(h, 1);
    }

    // Every other time the board is opened again at once, while the other
    // threads are still in calls on the closed board; otherwise it stays
    // closed until each thread has found it closed a few times.
    void Reopen(bool atOnce) {
        Epoch& epoch = epoch_[kReopened];
        while (atOnce && inCalls_ < 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
        epoch.Step();
        VQ9_CloseBoard(kReopened);
        epoch.Step();
        if (!atOnce) WaitForRounds(kClosedRounds);
        epoch.Step();
        VQ9_OpenBoard(kReopened, 0, kIsr[kReopened], 0);
        EXPECT_EQ(VQ9_GetErrors(kReopened), 0u);
        StartInterrupts(kReopened);
        epoch.Step();
    }

    // Until every thread has completed `rounds` rounds on board 1 in its
    // current epoch. Not bounded here: a thread that never gets there is
    // stuck, and the hang guard prints where.
    void WaitForRounds(uint32_t rounds) {
        const uint32_t e = epoch_[kReopened].Now();
        for (const Progress& p : progress_) {
            while (p.RoundsIn(e) < rounds)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // A counter interrupt beyond the first `seen` reaches board h's
    // interrupt function. The bound only keeps a lost stream from holding
    // the run; on a loaded machine one arrives within milliseconds.
    static bool InterruptArrives(uint32_t h, long seen) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_events[h].overflows <= seen) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Time moves on both boards: counter 0 overflows each millisecond, and
    // the FIFO sets' channel rises every second millisecond.
    void Clock() {
        while (!stop_) {
            {
                std::lock_guard<std::mutex> advancing(clockMutex_);
                for (uint32_t h = 0; h < kBoards; ++h) AdvanceMs(daemon_.Board(h), 1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // One round of a thread on board h: `calls` makes the calls and
    // returns how to judge what they gave, given whether the board was
    // open and settled (true) or closed (false) throughout.
    template <typename Calls>
    void Round(size_t thread, uint32_t h, Calls calls) {
        const uint32_t e1 = epoch_[h].Now();
        if (h == kReopened) ++inCalls_;
        auto judge = calls(e1);
        if (h == kReopened) --inCalls_;
        const uint32_t e2 = epoch_[h].Now();
        if (e1 != e2 || !(Epoch::Open(e1) || Epoch::Closed(e1))) {
            judge.Unsettled();
            return;
        }
        const bool open = Epoch::Open(e1);
        judge.Settled(open);
        const uint32_t errors = VQ9_GetErrors(h);
        if (e1 != epoch_[h].Now()) return;
        mismatches_.Expect(h, "error word", errors, open ? 0u : uint32_t{ErrIllegalParam});
        if (h == kReopened) progress_[thread].Count(e1);
    }

    // ---- The workers ----

    struct Owned {               // what a worker last wrote and read back, per board
        uint32_t epoch = ~0u;    // the epoch the values below belong to
        bool bankKnown = false;  // digital group w
        uint16_t bank = 0;
        bool bitsKnown = false;  // its bits of group 2
        uint16_t bits = 0;
        bool dacKnown[2] = {};  // DAC w, and DAC 3 for worker 2
        int16_t dac[2] = {};
        int misc = -1;    // charging, watchdog period or backup
        int setup = -1;   // index of the counter setup
        int eeprom = -1;  // outlives a reopen
    };

    // What a round saw, judged once the epoch is known.
    struct Observation {
        uint32_t h;
        std::vector<std::function<void(bool open)>> settled;
        std::function<void()> unsettled;
        void Settled(bool open) {
            for (auto& check : settled) check(open);
        }
        void Unsettled() {
            if (unsettled) unsettled();
        }
    };

    void Worker(int w) {
        std::minstd_rand rng(w + 1);
        Owned owned[kBoards];
        const uint16_t group = static_cast<uint16_t>(w);
        const uint16_t chan = kCounterChannel[w];
        for (uint64_t round = 0; !stop_; ++round) {
            const uint32_t h = static_cast<uint32_t>(round % kBoards);
            vq9sim::Board& board = daemon_.Board(h);
            Owned& own = owned[h];
            Round(w, h, [&](uint32_t e1) {
                if (own.epoch != e1) {
                    const int eeprom = own.eeprom;
                    own = Owned{};
                    own.epoch = e1;
                    own.eeprom = eeprom;
                }
                Observation seen{h, {}, {}};
                seen.unsettled = [&own] { own.epoch = ~0u; };
                switch ((round / kBoards) % 6) {
                    case 0:
                        if (w < 2)
                            BankRound(seen, own, board, group, rng);
                        else
                            DacRound(seen, own.dacKnown[1], own.dac[1], board, 3, rng);
                        break;
                    case 1:
                        BitsRound(seen, own, board, w, rng);
                        break;
                    case 2:
                        DacRound(seen, own.dacKnown[0], own.dac[0], board, static_cast<uint16_t>(w),
                                 rng);
                        break;
                    case 3:
                        CounterRound(seen, own, w, chan, rng);
                        break;
                    case 4:
                        EepromRound(seen, own, w, rng);
                        break;
                    case 5:
                        MiscRound(seen, own, board, w, rng);
                        break;
                }
                return seen;
            });
        }
    }

    void BankRound(Observation& seen, Owned& own, vq9sim::Board& board, uint16_t group,
                   std::minstd_rand& rng) {
        const uint32_t h = seen.h;
        const uint16_t before = VQ9_DIOWriteBankGet(h, group);
        const uint16_t outputsBefore = board.DioOutputs()[group];
        const uint16_t v = static_cast<uint16_t>(rng());
        VQ9_DIOWriteBankSet(h, group, v);
        const uint16_t after = VQ9_DIOWriteBankGet(h, group);
        const uint16_t outputs = board.DioOutputs()[group];
        seen.settled.push_back([=, &own](bool open) {
            if (!open) {
                mismatches_.Expect(h, "output word of a closed board", after, 0);
                mismatches_.Expect(h, "outputs written through a closed board", outputs,
                                   outputsBefore);
                return;
            }
            if (own.bankKnown) {
                mismatches_.Expect(h, "output word before the write", before, own.bank);
                mismatches_.Expect(h, "outputs before the write", outputsBefore, own.bank);
            }
            mismatches_.Expect(h, "output word", after, v);
            mismatches_.Expect(h, "outputs", outputs, v);
            own.bank = v;
            own.bankKnown = true;
        });
    }

    void BitsRound(Observation& seen, Owned& own, vq9sim::Board& board, int w,
                   std::minstd_rand& rng) {
        const uint32_t h = seen.h;
        const uint16_t mine = OwnBits(w);
        const uint16_t before = VQ9_DIOWriteBankGet(h, 2) & mine;
        const int bit = 4 * w + 4 + static_cast<int>(rng() % 4);
        const bool active = rng() & 1;
        const uint16_t channel = static_cast<uint16_t>(32 + bit);
        if (active)
            VQ9_DO_SetActive(h, channel);
        else
            VQ9_DO_SetInActive(h, channel);
        const uint16_t after = VQ9_DIOWriteBankGet(h, 2) & mine;
        const uint16_t outputs = board.DioOutputs()[2] & mine;
        seen.settled.push_back([=, &own](bool open) {
            if (!open) {
                mismatches_.Expect(h, "output word of a closed board", after, 0);
                return;
            }
            if (own.bitsKnown) mismatches_.Expect(h, "own output bits before", before, own.bits);
            const uint16_t base = own.bitsKnown ? own.bits : before;
            const uint16_t want = active ? (base | (1u << bit)) : (base & ~(1u << bit));
            mismatches_.Expect(h, "own output bits", after, want);
            mismatches_.Expect(h, "own outputs", outputs, want);
            own.bits = want;
            own.bitsKnown = true;
        });
    }

    void DacRound(Observation& seen, bool& known, int16_t& last, vq9sim::Board& board,
                  uint16_t channel, std::minstd_rand& rng) {
        const uint32_t h = seen.h;
        const int16_t before = board.DacOutputs()[channel];
        const int16_t v = static_cast<int16_t>(static_cast<int>(rng() % 16383) - 8191);
        VQ9_WriteDAC(h, channel, v);
        const int16_t after = board.DacOutputs()[channel];
        seen.settled.push_back([=, &known, &last](bool open) {
            if (!open) {
                mismatches_.Expect(h, "DAC written through a closed board",
                                   static_cast<uint16_t>(after), static_cast<uint16_t>(before));
                return;
            }
            if (known) {
                mismatches_.Expect(h, "DAC before the write", static_cast<uint16_t>(before),
                                   static_cast<uint16_t>(last));
            }
            mismatches_.Expect(h, "DAC", static_cast<uint16_t>(after), static_cast<uint16_t>(v));
            last = v;
            known = true;
        });
    }

    // The three workers share the miscellaneous control word: worker 0 sets
    // charging, worker 1 the period of the (disabled) watchdog, worker 2
    // battery backup.
    void MiscRound(Observation& seen, Owned& own, vq9sim::Board& board, int w,
                   std::minstd_rand& rng) {
        const uint32_t h = seen.h;
        const auto get = [h, w] {
            switch (w) {
                case 0:
                    return VQ9_ChargeEnableGet(h) ? 1 : 0;
                case 1:
                    return static_cast<int>(VQ9_WatchdogPeriodGet(h));
                default:
                    return VQ9_BackupEnableGet(h) ? 1 : 0;
            }
        };
        const auto onBoard = [&board, w] {
            switch (w) {
                case 0:
                    return board.Battery().charging ? 1 : 0;
                case 1:
                    return 0;  // a disabled watchdog keeps its period in the library
                default:
                    return board.Battery().backup ? 1 : 0;
            }
        };
        const int before = get();
        const int v = static_cast<int>(rng() % (w == 1 ? 4 : 2));
        const uint16_t arg = static_cast<uint16_t>(v);
        if (w == 0) VQ9_ChargeEnableSet(h, arg);
        if (w == 1) VQ9_WatchdogPeriodSet(h, arg);
        if (w == 2) VQ9_BackupEnableSet(h, arg);
        const int after = get();
        const int hardware = onBoard();
        seen.settled.push_back([=, &own](bool open) {
            if (!open) {
                mismatches_.Expect(h, "control setting of a closed board", after, 0);
                return;
            }
            if (own.misc >= 0) mismatches_.Expect(h, "control setting before", before, own.misc);
            mismatches_.Expect(h, "control setting", after, v);
            if (w != 1) mismatches_.Expect(h, "control setting on the board", hardware, v);
            own.misc = v;
        });
    }

    void CounterRound(Observation& seen, Owned& own, int w, uint16_t chan, std::minstd_rand& rng) {
        const uint32_t h = seen.h;
        const uint16_t before = VQ9_CounterModeGet(h, chan);
        const int i = static_cast<int>(rng() % kSetups);
        VQ9_CounterModeSet(h, chan, Setup(i));
        const uint16_t after = VQ9_CounterModeGet(h, chan);
        seen.settled.push_back([=, &own](bool open) {
            if (!open) {
                mismatches_.Expect(h, "counter setup of a closed board", after, 0);
                return;
            }
            if (own.setup >= 0) {
                mismatches_.Expect(h, "counter setup before", before, readBack_[w][own.setup]);
            }
            mismatches_.Expect(h, "counter setup", after, readBack_[w][i]);
            own.setup = i;
        });
    }

    void EepromRound(Observation& seen, Owned& own, int w, std::minstd_rand& rng) {
        const uint32_t h = seen.h;
        const uint8_t address = EepromAddress(w);
        const uint8_t before = VQ9_I2CRead(h, address);
        const uint8_t v = static_cast<uint8_t>(rng());
        VQ9_I2CWrite(h, address, v);
        const uint8_t after = VQ9_I2CRead(h, address);
        seen.unsettled = [&own] {
            own.epoch = ~0u;
            own.eeprom = -1;  // the write may or may not have been stored
        };
        seen.settled.push_back([=, &own](bool open) {
            if (!open) {
                mismatches_.Expect(h, "EEPROM byte of a closed board", after, 0);
                return;
            }
            if (own.eeprom >= 0) {
                mismatches_.Expect(h, "EEPROM byte before", before,
                                   static_cast<uint32_t>(own.eeprom));
            }
            mismatches_.Expect(h, "EEPROM byte", after, v);
            own.eeprom = v;
        });
    }

    // ---- Scans: board 0 in two halves with other calls between, board 1 in one call ----

    void Scanner() {
        const size_t thread = kWorkers;
        uint32_t loaded[kBoards] = {~0u, ~0u};
        for (uint64_t round = 0; !stop_; ++round) {
            const uint32_t h = static_cast<uint32_t>(round % kBoards);
            Round(thread, h, [&](uint32_t e1) {
                if (loaded[h] != e1) {
                    VQ9_ResetADC(h, kPollList);
                    loaded[h] = e1;
                }
                std::array<uint16_t, kEntries> results;
                results.fill(0xBEEF);
                uint16_t inputs = 0;
                if (h == 0) {
                    VQ9_StartADC(h);
                    inputs = VQ9_DIOReadBank(h, 0);
                    VQ9_CounterCapStatus(1);  // the other board meanwhile
                    VQ9_WaitDoneADC(h, results.data());
                } else {
                    VQ9_ReadADC(h, results.data());
                    inputs = VQ9_DIOReadBank(h, 0);
                }
                Observation seen{h, {}, {}};
                seen.unsettled = [&loaded, h] { loaded[h] = ~0u; };
                seen.settled.push_back([=](bool open) {
                    for (int k = 0; k < kEntries; ++k) {
                        const uint16_t want = open ? static_cast<uint16_t>(vq9sim::Adc::Code(
                                                         InputVolts(h, kPollChannels[k])))
                                                   : 0xBEEF;  // nothing stored on a closed board
                        mismatches_.Expect(h, "scan result", results[k], want);
                    }
                    mismatches_.Expect(h, "digital inputs", inputs, open ? DigitalInputs(h, 0) : 0);
                });
                return seen;
            });
        }
    }

    // ---- FIFO sets of the digital channel that rises every 2 ms ----

    void FifoUser() {
        const size_t thread = kWorkers + 1;
        const uint32_t words[] = {ctrl::DIO_BASE[2] + ctrl::DIO_INPUT};
        constexpr int32_t kBuffers = 8;
        constexpr uint32_t kEntrySize = 12;
        for (uint64_t round = 0; !stop_; ++round) {
            const uint32_t h = static_cast<uint32_t>(round % kBoards);
            Round(thread, h, [&](uint32_t) {
                CaptureRisingEdges(h, kFifoSource);
                int32_t buffers = kBuffers;
                OpenIrqFifoBuffers(h, kFifoSource, words, 1, &buffers);
                std::vector<uint32_t> sequences, values;
                std::vector<uint32_t> sizes;
                for (int fetch = 0; fetch < 20 && sequences.empty(); ++fetch) {
                    uint8_t dest[kBuffers * kEntrySize];
                    const uint32_t bytes = FetchIrqFifoBuffers(h, kFifoSource, dest, sizeof dest);
                    sizes.push_back(bytes);
                    for (uint32_t off = 0; off + kEntrySize <= bytes; off += kEntrySize) {
                        uint32_t sequence, value;
                        std::memcpy(&sequence, dest + off, 4);
                        std::memcpy(&value, dest + off + 8, 4);
                        sequences.push_back(sequence);
                        values.push_back(value);
                    }
                    if (sequences.empty())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                CloseIrqFifoBuffers(h, kFifoSource);
                Observation seen{h, {}, {}};
                seen.settled.push_back([=](bool open) {
                    mismatches_.Expect(h, "FIFO buffers", static_cast<uint32_t>(buffers), kBuffers);
                    for (uint32_t bytes : sizes) {
                        // Whole entries from an open set, nothing from a closed board.
                        mismatches_.Expect(h, "bytes fetched", bytes,
                                           open ? bytes - bytes % kEntrySize : 0);
                    }
                    for (size_t i = 0; i < sequences.size(); ++i) {
                        const uint32_t previous = i ? sequences[i - 1] : 0;
                        mismatches_.Expect(sequences[i] > previous, h, "FIFO entry sequence",
                                           sequences[i], previous + 1);
                        // Bit 0 is the channel itself, captured at its edge or later.
                        mismatches_.Expect(h, "FIFO entry's inputs", values[i] & 0xFFFE,
                                           DigitalInputs(h, 2) & 0xFFFE);
                    }
                    fifoEntries_[h] += static_cast<long>(sequences.size());
                });
                return seen;
            });
        }
    }

    InProcessDaemon daemon_;
    Epoch epoch_[kBoards];
    Progress progress_[kWorkers + 2];
    Mismatches mismatches_;
    uint16_t readBack_[kWorkers][kSetups] = {};
    std::atomic<long> fifoEntries_[kBoards] = {};
    std::atomic<int> inCalls_{0};  // threads in a round on board 1
    std::mutex clockMutex_;
    std::atomic<bool> stop_{false};
};

TEST(Stress, ThreadsOnTwoBoardsWhileOneIsClosedAndOpenedAgain) {
    for (BoardEvents& e : g_events) {
        e.overflows = 0;
        e.wrongStatus = 0;
        e.errors = 0;
    }
    RunWithHangGuard("the stress run", std::chrono::seconds(300), [] {
        StressRig rig;
        rig.Run();
    });
}

}  // namespace
