// Start-up, shut-down and the board interrupt at the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core_fixture.h"

namespace {

using vq9sim::TraceEvent;
using K = TraceEvent::Kind;

constexpr uint32_t kIer = 0x0DC;
constexpr uint32_t kIsr = 0x10C;
constexpr uint32_t kMc1 = 0x0FC;
constexpr uint32_t kMc2 = 0x100;
// Value written to kMc2 at the start of each warm-up scan, so counting these writes counts scans.
constexpr uint32_t kScanStart = 0x08000800;

// EEPROM byte address of each trim channel 0 to 10, in the same index order as kTrimAddress.
const std::vector<uint8_t> kTrimEeprom = {0x40, 0x41, 0x42, 0x50, 0x51, 0x52,
                                          0x53, 0x60, 0x61, 0x62, 0x63};
// Trim DAC address each channel 0 to 10 is written to. Address 0x0B never appears, and channel 8's
// 0x00 is the one channel 11 shares.
const std::vector<uint8_t> kTrimAddress = {0x0A, 0x09, 0x08, 0x03, 0x02, 0x07,
                                           0x06, 0x01, 0x00, 0x05, 0x04};

using BoardInitTest = CoreTest;

// Flattens every bridge write into offset, value pairs, so even indices are offsets and odd ones
// are values.
std::vector<uint32_t> AllBridgeWrites(const std::vector<TraceEvent>& events) {
    std::vector<uint32_t> out;
    for (const auto& e : events) {
        if (e.kind == K::BridgeWrite) {
            out.push_back(e.a);
            out.push_back(e.b);
        }
    }
    return out;
}

TEST_F(BoardInitTest, StartUpProgramsTheBridgeInOrder) {
    core.InitBoard(0);
    EXPECT_EQ(board.ErrorCount(), 0u);
    const auto events = Take();
    const auto writes = AllBridgeWrites(events);
    // The sequencer buffer's bus address is among the head writes, at offset 0x108, so it is read
    // from the core rather than written in as a fixed value.
    const uint32_t rps = core.RpsBuf().physAddr;
    // Up to the sequencer's stop at the first poll-list load (offset, value pairs).
    const std::vector<uint32_t> head = {kIer,  0,          kIsr,  0x40,       kMc1,  0x80000000,
                                        kMc1,  0x0B000B00, 0x07C, 0x01CA0000, 0x084, 0,
                                        0x0E0, 0x10005000, 0x090, 0x480,      kMc2,  0x00010001,
                                        0x090, 0x400,      kMc2,  0x00010001, 0x090, 0x400,
                                        kMc2,  0x00010001, 0x0F8, 0x00D80000, 0x180, 0x01400000,
                                        0x184, 0x01400001, 0x0F4, 0x20019999, 0x108, rps,
                                        0x0C8, 0,          0x0D8, 0,          kMc1,  0x20000000};
    // Asserted first so the slice below cannot run past the end.
    ASSERT_GE(writes.size(), head.size());
    EXPECT_EQ(std::vector<uint32_t>(writes.begin(), writes.begin() + head.size()), head);

    // Audio output channel 2 fetches the one word at byte 160 of the analog buffer.
    const uint32_t a = core.AnalogBuf().physAddr + 160;
    const std::vector<uint32_t> dac = {0x04C, 0,     0x0B8,  a,     0x0BC, a + 4, 0x0C0,
                                       8,     0x1C0, 0x1A09, 0x1C4, 0x80,  0x0F4, 0x60019999};
    // The audio setup need not follow the head directly, so it is found by search.
    auto at = std::search(writes.begin(), writes.end(), dac.begin(), dac.end());
    EXPECT_NE(at, writes.end());
    // An even position means the match starts on an offset, not in the middle of a pair.
    EXPECT_EQ((at - writes.begin()) % 2, 0);

    // Then the trims twice, the four DACs at 0, and the controller's tail:
    // interrupt sources off, control word, digital I/O.
    const auto words = SerialWords(events);
    // Eleven trims sent twice make 22 words, followed by the four DAC words.
    ASSERT_EQ(words.size(), 26u);
    using T = vq9sim::SerialTarget;
    // All four DACs go out at magnitude 0; channels 1 and 3 carry 0xC000 in their word where 0 and
    // 2 carry 0x4000.
    EXPECT_EQ(std::vector<SerialWord>(words.begin() + 22, words.end()),
              (std::vector<SerialWord>{{T::Dac0, 0x0F004000},
                                       {T::Dac1, 0x0F00C000},
                                       {T::Dac2, 0x0F004000},
                                       {T::Dac3, 0x0F00C000}}));
    const auto ctrl = CtrlWrites(events);
    ASSERT_GE(ctrl.size(), 16u);
    // The framed control word of 0 starts 16 controller writes from the end, ahead of the
    // interrupt-source and digital I/O writes that close start-up.
    EXPECT_EQ(std::vector<CtrlWrite>(ctrl.end() - 16, ctrl.end() - 13),
              (std::vector<CtrlWrite>{{0x88, 0x8000}, {0x90, 0x0000}, {0x88, 0x0000}}));
    EXPECT_EQ(ctrl.back(), (CtrlWrite{0x68, 0x0000}));
    // Start-up leaves the board interrupt disabled at the bridge.
    EXPECT_EQ(board.PeekReg(kIer), 0u);
}

TEST_F(BoardInitTest, StartUpLoadsTheTrimsFromTheEepromTwice) {
    vq9sim::Eeprom::Bytes bytes;
    // 0xEE fills every byte that no trim reads, so a read from the wrong byte would show up as a
    // wrong value.
    bytes.fill(0xEE);
    // Trim channel t gets 0x10 + t, so channel 3 reads 0x13 from EEPROM byte 0x50.
    for (size_t t = 0; t < kTrimEeprom.size(); ++t) bytes[kTrimEeprom[t]] = 0x10 + t;
    board.SetEepromContents(bytes);
    core.InitBoard(0);
    EXPECT_EQ(core.GetErrors(), 0u);

    std::vector<uint8_t> read;
    for (const auto& e : Take()) {
        // I2C transfers to device 0xA0 carry the EEPROM byte address in bits 16 to 23 of a.
        if (e.kind == K::I2cTransfer && (e.a >> 24) == 0xA0) read.push_back((e.a >> 16) & 0xFF);
    }
    std::vector<uint8_t> expected = kTrimEeprom;
    expected.insert(expected.end(), kTrimEeprom.begin(), kTrimEeprom.end());
    // The same eleven addresses are read twice, in the same order.
    EXPECT_EQ(read, expected);

    const auto trims = board.TrimValues();
    for (size_t t = 0; t < kTrimAddress.size(); ++t) {
        // Channel 3's 0x13 lands at trim address 0x03, the entry at index 3 of kTrimAddress.
        EXPECT_EQ(trims[kTrimAddress[t]], 0x10 + t) << "trim channel " << t;
        EXPECT_EQ(core.TrimValue(t), 0x10 + t);
    }
    EXPECT_EQ(trims[0x0B], 0);  // no channel addresses it
    for (int c = 0; c < 4; ++c) EXPECT_EQ(board.DacOutputs()[c], 0);
}

TEST_F(BoardInitTest, FlagSelectsTheEepromDeviceAddress) {
    // The fixture board's EEPROM answers at 0xA8. The second board's does too, but that board is
    // started with flag 0.
    board.SetEepromDeviceAddress(0xA8);
    vq9sim::Board other;
    CoreProbe wrongAddress(other);
    other.SetEepromDeviceAddress(0xA8);

    // Flag 1 selects the 0xA8 device, so every read succeeds and channel 0's trim at 0x0A is
    // loaded.
    core.InitBoard(1);
    EXPECT_EQ(core.GetErrors(), 0u);
    EXPECT_EQ(board.TrimValues()[0x0A], 0x80);

    // A failed read loads 0 into its trim and start-up goes on.
    wrongAddress.InitBoard(0);
    // Only ErrI2C is recorded, and start-up still runs to the end, as the digital output and
    // released lock show.
    EXPECT_EQ(wrongAddress.GetErrors(), static_cast<uint32_t>(ErrI2C));
    for (uint8_t a : kTrimAddress) EXPECT_EQ(other.TrimValues()[a], 0);
    EXPECT_EQ(other.DioOutputs()[0], 0);
    EXPECT_EQ(wrongAddress.RegsDepth(), 0);
}

TEST_F(BoardInitTest, WarmUpScansUntilTheResultChanges) {
    struct Case {
        const char* name;
        vq9sim::AnalogSource input;
        int scans;
    };
    // A steady input gives equal results, so scanning stops only after the first scan and 500
    // more. Noise makes the second scan differ, which ends it at two.
    const Case cases[] = {
        {"steady input: the first and 500 more", vq9sim::AnalogSource::Constant(1.0), 501},
        {"noisy input: the second already differs",
         vq9sim::AnalogSource::Constant(1.0).WithNoise(0.5), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vq9sim::Board b;
        CoreProbe probe(b);
        b.SetAnalogInput(0, c.input);
        probe.InitBoard(0);
        std::vector<TraceEvent> events;
        {
            // The trace of the separate board is copied while holding that board's mutex.
            std::lock_guard<std::recursive_mutex> lock(b.Mutex());
            events = b.GetTrace().Events();
        }
        const auto starts = BridgeWrites(events, kMc2);
        EXPECT_EQ(std::count(starts.begin(), starts.end(), kScanStart), c.scans);
        // The core keeps one ADC list entry, and AdcTakenUnderRegs stays 0 through the whole
        // warm-up.
        EXPECT_EQ(probe.AdcEntryCount(), 1);
        EXPECT_EQ(probe.AdcTakenUnderRegs(), 0);
    }
}

TEST_F(BoardInitTest, ControlWordKeepsOnlyTheReportedBatteryBackup) {
    // The status reports backup (0x0008), watchdog enable and period 3.
    SetReg(0x82, 0x000F);
    core.InitBoard(0);
    // Only backup survives into the single control word; watchdog and charge start off, and the
    // stored period is 0.
    EXPECT_EQ(WritesTo(Take(), 0x90), (std::vector<uint16_t>{0x0008}));
    EXPECT_TRUE(board.Battery().backup);
    EXPECT_FALSE(board.Battery().charging);
    EXPECT_FALSE(board.Watchdog().enabled);
    EXPECT_EQ(core.ChargeEnableGet(), 0);
    EXPECT_EQ(core.WatchdogPeriodStored(), 0);
}

TEST_F(BoardInitTest, StartUpTurnsEveryCounterInterruptOff) {
    // Every shadow bit is preset and all three CRBs read all ones, so any bit start-up leaves set
    // would show.
    core.SetIntShadow(0xFFF0);
    SetReg(0x02, 0xFFFF);
    SetReg(0x06, 0xFFFF);
    SetReg(0x0A, 0xFFFF);
    core.InitBoard(0);
    EXPECT_EQ(core.IntShadow(), 0);
    // The last write to each CRA has bits 0x60 clear, and the last write to each CRB has bits
    // 0x0C00 clear.
    for (uint16_t cra : {0x00, 0x04, 0x08})
        EXPECT_EQ(board.GetController().LastWritten(cra) & 0x60, 0);
    for (uint16_t crb : {0x02, 0x06, 0x0A})
        EXPECT_EQ(board.GetController().LastWritten(crb) & 0x0C00, 0);
}

// A buffer that is not granted in full must stop start-up before the bridge
// is given its bus address; the board then does nothing that needs one.
TEST_F(BoardInitTest, BuffersNotGrantedStopStartUp) {
    // Counts buffer frees so each case can check how many buffers start-up left for shut-down to
    // free.
    struct Spy : CoreProbe {
        using CoreProbe::CoreProbe;
        int frees = 0;
        void CloseDMAB(const DmaBuf& buf) override {
            ++frees;
            CoreProbe::CloseDMAB(buf);
        }
    };
    struct Case {
        const char* name;
        bool fail;
        uint32_t grant;
        int frees;
    };
    // A refused allocation leaves nothing to free, while a short grant of 1024 bytes leaves two
    // buffers that shut-down frees.
    for (const Case& c : {Case{"not granted", true, 0, 0}, Case{"granted short", false, 1024, 2}}) {
        SCOPED_TRACE(c.name);
        vq9sim::Board b;
        Spy spy(b);
        spy.FailAlloc(c.fail);
        spy.ShortAlloc(c.grant);
        spy.InitBoard(0);
        std::vector<TraceEvent> events;
        {
            std::lock_guard<std::recursive_mutex> lock(b.Mutex());
            events = b.GetTrace().Events();
            // Cleared so the check below sees only the calls made after the failed start-up.
            b.GetTrace().Clear();
        }
        // Only the first three pairs reach the bridge, all of them before the bus address would be
        // written.
        EXPECT_EQ(AllBridgeWrites(events),
                  (std::vector<uint32_t>{kIer, 0, kIsr, 0x40, kMc1, 0x80000000}));
        EXPECT_EQ(spy.GetErrors(), static_cast<uint32_t>(ErrMemAlloc));
        EXPECT_EQ(spy.GetErrors(), static_cast<uint32_t>(ErrMemAlloc));  // it stays
        EXPECT_EQ(spy.RegsDepth(), 0);

        // 0xCAFE is a marker value that ReadADC must leave untouched.
        uint16_t result = 0xCAFE;
        const uint8_t list[] = {0x80};
        // After a failed start-up none of these four calls produces any trace event.
        spy.WriteDAC(0, 100);
        spy.WriteTrimDAC(0, 1);
        spy.ResetADC(list);
        spy.ReadADC(&result);
        EXPECT_EQ(result, 0xCAFE);
        {
            std::lock_guard<std::recursive_mutex> lock(b.Mutex());
            EXPECT_TRUE(b.GetTrace().Events().empty());
        }
        spy.ShutdownBoard();
        EXPECT_EQ(spy.frees, c.frees);
        EXPECT_EQ(b.ErrorCount(), 0u);
    }
}

using StartedBoardInitTest = StartedCoreTest;

TEST_F(StartedBoardInitTest, ShutdownSwitchesOffAndFreesTheBuffers) {
    core.BackupEnableSet(1);
    core.WatchdogEnableSet(1);
    // The ids are taken before shut-down so the DMA model can be asked afterwards whether the
    // buffers still exist.
    const uint32_t rpsId = core.RpsBuf().id;
    const uint32_t analogId = core.AnalogBuf().id;
    Take();
    core.ShutdownBoard();
    const auto events = Take();
    EXPECT_EQ(AllBridgeWrites(events).size() >= 4, true);
    const auto mc1 = BridgeWrites(events, kMc1);
    // Shut-down makes exactly one write to kMc1.
    EXPECT_EQ(mc1, (std::vector<uint32_t>{0x3FFF0000}));
    EXPECT_EQ(BridgeWrites(events, kIer), (std::vector<uint32_t>{0}));
    // Offset 0x0F4 gets back the 0x20019999 it had in the start-up head, before the audio setup
    // wrote 0x60019999.
    EXPECT_EQ(BridgeWrites(events, 0x0F4), (std::vector<uint32_t>{0x20019999}));
    // The control word is written as 0, which turns backup and watchdog off, as the board state
    // below confirms.
    EXPECT_EQ(CtrlWrites(events),
              (std::vector<CtrlWrite>{{0x88, 0x8000}, {0x90, 0x0000}, {0x88, 0x0000}}));
    EXPECT_EQ(board.Dma().Buffer(rpsId), nullptr);
    EXPECT_EQ(board.Dma().Buffer(analogId), nullptr);
    EXPECT_FALSE(board.Battery().backup);
    EXPECT_FALSE(board.Watchdog().enabled);
    EXPECT_EQ(board.ErrorCount(), 0u) << ModelErrors();
    EXPECT_EQ(core.RegsDepth(), 0);
}

TEST_F(StartedBoardInitTest, InterruptEnableAndDisable) {
    // An argument of 2 writes 0x40 to the enable register and reads back as 1.
    core.InterruptEnable(2);
    EXPECT_EQ(BridgeWrites(Take(), kIer), (std::vector<uint32_t>{0x40}));
    EXPECT_EQ(core.InterruptEnableGet(), 1);
    core.InterruptEnable(0);
    const auto events = Take();
    // Disabling writes 0 to the enable register and then 0x40 to the status register, the same
    // pair start-up opens with.
    EXPECT_EQ(AllBridgeWrites(events), (std::vector<uint32_t>{kIer, 0, kIsr, 0x40}));
    EXPECT_EQ(core.InterruptEnableGet(), 0);
}

TEST_F(StartedBoardInitTest, StatusWordsShowCapturedSourcesWithTheirInterruptEnabled) {
    // Digital channels 0 and 1 capture a rising edge; only channel 0 interrupts.
    core.DIOCapEnableSet(0, 0x0003, 1);
    core.DIOIntEnableSet(0, 0x0001);
    // Nothing has been captured yet.
    EXPECT_EQ(core.InterruptPending(), 0);
    board.SetDioInputWord(0, 0x0003);
    // Both channels capture, but only channel 0 has its interrupt enabled, and that is enough to
    // leave one pending.
    EXPECT_EQ(core.DIOCapStatus(0), 0x0003);
    EXPECT_EQ(core.InterruptPending(), 1);

    // Counter flags: overflow and index of channel 0 reported, only the
    // overflow's interrupt enabled.
    core.CounterIntSourceSet(0, 1);
    SetReg(0x82, 0x041F);
    Take();
    uint16_t status[4] = {};
    core.InterruptStatus(status);
    // Both channels captured, but only channel 0, the one with its interrupt enabled, shows in
    // status[0].
    EXPECT_EQ(status[0], 0x0001);
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(status[2], 0);
    // Of the reported counter flags, only 0x0400 shows, the one CounterIntSourceSet(0, 1) enabled.
    EXPECT_EQ(status[3], 0x0400);
    // The status is built from six register reads in pairs, followed by the read of 0x82.
    EXPECT_EQ(CtrlReads(Take()), (std::vector<uint16_t>{0x48, 0x4A, 0x58, 0x5A, 0x68, 0x6A, 0x82}));
    core.CounterIntSourceSet(0, 0);
    core.InterruptStatus(status);
    // With the source disabled, the same flag no longer shows.
    EXPECT_EQ(status[3], 0);
}

}  // namespace
