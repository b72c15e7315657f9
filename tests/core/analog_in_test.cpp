// Analog input: the RPS program built from a poll list, scans and the ADC lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "hang_guard.h"

namespace {

constexpr uint32_t kMc1 = 0x0FC;
constexpr uint32_t kMc2 = 0x100;

const std::vector<uint32_t> kHeader = {0x20200000, 0x90000120, 0x00040084, 0x90000122,
                                       0x000000F0, 0x00000002, 0x40000002, 0x20000002};
const std::vector<uint32_t> kPulse = {0x90000138, 0x10004000, 0x00000000, 0x90000138, 0x10005000};

class AnalogInTest : public StartedCoreTest {
  protected:
    // The program as last copied into the RPS buffer.
    std::vector<uint32_t> Program() {
        for (auto it = core.DmaWrites().rbegin(); it != core.DmaWrites().rend(); ++it) {
            if (it->id == core.RpsBuf().id && it->offset == 0) {
                std::vector<uint32_t> words(it->bytes.size() / 4);
                std::memcpy(words.data(), it->bytes.data(), words.size() * 4);
                return words;
            }
        }
        return {};
    }
    static std::vector<uint32_t> Slice(const std::vector<uint32_t>& v, size_t at, size_t n) {
        if (at + n > v.size()) return {};
        return std::vector<uint32_t>(v.begin() + at, v.begin() + at + n);
    }
    static std::vector<uint32_t> SelectBlock(uint16_t s) {
        return {0x90000120, 0x00040084, 0x90000122, s, 0x00000002, 0x40000002, 0x20000002,
                0x90000120, 0x00040086, 0x90000122, s, 0x00000002, 0x40000002, 0x20000002};
    }

