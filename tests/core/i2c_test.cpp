// The EEPROM on the I2C bus: transfer words, acknowledge polling, failures.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "core_fixture.h"

namespace {

// Bridge register offsets as the trace and the read hooks see them: each I2C transfer word is
// written to and read back from kTransfer, the bus resets write to kStatus, and kMc2 holds the
// upload bits a wait polls (clearing its bit 0 below keeps an upload from ever completing).
constexpr uint32_t kTransfer = 0x08C;
constexpr uint32_t kStatus = 0x090;
constexpr uint32_t kMc2 = 0x100;

class I2cTest : public CoreTest {
  protected:
    // The error callback captures nothing and reaches the fixture only through the static members
    // set here; depthAtRaise keeps the register lock depth seen at the latest raise of any kind,
    // while raised counts only raises that carry ErrI2C.
    void SetUp() override {
        core.SetEepromDevice(0xA0);
        raised = 0;
        depthAtRaise = -1;
        probe = &core;
        core.SetErrCallback([](uint32_t flags) {
            if (flags & ErrI2C) ++raised;
            depthAtRaise = probe->RegsDepth();
        });
    }

    // Decides the outcome of each transfer: `fails` gets the transfer word
    // and its number (from 1) and says whether the bus reports an error;
    // `received` is the byte a read transfer returns.
    void Bus(std::function<bool(uint32_t word, int n)> fails, uint8_t received = 0) {
        vq9sim::Trace& trace = board.GetTrace();
        // The hook runs on every bridge read, acts only on reads of kTransfer, and works out n by
        // counting the transfer words written so far in the trace: the read that follows the first
        // transfer write sees n == 1, the next n == 2.
        core.OnRead([fails, received, &trace](uint32_t offset, uint32_t& v) {
            if (offset != kTransfer) return;
            int n = 0;
            for (const auto& e : trace.Events()) {
                n += e.kind == vq9sim::TraceEvent::Kind::BridgeWrite && e.a == kTransfer;
            }
            // Bit 0 of the read-back word is busy and bit 1 is the error flag, so every transfer
            // completes at once and only `fails` decides whether it failed.
            v &= ~0x3u;  // not busy
            if (fails(v, n)) v |= 0x2;
            // Bit 24 marks a read transfer, whose received byte sits in bits 16 to 23; for example
            // 0xA10000D0 with received 0x5A reads back as 0xA15A00D0.
            if ((v >> 24) & 1) v = (v & 0xFF00FFFF) | (uint32_t{received} << 16);
        });
    }

