// Analog output: DAC words and polarity changes, trim DACs, on the board model.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core_calls.h"
#include "core_fixture.h"

namespace {

using T = vq9sim::SerialTarget;

// Bridge offset whose writes carry the route to the serial device. Each case expects one write per
// word: 0x20000018 for channels 0 and 1, 0x40000018 for channels 2 and 3, and 0x10000018 for trim
// words.
constexpr uint32_t kSlot2 = 0x1C8;  // time-slot list 2, entry 2: picks the device
// Bridge offset whose last write in every DAC update is expected to be 0x1A01.
constexpr uint32_t kSlot0 = 0x1C0;

using AnalogOutTest = StartedCoreTest;

TEST_F(AnalogOutTest, DacWordsPolarityAndOutputs) {
    struct Case {
        std::string name;
        uint16_t chan;
        int16_t before;  // the channel's value ahead of the call
        int16_t value;
        std::vector<SerialWord> words;
        std::vector<uint16_t> polarity;  // written to 0x82 ahead of each word
        uint32_t route;
        int16_t output;
    };
    // The low 13 bits of each word hold the magnitude, clamped to 8191 (0x1FFF), so -100 goes out
    // as 0x064 and 10000 as 0x1FFF. The sign is not in the word but in bit (1 << chan) of the 0x82
    // write, so a negative chan 1 gives 0x0002. A sign change sends two words: the first goes at
    // the old polarity, with magnitude 0 toward negative or 1 toward positive.
    const std::vector<Case> cases = {
        {"full scale", 0, 0, 8191, {{T::Dac0, 0x0F005FFF}}, {0x0000}, 0x20000018, 8191},
        {"clamped, second device",
         2,
         0,
         10000,
         {{T::Dac2, 0x0F005FFF}},
         {0x0000},
         0x40000018,
         8191},
        {"to negative through magnitude 0",
         1,
         0,
         -100,
         {{T::Dac1, 0x0F00C000}, {T::Dac1, 0x0F00C064}},
         {0x0000, 0x0002},
         0x20000018,
         -100},
        {"to positive through magnitude 1",
         1,
         -100,
         5,
         {{T::Dac1, 0x0F00C001}, {T::Dac1, 0x0F00C005}},
         {0x0002, 0x0000},
         0x20000018,
         5},
        {"same sign, one word", 3, 2, 7, {{T::Dac3, 0x0F00C007}}, {0x0000}, 0x40000018, 7},
        {"most negative",
         3,
         0,
         -32768,
         {{T::Dac3, 0x0F00C000}, {T::Dac3, 0x0F00DFFF}},
         {0x0000, 0x0008},
         0x40000018,
         -8191},
        {"negative to negative", 0, -5, -1, {{T::Dac0, 0x0F004001}}, {0x0001}, 0x20000018, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroing all four channels first clears every polarity bit, so each case starts from the
        // same 0x82 state whatever the previous case left.
        for (uint16_t other = 0; other < 4; ++other) core.WriteDAC(other, 0);
        core.WriteDAC(c.chan, c.before);
        // Drops the setup traffic so the checks below see only the call under test.
        Take();
        core.WriteDAC(c.chan, c.value);
        const auto events = Take();
        EXPECT_EQ(SerialWords(events), c.words);
        EXPECT_EQ(WritesTo(events, 0x82), c.polarity);
        // There is one route write per serial word, so a sign change shows two.
        EXPECT_EQ(BridgeWrites(events, kSlot2), std::vector<uint32_t>(c.words.size(), c.route));
        EXPECT_EQ(BridgeWrites(events, kSlot0).back(), 0x1A01u);
        EXPECT_EQ(board.DacOutputs()[c.chan], c.output);
        EXPECT_EQ(core.DacValue(c.chan), c.value);  // kept unclamped for the next sign test
        // Depth 0 means the call released every hold it took on the register lock.
        EXPECT_EQ(core.RegsDepth(), 0);
    }
    EXPECT_EQ(board.ErrorCount(), 0u) << ModelErrors();
}

TEST_F(AnalogOutTest, StoredValueAboveFullScaleStillDecidesTheSign) {
    core.WriteDAC(2, 10000);
    core.WriteDAC(2, 20000);
    // Both values are positive, so each call sends one word and no sign change happens.
    EXPECT_EQ(SerialWords(Take()).size(), 2u);
    // The stored 20000 counts as positive even though it is above full scale, so -10000 is a sign
    // change: magnitude 0 goes out first, then the clamped 0x1FFF.
    core.WriteDAC(2, -10000);
    EXPECT_EQ(SerialWords(Take()),
              (std::vector<SerialWord>{{T::Dac2, 0x0F004000}, {T::Dac2, 0x0F005FFF}}));
    EXPECT_EQ(board.DacOutputs()[2], -8191);
}

TEST_F(AnalogOutTest, TrimWordsAndTheSharedAddressOfChannelEleven) {
    // Channel 0 goes to address 0x0A, and channels 8 and 11 both go to 0x00. The word holds the
    // address in its high byte and the value in its low byte, as 0x0A80 shows.
    core.WriteTrimDAC(0, 0x80);
    core.WriteTrimDAC(8, 0x11);
    core.WriteTrimDAC(11, 0x22);
    const auto events = Take();
    EXPECT_EQ(SerialWords(events),
              (std::vector<SerialWord>{{T::Trim, 0x0A80}, {T::Trim, 0x0011}, {T::Trim, 0x0022}}));
    EXPECT_EQ(BridgeWrites(events, kSlot2), std::vector<uint32_t>(3, 0x10000018));
    EXPECT_EQ(board.TrimValues()[0x0A], 0x80);
    // Channel 11 was written after channel 8, so the shared address holds 0x22, while the core
    // still keeps each channel's value apart.
    EXPECT_EQ(board.TrimValues()[0x00], 0x22);
    EXPECT_EQ(core.TrimValue(8), 0x11);
    EXPECT_EQ(core.TrimValue(11), 0x22);
}

TEST_F(AnalogOutTest, PolarityWordTravelsWithTrimTransfersToo) {
    // A negative channel 2 sets polarity bit 0x0004.
    core.WriteDAC(2, -50);
    Take();
    core.WriteTrimDAC(3, 1);
    // The trim transfer rewrites 0x82 with the current polarity, so the DAC output keeps its
    // negative value.
    EXPECT_EQ(WritesTo(Take(), 0x82), (std::vector<uint16_t>{0x0004}));
    EXPECT_EQ(board.DacOutputs()[2], -50);
}

TEST_F(AnalogOutTest, ChannelsOutOfRangeAreRejected) {
    // A valid value is stored first, so the checks below show that the rejected calls change
    // neither it nor the polarity.
    core.WriteDAC(0, 123);
    // Only DAC channels 0 to 3 and trim channels 0 to 11 are accepted, so 4, 0xFFFF, 12 and 0xFF
    // each fall outside.
    ExpectRejected({ACTION(WriteDAC(4, 0)), ACTION(WriteDAC(0xFFFF, -1)),
                    ACTION(WriteTrimDAC(12, 0)), ACTION(WriteTrimDAC(0xFF, 1))});
    EXPECT_EQ(core.DacValue(0), 123);
    EXPECT_EQ(core.DacPolarity(), 0);
}

TEST_F(AnalogOutTest, UpdateHoldsTheLockAcrossBothWordsOfASignChange) {
    // A separate board lets the spy's own start-up bring it up.
    vq9sim::Board b;
    LockSpy spy(b);
    spy.InitBoard(0);
    // The counters are cleared after start-up so only the two calls below are counted.
    spy.outerReleases = 0;
    spy.unlocked = 0;
    spy.WriteDAC(1, -100);
    // A sign change sends two words, yet there is one outer release, so both words went out under
    // a single hold.
    EXPECT_EQ(spy.outerReleases, 1);
    spy.WriteTrimDAC(1, 7);
    EXPECT_EQ(spy.outerReleases, 2);
    EXPECT_EQ(spy.unlocked, 0);
}

TEST_F(AnalogOutTest, AudioDmaThatNeverFetchesEndsTheTransfer) {
    core.SetPollTimeout(std::chrono::milliseconds(20));
    // With the bus error set, the audio DMA never fetches, so no word reaches the DAC. The call
    // must still release the lock, and the 20 ms timeout keeps the wait short.
    board.GetFaults().busError = true;
    core.WriteDAC(0, 1000);
    EXPECT_TRUE(SerialWords(Take()).empty());
    EXPECT_EQ(core.RegsDepth(), 0);
}

}  // namespace