    // Checks the whole program for a list whose entries select `selects`.
    void ExpectProgram(const std::vector<uint16_t>& selects) {
        const std::vector<uint32_t> p = Program();
        const uint32_t n = static_cast<uint32_t>(selects.size());
        const uint32_t prog = core.RpsBuf().physAddr;
        const uint32_t analog = core.AnalogBuf().physAddr;
        ASSERT_EQ(p.size(), 27 + 62 * n);
        EXPECT_EQ(core.AdcEntryCount(), n);
        EXPECT_EQ(Slice(p, 0, 8), kHeader);
        for (uint32_t k = 0; k < n; ++k) {
            SCOPED_TRACE(k);
            const uint32_t b = 8 + 62 * k;
            EXPECT_EQ(Slice(p, b, 14), SelectBlock(selects[k]));
            // Twenty jumps, each to the word right after itself; the last
            // lands on the conversion pulse.
            for (uint32_t j = 0; j < 20; ++j) {
                EXPECT_EQ(p[b + 14 + 2 * j], 0x80000000u);
                EXPECT_EQ(p[b + 15 + 2 * j], prog + 4 * (b + 16 + 2 * j)) << "jump " << j;
            }
            EXPECT_EQ(Slice(p, b + 54, 5), kPulse);
            EXPECT_EQ(Slice(p, b + 59, 3),
                      (std::vector<uint32_t>{0x20080000, 0xA0000150, analog + 4 * k}));
        }
        const uint32_t t = 8 + 62 * n;
        EXPECT_EQ(Slice(p, t, 8), std::vector<uint32_t>(8, 0));
        EXPECT_EQ(Slice(p, t + 8, 5), kPulse);
        EXPECT_EQ(Slice(p, t + 13, 6),
                  (std::vector<uint32_t>{0x20080000, 0xA0000150, analog + 4 * n, 0x00200000,
                                         0x80000000, prog}));
        // The sequencer took the program and waits at its first pause.
        EXPECT_EQ(board.ErrorCount(), 0u) << ModelErrors();
    }
};

TEST_F(AnalogInTest, OneEntryProgram) {
    const uint8_t list[] = {0x80};
    core.ResetADC(list);
    ExpectProgram({0x80A0});
    // Entry 0's first jump goes to word 24 and its last to the pulse at word 62.
    const auto p = Program();
    EXPECT_EQ(p[23], core.RpsBuf().physAddr + 4 * 24);
    EXPECT_EQ(p[61], core.RpsBuf().physAddr + 4 * 62);
    EXPECT_EQ(p[62], 0x90000138u);
}

TEST_F(AnalogInTest, ThreeEntriesEndAtTheMarkedEntryAndPassTheirBits) {
    const uint8_t list[] = {0x13, 0x03, 0xE5, 0x7F};
    core.ResetADC(list);
    ExpectProgram({0x13F0, 0x03A0, 0xE5A0});
}

TEST_F(AnalogInTest, ListWithoutEndMarkStopsAtSixteenEntries) {
    std::vector<uint8_t> list(20);
    for (size_t i = 0; i < list.size(); ++i) list[i] = static_cast<uint8_t>(0x10 | (i & 0x0F));
    core.ResetADC(list.data());
    std::vector<uint16_t> selects;
    for (int i = 0; i < 16; ++i) selects.push_back(static_cast<uint16_t>(((0x10 | i) << 8) | 0xF0));
    ExpectProgram(selects);
    EXPECT_EQ(Program().size() * 4, 4076u);
}

TEST_F(AnalogInTest, ReloadStopsTheSequencerAndStartsItAgain) {
    const uint8_t list[] = {0x80};
    Take();
    core.ResetADC(list);
    EXPECT_EQ(BridgeWrites(Take(), kMc1), (std::vector<uint32_t>{0x20000000, 0x20002000}));
    EXPECT_EQ(core.RegsDepth(), 0);
}

// A reload while another thread's scan is in flight does not wait for it and
// takes no ADC lock; the scan copies as many results as its own list had.
TEST_F(AnalogInTest, ResetDuringAScanKeepsThatScansResultCount) {
    const uint8_t one[] = {0x80};
    core.ResetADC(one);
    uint16_t results[17];
    for (uint16_t& r : results) r = 0xCAFE;
    core.StartADC();
    RunWithHangGuard("ResetADC during another thread's scan", std::chrono::seconds(20), [&] {
        std::thread other([&] {
            std::vector<uint8_t> sixteen(16, 0x01);
            core.ResetADC(sixteen.data());
        });
        other.join();
    });
    EXPECT_EQ(core.AdcEntryCount(), 16);
    core.WaitDoneADC(results);
    EXPECT_NE(results[0], 0xCAFE);
    for (int i = 1; i < 17; ++i) EXPECT_EQ(results[i], 0xCAFE) << i;
    EXPECT_EQ(core.AdcLocks(), 1);  // StartADC's only
}

// The error callback runs under the register lock and may use the ADC; a
// reload on another thread meanwhile must not deadlock against it.
TEST_F(AnalogInTest, ErrorCallbackThatScansDoesNotDeadlockAgainstAReload) {
    static CoreProbe* probe;
    probe = &core;
    core.SetErrCallback([](uint32_t) {
        uint16_t results[16];
        probe->ReadADC(results);
        probe->StartADC();
        probe->WaitDoneADC(results);
    });
    RunWithHangGuard("error callback scanning against ResetADC", std::chrono::seconds(60), [&] {
        std::thread reloader([&] {
            const uint8_t list[] = {0x01, 0x82};
            for (int i = 0; i < 200; ++i) core.ResetADC(list);
        });
        std::thread raiser([&] {
            for (int i = 0; i < 200; ++i) core.WriteDAC(4, 0);  // ErrIllegalParam
        });
        reloader.join();
        raiser.join();
    });
    core.SetErrCallback(nullptr);
    EXPECT_EQ(core.GetErrors(), static_cast<uint32_t>(ErrIllegalParam));
    EXPECT_EQ(board.ErrorCount(), 0u) << ModelErrors();
}

TEST_F(AnalogInTest, BoardWithoutBuffersNeitherLoadsNorScans) {
    vq9sim::Board bare;
    CoreProbe noBuffers(bare);
    const uint8_t list[] = {0x80};
    uint16_t result = 0xCAFE;
    noBuffers.ResetADC(list);
    noBuffers.ReadADC(&result);
    noBuffers.StartADC();
    noBuffers.WaitDoneADC(&result);
    EXPECT_TRUE(bare.GetTrace().Events().empty());
    EXPECT_TRUE(noBuffers.DmaWrites().empty());
    EXPECT_EQ(result, 0xCAFE);
    EXPECT_EQ(noBuffers.GetErrors(), 0u);
}

}  // namespace

