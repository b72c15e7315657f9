// Audio output channel 2 and the serial output: the word fetched at the
// analog buffer's byte 160 reaches the device that time-slot list 2 selects,
// with the polarity word of register 0x82.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "sim_fixture.h"

using namespace bridge;
using vq9sim::SerialTarget;
using vq9sim::TraceEvent;

namespace {

constexpr uint32_t kWordOffset = 160;

// Points output channel 2 at a single word, at kWordOffset of a 4096-byte DMA buffer: the base is
// at the word and the protection address four bytes past it. Send runs the whole transfer, while
// the first test calls its steps one at a time.
class SerialOutTest : public SimTest {
  protected:
    vq9sim::DmaGrant analog = *board.AllocDma(4096);

    void SetUp() override {
        Write(BaseA2_out, analog.physAddr + kWordOffset);
        Write(ProtA2_out, analog.physAddr + kWordOffset + 4);
        Write(PageA2_out, 8);
    }
    // Fills entries 2 to 5 of time-slot list 2, whose contents choose the device that receives the
    // word.
    void Route(const uint32_t (&route)[4]) {
        const uint32_t entries[] = {TSL2_2, TSL2_3, TSL2_4, TSL2_5};
        for (int i = 0; i < 4; ++i) Write(entries[i], route[i]);
    }
    void Fetch(uint32_t word) {
        board.WriteDma(analog.id, kWordOffset, &word, 4);
        // The channel bit is written together with its copy kWriteEnableShift bits higher, the
        // form used for every MC1 write here. The channel then fetches the word placed in the
        // buffer on the line before.
        Write(MC1, (MC1_AUDIO_OUT2 << kWriteEnableShift) | MC1_AUDIO_OUT2);
    }
    // The whole transfer of one word, as the library sends it.
    void Send(uint32_t word, const uint32_t (&route)[4], uint16_t polarity) {
        // The order is polarity, route and fetch, then load, sync and shift on entry 0. The first
        // test shows that only the shift puts the value on the output.
        CtrlWrite(0x82, polarity);
        Route(route);
        Fetch(word);
        Write(TSL2_0, TSL2_LOAD);
        Write(TSL2_0, TSL2_SYNC);
        Write(TSL2_0, TSL2_SHIFT);
    }
};

TEST_F(SerialOutTest, HandshakeStepsShowInTheStatusRegisters) {
    Route(TSL2_ROUTE_DAC01);
    Fetch(0x0F004123);
    EXPECT_EQ(Read(MC1) & MC1_AUDIO_OUT2, 0u) << "the channel clears its bit once fetched";
    EXPECT_EQ(Read(SSR) & SSR_SERIAL_OUT, 0u);
    Write(TSL2_0, TSL2_LOAD);
    EXPECT_EQ(Read(SSR) & SSR_SERIAL_OUT, SSR_SERIAL_OUT);
    Write(TSL2_0, TSL2_SYNC);
    EXPECT_EQ(Read(SERIAL_IN2) & SERIAL_OUT_PROGRESS, 0u);
    EXPECT_EQ(board.DacOutputs()[0], 0) << "nothing is sent before the shift";
    Write(TSL2_0, TSL2_SHIFT);
    EXPECT_NE(Read(SERIAL_IN2) & SERIAL_OUT_PROGRESS, 0u);
    // 0x0F004123, fetched and routed to DAC 0, leaves 0x123 on output 0 after the shift.
    EXPECT_EQ(board.DacOutputs()[0], 0x123);
    EXPECT_TRUE(board.Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(SerialOutTest, WordsReachTheSelectedDeviceAndChannel) {
    Send(0x0F005FFF, TSL2_ROUTE_DAC01, 0x0000);
    Send(0x0F00C064, TSL2_ROUTE_DAC01, 0x0002);
    Send(0x0F004005, TSL2_ROUTE_DAC23, 0x0002);
    Send(0x0F00C123, TSL2_ROUTE_DAC23, 0x000A);
    // A trim word holds the address above the value: 0x0A80 sets trim address 0x0A to 0x80, and
    // 0x0B11 sets 0x0B to 0x11.
    Send(0x00000A80, TSL2_ROUTE_TRIM, 0x000A);
    Send(0x00000B11, TSL2_ROUTE_TRIM, 0x000A);
    EXPECT_EQ(board.DacOutputs(), (std::array<int16_t, 4>{8191, -100, 5, -0x123}));
    EXPECT_EQ(board.TrimValues()[0x0A], 0x80);
    EXPECT_EQ(board.TrimValues()[0x0B], 0x11);
    using K = TraceEvent::Kind;
    auto ser = [](SerialTarget t, uint32_t w) {
        return TraceEvent{K::SerialOut, static_cast<uint32_t>(t), w};
    };
    // The trace keeps each whole word with its target in send order, including the trim words,
    // which change no DAC output.
    EXPECT_EQ(Events(TraceEvent::Kind::SerialOut), (std::vector<TraceEvent>{
                                                       ser(SerialTarget::Dac0, 0x0F005FFF),
                                                       ser(SerialTarget::Dac1, 0x0F00C064),
                                                       ser(SerialTarget::Dac2, 0x0F004005),
                                                       ser(SerialTarget::Dac3, 0x0F00C123),
                                                       ser(SerialTarget::Trim, 0x00000A80),
                                                       ser(SerialTarget::Trim, 0x00000B11),
                                                   }));
    EXPECT_TRUE(board.Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(SerialOutTest, PolaritySwitchesTheOutputTheMomentItIsWritten) {
    Send(0x0F0040C8, TSL2_ROUTE_DAC01, 0x0000);
    EXPECT_EQ(board.DacOutputs()[0], 200);
    // No new word is sent: rewriting register 0x82 alone flips output 0 from 200 to -200.
    CtrlWrite(0x82, 0x0001);
    EXPECT_EQ(board.DacOutputs()[0], -200);
}

TEST_F(SerialOutTest, DeviatingSequencesAreRecorded) {
    struct Case {
        const char* error;
        std::function<void()> run;
    };
    // Route entries that select no device.
    const uint32_t nowhere[4] = {0x20000018, 0x20000008, 0x40000038, 0x40000029};
    const std::vector<Case> cases = {
        {"select no device", [&] { Send(0x0F004001, nowhere, 0); }},
        {"not understood", [&] { Send(0x12345678, TSL2_ROUTE_DAC01, 0); }},
        {"names no trim address", [&] { Send(0x00000C01, TSL2_ROUTE_TRIM, 0); }},
        {"without a loaded", [&] { Write(TSL2_0, TSL2_SHIFT); }},
        {"before a word was fetched", [&] { Write(TSL2_0, TSL2_LOAD); }},
        {"entry 0 value 0x1234", [&] { Write(TSL2_0, 0x1234); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Errors are cleared before each case, so each check sees only what its own sequence
        // recorded.
        board.ClearErrors();
        c.run();
        EXPECT_TRUE(HasError(c.error)) << ::testing::PrintToString(Errors());
    }
    // None of the deviating sequences changed a DAC output; all four are still zero.
    EXPECT_EQ(board.DacOutputs(), (std::array<int16_t, 4>{}));
}

TEST_F(SerialOutTest, FetchOutsideEveryBufferStopsTheChannel) {
    // Address 0x1000 lies in no allocated buffer, so the fetch fails, the channel bit stays set
    // and the error names the address.
    Write(BaseA2_out, 0x00001000);
    Fetch(0);
    EXPECT_EQ(Read(MC1) & MC1_AUDIO_OUT2, MC1_AUDIO_OUT2);
    EXPECT_TRUE(HasError("bus error fetching the serial output word at 0x1000"));
}

TEST_F(StartedBoardTest, StartUpLoadsTrimsAndZeroesTheDacsAndShutDownStopsTheEngines) {
    const auto trims = board.TrimValues();
    // Start-up loads 0x80 into trim addresses 0x00 to 0x0A.
    for (int a = 0; a <= 0x0A; ++a) EXPECT_EQ(trims[a], 0x80) << "trim address " << a;
    EXPECT_EQ(trims[0x0B], 0) << "no trim channel addresses 0x0B";
    EXPECT_EQ(board.DacOutputs(), (std::array<int16_t, 4>{}));

    core.ShutdownBoard();
    EXPECT_EQ(Read(MC1) & (MC1_RPS1 | MC1_AUDIO_OUT2), 0u);
    EXPECT_EQ(board.ErrorCount(), 0u) << ::testing::PrintToString(Errors());
}

TEST_F(StartedBoardTest, LibraryDacValuesAppearClampedWithTheirSign) {
    // Values are clamped to plus or minus 8191: 10000 gives 8191 and -32768 gives -8191, while -7
    // passes unchanged.
    core.WriteDAC(0, 8191);
    core.WriteDAC(1, -32768);
    core.WriteDAC(2, 10000);
    core.WriteDAC(3, -7);
    EXPECT_EQ(board.DacOutputs(), (std::array<int16_t, 4>{8191, -8191, 8191, -7}));

    // A change of sign passes through the lowest magnitude on the old side.
    board.GetTrace().Clear();
    // Going from -8191 to 5, the words 0x0F00C001 and then 0x0F00C005 go out for DAC 1, and output
    // 1 ends at 5.
    core.WriteDAC(1, 5);
    EXPECT_EQ(Events(TraceEvent::Kind::SerialOut),
              (std::vector<TraceEvent>{{TraceEvent::Kind::SerialOut, 1, 0x0F00C001},
                                       {TraceEvent::Kind::SerialOut, 1, 0x0F00C005}}));
    EXPECT_EQ(board.DacOutputs()[1], 5);

    // After 0x33 is written to channel 11, address 0x00 holds 0x33, where start-up had left 0x80.
    core.WriteTrimDAC(11, 0x33);
    EXPECT_EQ(board.TrimValues()[0x00], 0x33) << "trim channel 11 shares address 0x00";
    EXPECT_EQ(board.ErrorCount(), 0u) << ::testing::PrintToString(Errors());
}

}  // namespace