    // Static because the callback set in SetUp cannot reach the fixture object otherwise; SetUp
    // resets them before each test.
    inline static int raised;
    inline static int depthAtRaise;
    inline static CoreProbe* probe;
};

// Gives `polls` copies of the same word, the transfer words an acknowledge poll repeats.
std::vector<uint32_t> PollSequence(int polls, uint32_t pollWord) {
    std::vector<uint32_t> out;
    for (int i = 0; i < polls; ++i) out.push_back(pollWord);
    return out;
}

// A read is two transfers: the first carries the device in the top byte and the address in the
// next (0xA0, 0x40 -> 0xA04000D0), the second the device with bit 0 set (0xA1); each has its own
// MC2 write. Changing the device to 0xA8 moves both words, as the second half checks.
TEST_F(I2cTest, ReadSelectsTheAddressThenReadsOneByte) {
    Bus([](uint32_t, int) { return false; }, 0x5A);
    EXPECT_EQ(core.I2CRead(0x40), 0x5A);
    const auto events = Take();
    EXPECT_EQ(BridgeWrites(events, kTransfer), (std::vector<uint32_t>{0xA04000D0, 0xA10000D0}));
    EXPECT_EQ(BridgeWrites(events, kMc2), (std::vector<uint32_t>{0x00010001, 0x00010001}));
    EXPECT_EQ(raised, 0);

    core.SetEepromDevice(0xA8);
    EXPECT_EQ(core.I2CRead(0xFF), 0x5A);
    EXPECT_EQ(BridgeWrites(Take(), kTransfer), (std::vector<uint32_t>{0xA8FF00D0, 0xA90000D0}));
}

// Whichever transfer fails, the read returns 0 instead of the received 0x77, and the error is
// raised exactly once.
TEST_F(I2cTest, FailedReadReturnsZeroAndRaisesAfterReleasingTheLock) {
    struct Case {
        const char* name;
        std::function<bool(uint32_t, int)> fails;
        size_t transfers;
    };
    const Case cases[] = {
        {"select fails, no read follows", [](uint32_t, int n) { return n == 1; }, 1},
        {"read fails", [](uint32_t, int n) { return n == 2; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raised = 0;
        Bus(c.fails, 0x77);
        EXPECT_EQ(core.I2CRead(0x40), 0);
        EXPECT_EQ(BridgeWrites(Take(), kTransfer).size(), c.transfers);
        EXPECT_EQ(raised, 1);
        // A depth of 1 at the raise means the read released its own hold on the registers before
        // the callback ran.
        EXPECT_EQ(depthAtRaise, 1);  // only the raise's own hold
        EXPECT_EQ(core.GetErrors(), static_cast<uint32_t>(ErrI2C));
        EXPECT_EQ(core.RegsDepth(), 0);
    }
}

// Traced for naks 3: transfer 1 is the data and always succeeds, polls 2, 3 and 4 fail because n -
// 2 < 3, and poll 5 succeeds, so 4 polls in all. With -1 every poll fails and the write stops
// after 114 polls with one raise.
TEST_F(I2cTest, WritePollsUntilTheEepromAnswersAtMost114Times) {
    struct Case {
        int naks;  // polls that fail before one succeeds; -1: none succeeds
        int polls;
        int errors;
    };
    for (const Case& c : {Case{0, 1, 0}, Case{3, 4, 0}, Case{113, 114, 0}, Case{-1, 114, 1}}) {
        SCOPED_TRACE(c.naks);
        raised = 0;
        Take();
        Bus([&](uint32_t, int n) { return n > 1 && (c.naks < 0 || n - 2 < c.naks); });
        core.I2CWrite(0x41, 0x7F);
        const auto events = Take();
        // The data transfer word: device 0xA0, address 0x41, data 0x7F.
        std::vector<uint32_t> words{0xA0417FE4};
        const auto polls = PollSequence(c.polls, 0xA04100D0);
        words.insert(words.end(), polls.begin(), polls.end());
        EXPECT_EQ(BridgeWrites(events, kTransfer), words);
        // Each poll follows a bus reset: abort, then the clock select twice.
        const auto status = BridgeWrites(events, kStatus);
        // Three status writes per poll: 0x480 for the abort, then 0x400 twice.
        ASSERT_EQ(status.size(), 3u * c.polls);
        for (int i = 0; i < c.polls; ++i) {
            EXPECT_EQ(status[3 * i], 0x480u);
            EXPECT_EQ(status[3 * i + 1], 0x400u);
            EXPECT_EQ(status[3 * i + 2], 0x400u);
        }
        EXPECT_EQ(raised, c.errors);
        if (c.errors) {
            EXPECT_EQ(depthAtRaise, 1);
        }
        EXPECT_EQ(core.RegsDepth(), 0);
    }
}

// When the data transfer itself fails there is nothing to wait out, so no poll and no bus reset
// follows.
TEST_F(I2cTest, FailedDataTransferIsNotPolled) {
    Bus([](uint32_t, int n) { return n == 1; });
    core.I2CWrite(0x41, 0x7F);
    const auto events = Take();
    EXPECT_EQ(BridgeWrites(events, kTransfer), (std::vector<uint32_t>{0xA0417FE4}));
    EXPECT_TRUE(BridgeWrites(events, kStatus).empty());
    EXPECT_EQ(raised, 1);
}

// The one transfer never leaves the upload stage, so the read returns 0 with ErrI2C and ErrTimeout
// together; the write that follows fails the same way and leaves the same flags.
TEST_F(I2cTest, BridgeThatNeverCompletesTheUploadCountsAsAFailedTransfer) {
    core.SetPollTimeout(std::chrono::milliseconds(20));
    board.GetFaults().i2cStuck = true;
    EXPECT_EQ(core.I2CRead(0x40), 0);
    EXPECT_EQ(BridgeWrites(Take(), kTransfer).size(), 1u);
    EXPECT_EQ(core.GetErrors(), static_cast<uint32_t>(ErrI2C | ErrTimeout));
    core.I2CWrite(0x40, 1);
    EXPECT_EQ(core.GetErrors(), static_cast<uint32_t>(ErrI2C | ErrTimeout));
    EXPECT_EQ(core.RegsDepth(), 0);
}

// The acknowledge polls wait out the EEPROM's write cycle, not a bridge that
// stopped answering: a reset that times out ends the polling.
TEST_F(I2cTest, WriteStopsPollingAtTheFirstTimeOut) {
    // Transfers always succeed; only MC2 reads change, and only once a status write appears in the
    // trace.
    core.SetPollTimeout(std::chrono::milliseconds(20));
    vq9sim::Trace& trace = board.GetTrace();
    core.OnRead([&trace](uint32_t offset, uint32_t& v) {
        if (offset == kTransfer) v &= ~0x3u;  // every transfer succeeds
        if (offset != kMc2) return;
        for (const auto& e : trace.Events()) {
            if (e.kind == vq9sim::TraceEvent::Kind::BridgeWrite && e.a == kStatus) {
                v &= ~0x1u;  // from the first bus reset on, uploads never complete
                return;
            }
        }
    });
    core.I2CWrite(0x41, 0x7F);
    const auto events = Take();
    EXPECT_EQ(BridgeWrites(events, kTransfer), (std::vector<uint32_t>{0xA0417FE4}));
    // A single status write, the abort of the first reset, shows the polling ended at its first
    // time-out.
    EXPECT_EQ(BridgeWrites(events, kStatus), (std::vector<uint32_t>{0x480}));
    EXPECT_EQ(core.GetErrors(), static_cast<uint32_t>(ErrI2C | ErrTimeout));
}

// The transfer reads back busy forever, so the wait runs out its 20 ms and the read fails with one
// raise.
TEST_F(I2cTest, TransferThatStaysBusyCountsAsFailed) {
    core.SetPollTimeout(std::chrono::milliseconds(20));
    core.OnRead([](uint32_t offset, uint32_t& v) {
        if (offset == kTransfer) v = (v & ~0x2u) | 0x1;  // busy, no error, forever
    });
    EXPECT_EQ(core.I2CRead(0x40), 0);
    EXPECT_EQ(raised, 1);
}

}  // namespace

namespace {

using StartedI2cTest = StartedCoreTest;

// Runs against the started simulated board rather than a scripted bus, so the EEPROM model decides
// every acknowledge.
TEST_F(StartedI2cTest, WrittenByteIsStoredAndReadsBack) {
    core.I2CWrite(0x41, 0x7F);
    int polls = 0;
    for (const auto& e : Take()) {
        polls += e.kind == vq9sim::TraceEvent::Kind::I2cTransfer && e.a == 0xA04100D0;
    }
    // The EEPROM ignores its address while it stores the byte; polling waits it out.
    EXPECT_EQ(polls, vq9sim::Eeprom::kWriteCycleNaks + 1);
    EXPECT_EQ(board.EepromBytes()[0x41], 0x7F);
    EXPECT_EQ(core.I2CRead(0x41), 0x7F);
    // 0x80 is what the simulated EEPROM holds at 0x40 here; the next test relies on the same value
    // staying after a failed write.
    EXPECT_EQ(core.I2CRead(0x40), 0x80);
    EXPECT_EQ(core.GetErrors(), 0u);
    EXPECT_EQ(board.ErrorCount(), 0u) << ModelErrors();
}

// With the EEPROM never acknowledging, the read and the write both fail with ErrI2C alone, and the
// byte at 0x40 keeps its value.
TEST_F(StartedI2cTest, EepromThatDoesNotAnswerRaisesErrI2C) {
    board.GetFaults().i2cNoAck = true;
    EXPECT_EQ(core.I2CRead(0x40), 0);
    EXPECT_EQ(core.GetErrors(), static_cast<uint32_t>(ErrI2C));
    core.I2CWrite(0x40, 0x01);
    EXPECT_EQ(core.GetErrors(), static_cast<uint32_t>(ErrI2C));
    EXPECT_EQ(board.EepromBytes()[0x40], 0x80);
}

}  // namespace