namespace {

using vq9sim::AnalogSource;

class StartedAnalogInTest : public StartedCoreTest {
  protected:
    // Input c at its own level, so each result says which input it came from.
    void DistinctInputs() {
        for (int c = 0; c < 16; ++c) board.SetAnalogInput(c, AnalogSource::Constant(Volts(c)));
    }
    static double Volts(int c) { return -9.0 + 1.1 * c; }
    static uint16_t Code(int c) { return static_cast<uint16_t>(vq9sim::Adc::Code(Volts(c))); }
};

TEST_F(StartedAnalogInTest, ScanReturnsEveryEntrysInputInListOrder) {
    DistinctInputs();
    // Channels in reverse order; mode bit and bits 5-6 do not change the input.
    std::vector<uint8_t> list;
    for (int i = 0; i < 16; ++i) list.push_back(static_cast<uint8_t>((15 - i) | ((i % 4) << 4)));
    list.back() |= 0x80;
    core.ResetADC(list.data());
    uint16_t results[16] = {};
    core.ReadADC(results);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(results[i], Code(15 - i)) << "entry " << i;
    EXPECT_EQ(board.ErrorCount(), 0u) << ModelErrors();
}

TEST_F(StartedAnalogInTest, ScanCopiesExactlyTheProgrammedEntries) {
    DistinctInputs();
    const uint8_t list[] = {0x07, 0x12, 0x83, 0x04};
    core.ResetADC(list);
    uint16_t results[5];
    for (uint16_t& r : results) r = 0xCAFE;
    core.StartADC();
    core.WaitDoneADC(results);
    EXPECT_EQ(results[0], Code(7));
    EXPECT_EQ(results[1], Code(2));
    EXPECT_EQ(results[2], Code(3));
    EXPECT_EQ(results[3], 0xCAFE);
    EXPECT_EQ(results[4], 0xCAFE);

    // The inputs move: the next scan follows them.
    board.SetAnalogInput(2, AnalogSource::Constant(4.0));
    core.ReadADC(results);
    EXPECT_EQ(results[1], static_cast<uint16_t>(vq9sim::Adc::Code(4.0)));
}

TEST_F(StartedAnalogInTest, ScanThatNeverEndsCopiesNothingAndReleasesTheLock) {
    core.SetPollTimeout(std::chrono::milliseconds(20));
    board.GetFaults().busError = true;  // the sequencer stops at its first fetch
    uint16_t result = 0xCAFE;
    core.ReadADC(&result);
    EXPECT_EQ(result, 0xCAFE);
    std::thread other([&] {
        core.LockAdc();
        core.UnlockAdc();
    });
    other.join();
}

TEST_F(StartedAnalogInTest, SingleConversionPulsesTwiceAndReturnsTheSecondResult) {
    DistinctInputs();
    EXPECT_EQ(core.ReadADCSingle(0x0015), Code(5));
    const auto events = Take();
    EXPECT_EQ(CtrlWrites(events), (std::vector<CtrlWrite>{{0x84, 0x15F0}, {0x86, 0x15F0}}));
    // The two selects (each DEBI transfer checks PSR once), 330 settling
    // reads, a pulse, its wait, 132 reads, a second pulse and its wait.
    std::vector<uint32_t> gpio;
    int psrBefore = 0, psrBetween = 0;
    int pulses = 0;
    for (const auto& e : events) {
        if (e.kind == vq9sim::TraceEvent::Kind::BridgeWrite && e.a == 0x0E0) {
            gpio.push_back(e.b);
            if (e.b & 0x1000) ++pulses;
        }
        if (e.kind == vq9sim::TraceEvent::Kind::BridgeRead && e.a == 0x110) {
            (pulses == 0 ? psrBefore : psrBetween) += pulses < 2;
        }
    }
    EXPECT_EQ(gpio, (std::vector<uint32_t>{0x10004000, 0x10004000, 0x10004000, 0x10005000,
                                           0x10004000, 0x10004000, 0x10004000, 0x10005000}));
    EXPECT_EQ(psrBefore, 2 + 330);
    EXPECT_EQ(psrBetween, 1 + 132);                  // the first wait ends on its first read here
    EXPECT_EQ(core.ReadADCSingle(0xFF00), Code(0));  // only the low byte counts
    EXPECT_EQ(core.RegsDepth(), 0);
}

}  // namespace
