// Digital I/O: group and channel operations, capture commands, mode bits.
#include <gtest/gtest.h>

#include <vector>

#include "core_calls.h"
#include "core_fixture.h"

namespace {

using DigitalIoTest = CoreTest;

// Groups run 0-2 and mode indexes 0-5. Edge, capture and interrupt calls stop at channel 39, while
// input and output reach 47.
TEST_F(DigitalIoTest, IndexesOutOfRangeAreRejected) {
    ExpectRejected({
        QUERY(DIOReadBank(3)),
        ACTION(DIOWriteBankSet(3, 1)),
        QUERY(DIOWriteBankGet(3)),
        ACTION(DIOEdgeSet(3, 1)),
        QUERY(DIOEdgeGet(3)),
        ACTION(DIOCapEnableSet(3, 1, 1)),
        QUERY(DIOCapEnableGet(3)),
        ACTION(DIOCapReset(3, 1)),
        QUERY(DIOCapStatus(3)),
        ACTION(DIOIntEnableSet(3, 1)),
        QUERY(DIOIntEnableGet(3)),
        QUERY(DIOReadBank(0xFFFF)),
        // Edge, capture and interrupt functions end at channel 39 ...
        ACTION(DIOChanEdgeSet(40, 1)),
        QUERY(DIOChanEdgeGet(40)),
        ACTION(DIOChanCapEnableSet(40, 1)),
        QUERY(DIOChanCapEnableGet(40)),
        ACTION(DIOChanCapReset(40)),
        QUERY(DIOChanCapStatus(40)),
        ACTION(DIOChanIntEnableSet(40, 1)),
        QUERY(DIOChanIntEnableGet(40)),
        // ... input and output at channel 47.
        QUERY(DIOChanRead(48)),
        ACTION(DIOChanWriteSet(48, 1)),
        QUERY(DIOChanWriteGet(48)),
        ACTION(DIOModeSet(6, 1)),
        QUERY(DIOModeGet(6)),
    });
    // The rejected output writes leave every group's output shadow at 0.
    for (uint16_t g = 0; g < 3; ++g) EXPECT_EQ(core.DIOWriteBankGet(g), 0);
}

// Group g's registers start at 0x40 + 0x10 * g, and the channel's bit is 1 << (chan % 16), so chan
// 17 uses base 0x50 and bit 0x0002. Writes go to +2 (interrupt enable), +4 (edge) and +6 (capture
// command). They read back from +0xA, +0xC and +0xE, and +0 is the input.
TEST_F(DigitalIoTest, ChannelOperationsAddressTheirGroupRegisterAndBit) {
    for (uint16_t chan : {0, 5, 17, 39}) {
        SCOPED_TRACE(chan);
        const uint16_t base = 0x40 + 0x10 * (chan / 16);
        const uint16_t bit = 1u << (chan % 16);

        // Read-modify-write from the readback register to the write register.
        SetReg(base + 0xC, 0xFFFF & ~bit);
        SetReg(base + 0xA, 0xFFFF);
        Take();
        // The edge read-modify-write reads +0xC, where only this bit is clear, and sets the bit,
        // so 0xFFFF is written to +4. The interrupt enable reads 0xFFFF from +0xA and clears the
        // bit.
        core.DIOChanEdgeSet(chan, 1);
        core.DIOChanIntEnableSet(chan, 0);
        EXPECT_EQ(CtrlWrites(Take()),
                  (std::vector<CtrlWrite>{{base + 0x4, 0xFFFF}, {base + 0x2, 0xFFFF & ~bit}}));

        // Each capture command writes 0x88 and then the channel bit to +6. Any non-zero enable
        // sends 0x1000 and a disable sends 0. A reset is a disable followed by an enable of the
        // same bit.
        core.DIOChanCapEnableSet(chan, 7);
        core.DIOChanCapEnableSet(chan, 0);
        core.DIOChanCapReset(chan);
        EXPECT_EQ(CtrlWrites(Take()), (std::vector<CtrlWrite>{{0x88, 0x1000},
                                                              {base + 0x6, bit},
                                                              {0x88, 0x0000},
                                                              {base + 0x6, bit},
                                                              {0x88, 0x0000},
                                                              {base + 0x6, bit},
                                                              {0x88, 0x1000},
                                                              {base + 0x6, bit}}));

        // Each query answers with the channel's own bit only.
        SetReg(base + 0x0, bit);
        SetReg(base + 0x8, bit);
        // Only this channel's bit is clear in the capture enable read-back, so a result of 0 shows
        // the query tests its own bit. The edge read-back from above also has this bit clear.
        SetReg(base + 0xE, static_cast<uint16_t>(~bit));
        EXPECT_EQ(core.DIOChanRead(chan), 1);
        EXPECT_EQ(core.DIOChanCapStatus(chan), 1);
        EXPECT_EQ(core.DIOChanCapEnableGet(chan), 0);
        EXPECT_EQ(core.DIOChanEdgeGet(chan), 0);
        EXPECT_EQ(core.DIOChanIntEnableGet(chan), 1);
    }
}

// Channels 40-47 are group 2 bits 8-15. Outputs go to 0x68 and build up in the shadow, so setting
// 47 writes 0x8100.
TEST_F(DigitalIoTest, ChannelsFortyToFortySevenHaveInputAndOutput) {
    SetReg(0x60, 0x0100);
    EXPECT_EQ(core.DIOChanRead(40), 1);
    core.DIOChanWriteSet(40, 1);
    core.DIOChanWriteSet(47, 1);
    EXPECT_EQ(WritesTo(Take(), 0x68), (std::vector<uint16_t>{0x0100, 0x8100}));
    EXPECT_EQ(core.GetErrors(), 0u);
}

// The output address base + 8 reads back capture flags. Output getters therefore answer from the
// shadow, and DIOCapStatus reads that same address.
TEST_F(DigitalIoTest, OutputsAnswerFromTheShadowNotFromTheCaptureFlags) {
    core.DIOWriteBankSet(1, 0x8000);
    core.DIOChanWriteSet(17, 1);
    EXPECT_EQ(WritesTo(Take(), 0x58), (std::vector<uint16_t>{0x8000, 0x8002}));
    SetReg(0x58, 0x1234);  // the output address reads back capture flags
    EXPECT_EQ(core.DIOWriteBankGet(1), 0x8002);
    EXPECT_EQ(core.DIOChanWriteGet(17), 1);
    EXPECT_EQ(core.DIOChanWriteGet(16), 0);
    EXPECT_EQ(core.DIOCapStatus(1), 0x1234);
    // Channel 31 is group 1 bit 15, so clearing it leaves 0x0002.
    core.DIOChanWriteSet(31, 0);
    EXPECT_EQ(core.DIOWriteBankGet(1), 0x0002);
}

// Writing group 2 outputs must change neither the charge enable nor the misc control word.
TEST_F(DigitalIoTest, GroupTwoOutputsLeaveTheChargeStateAlone) {
    core.ChargeEnableSet(1);
    const uint16_t control = core.MiscControlGet();
    core.DIOWriteBankSet(2, 0xFFFF);
    core.DIOChanWriteSet(47, 0);
    EXPECT_EQ(core.ChargeEnableGet(), 0x4000);
    EXPECT_EQ(core.MiscControlGet(), control);
    core.ChargeEnableSet(0);
    core.DIOWriteBankSet(2, 0xFFFF);
    EXPECT_EQ(core.ChargeEnableGet(), 0);
}

// Direction 1 sends 0x1000 and 0 sends 0x0000. A capture reset is sent as a disable then an
// enable. An empty mask is still written out, as the 0x66 write shows.
TEST_F(DigitalIoTest, CaptureCommandsArePairedWithTheirDirection) {
    core.DIOCapReset(1, 0x00F0);
    core.DIOCapEnableSet(2, 0x0000, 1);
    core.DIOCapEnableSet(0, 0x0003, 0);
    EXPECT_EQ(CtrlWrites(Take()), (std::vector<CtrlWrite>{{0x88, 0x0000},
                                                          {0x56, 0x00F0},
                                                          {0x88, 0x1000},
                                                          {0x56, 0x00F0},
                                                          {0x88, 0x1000},
                                                          {0x66, 0x0000},
                                                          {0x88, 0x0000},
                                                          {0x46, 0x0003}}));
}

TEST_F(DigitalIoTest, GroupQueriesReadTheirReadbackRegisters) {
    SetReg(0x40, 0x0001);
    SetReg(0x5C, 0x0002);
    SetReg(0x6E, 0x0003);
    SetReg(0x4A, 0x0004);
    EXPECT_EQ(core.DIOReadBank(0), 0x0001);
    EXPECT_EQ(core.DIOEdgeGet(1), 0x0002);
    EXPECT_EQ(core.DIOCapEnableGet(2), 0x0003);
    EXPECT_EQ(core.DIOIntEnableGet(0), 0x0004);
    core.DIOEdgeSet(1, 0xAAAA);
    core.DIOIntEnableSet(2, 0x5555);
    EXPECT_EQ(CtrlWrites(Take()).back(), (CtrlWrite{0x62, 0x5555}));
    EXPECT_EQ(board.GetController().LastWritten(0x54), 0xAAAA);
}

// Init sets 0x88 to 0 once. Then, for each group, it clears interrupt enables, sends a capture
// disable to all 16 channels with 0xFFFF, clears edges and writes outputs 0. The output shadows
// also return to 0.
TEST_F(DigitalIoTest, InitClearsEveryGroupAndItsShadow) {
    for (uint16_t g = 0; g < 3; ++g) core.DIOWriteBankSet(g, 0xFFFF);
    Take();
    core.DIOInit();
    std::vector<CtrlWrite> expected{{0x88, 0x0000}};
    for (uint16_t base : {0x40, 0x50, 0x60}) {
        expected.insert(
            expected.end(),
            {{base + 2, 0x0000}, {base + 6, 0xFFFF}, {base + 4, 0x0000}, {base + 8, 0}});
    }
    EXPECT_EQ(CtrlWrites(Take()), expected);
    for (uint16_t g = 0; g < 3; ++g) EXPECT_EQ(core.DIOWriteBankGet(g), 0);
}

TEST_F(DigitalIoTest, ModeBitsComeBackInPlaceFromTheCounterRegisters) {
    // Mode index i: bit i + 4 of the control word, read back from CRB bit 14 or 13.
    struct Case {
        uint16_t index, crb, crbBit;
    };
    for (const Case& c : {Case{0, 0x02, 0x4000}, Case{1, 0x02, 0x2000}, Case{2, 0x06, 0x4000},
                          Case{3, 0x06, 0x2000}, Case{4, 0x0A, 0x4000}, Case{5, 0x0A, 0x2000}}) {
        SCOPED_TRACE(c.index);
        // 0x9FFF sets every bit except 13 and 14, so only the bit under test can decide the mode.
        for (uint16_t r : {0x02, 0x06, 0x0A}) SetReg(r, 0x9FFF);  // every other bit set
        SetReg(0x82, 0);
        const uint16_t bit = 1u << (c.index + 4);
        EXPECT_EQ(core.DIOModeGet(c.index), 0);
        SetReg(c.crb, 0x9FFF | c.crbBit);
        EXPECT_EQ(core.DIOModeGet(c.index), bit);

        Take();
        core.DIOModeSet(c.index, 0);
        EXPECT_EQ(WritesTo(Take(), 0x90), (std::vector<uint16_t>{0}));
        SetReg(c.crb, 0x9FFF);
        // Any non-zero state sets the bit. Every CRB reads with bits 13 and 14 clear, so the word
        // written to 0x90 holds only this index's bit, bracketed by 0x88 writes of 0x8000 and 0.
        core.DIOModeSet(c.index, 2);
        EXPECT_EQ(CtrlWrites(Take()),
                  (std::vector<CtrlWrite>{{0x88, 0x8000}, {0x90, bit}, {0x88, 0}}));
    }
}

// Index 20 clears bit 4, so 0x00F0 becomes 0x00E0. Any non-zero state sets the bit, as 0x100 does.
// Index 47 maps to bit 15 and index 16 to bit 0.
TEST_F(DigitalIoTest, ModifyBitUsesTheIndexModuloSixteen) {
    struct Case {
        uint16_t word, index, state, expected;
    };
    for (const Case& c :
         {Case{0x00F0, 20, 0, 0x00E0}, Case{0, 3, 0x100, 0x0008}, Case{0x8000, 47, 0, 0x0000},
          Case{0, 15, 1, 0x8000}, Case{0x0001, 16, 1, 0x0001}}) {
        EXPECT_EQ(core.ModifyBit(c.word, c.index, c.state), c.expected)
            << c.word << " " << c.index << " " << c.state;
    }
}

}  // namespace

namespace {

using StartedDigitalIoTest = StartedCoreTest;

// Only channels 0-3 capture, so rising edges on 0-7 flag 0x000F. Resetting 0x00F3 drops the flags
// of 0 and 1, leaving 0x000C. Because a reset ends with an enable, the named channels are enabled
// too: 0x000F | 0x00F3 = 0x00FF.
TEST_F(StartedDigitalIoTest, CapResetDropsFlagsAndLeavesCaptureEnabled) {
    EXPECT_EQ(core.DIOCapEnableGet(0), 0);  // start-up disabled every capture
    core.DIOCapEnableSet(0, 0x000F, 1);
    board.SetDioInputWord(0, 0x00FF);  // rising edges on channels 0 to 7
    EXPECT_EQ(core.DIOCapStatus(0), 0x000F);

    core.DIOCapReset(0, 0x00F3);  // two capturing channels, four that were not
    EXPECT_EQ(core.DIOCapStatus(0), 0x000C);
    EXPECT_EQ(core.DIOCapEnableGet(0), 0x00FF);
    EXPECT_EQ(board.GetController().Dio().CaptureEnable(0), 0x00FF);

    core.DIOCapEnableSet(0, 0x0000, 0);  // no channel named: nothing changes
    EXPECT_EQ(core.DIOCapEnableGet(0), 0x00FF);
    // Disabling channel 2 gives 0x00FB and also drops its flag, leaving 0x0008.
    core.DIOChanCapEnableSet(2, 0);
    EXPECT_EQ(core.DIOCapEnableGet(0), 0x00FB);
    EXPECT_EQ(core.DIOCapStatus(0), 0x0008);
}

TEST_F(StartedDigitalIoTest, OutputsEdgesAndEnablesReachTheBoard) {
    core.DIOWriteBankSet(2, 0xFFFF);
    core.DIOChanWriteSet(0, 1);
    // Channel 40 is group 2 bit 8, so 0xFFFF becomes 0xFEFF.
    core.DIOChanWriteSet(40, 0);
    EXPECT_EQ(board.DioOutputs()[0], 0x0001);
    EXPECT_EQ(board.DioOutputs()[2], 0xFEFF);

    core.DIOChanEdgeSet(33, 1);
    core.DIOChanIntEnableSet(39, 1);
    core.DIOChanIntEnableSet(33, 1);
    // Channels 33 and 39 are group 2 bits 1 and 7, which gives edge 0x0002 and enables 0x0082.
    EXPECT_EQ(core.DIOEdgeGet(2), 0x0002);
    EXPECT_EQ(core.DIOIntEnableGet(2), 0x0082);
    EXPECT_EQ(core.DIOChanIntEnableGet(39), 1);

    board.SetDioInputWord(1, 0xA5A5);
    EXPECT_EQ(core.DIOReadBank(1), 0xA5A5);
    // 0xA5A5 has bit 0 set and bit 1 clear, so channel 16 reads 1 and channel 17 reads 0.
    EXPECT_EQ(core.DIOChanRead(16), 1);
    EXPECT_EQ(core.DIOChanRead(17), 0);
    EXPECT_EQ(board.ErrorCount(), 0u) << ModelErrors();
}

// Mode index i reads back as bit i + 4, so index 2 is 0x0040 and index 5 is 0x0200. Clearing one
// index leaves the other unchanged.
TEST_F(StartedDigitalIoTest, ModeBitsRoundTripThroughTheBoard) {
    core.DIOModeSet(2, 1);
    core.DIOModeSet(5, 1);
    EXPECT_EQ(core.DIOModeGet(2), 0x0040);
    EXPECT_EQ(core.DIOModeGet(5), 0x0200);
    EXPECT_EQ(core.DIOModeGet(0), 0);
    core.DIOModeSet(2, 0);
    EXPECT_EQ(core.DIOModeGet(2), 0);
    EXPECT_EQ(core.DIOModeGet(5), 0x0200);
    EXPECT_EQ(board.ErrorCount(), 0u) << ModelErrors();
}

}  // namespace
