// DEBI access and the error flag word of the board core.
#include <gtest/gtest.h>

#include <vector>

#include "board.h"
#include "bridge_regs.h"
#include "sim_core.h"
#include "trace_matchers.h"
#include "vq9drv.h"

using vq9sim::TraceEvent;
using K = vq9sim::TraceEvent::Kind;

namespace {

// Each test gets a fresh board model and a core bound to it. Take returns the trace recorded so
// far and clears it, so later checks see only new events.
class DebiTest : public ::testing::Test {
  protected:
    vq9sim::Board board;
    SimCore core{board};

    std::vector<TraceEvent> Take() {
        std::vector<TraceEvent> e = board.GetTrace().Events();
        board.GetTrace().Clear();
        return e;
    }
};

// The upload handshake of one DEBI transfer, with the controller access it makes.
std::vector<TraceEvent> Transfer(TraceEvent controllerAccess) {
    // Every DEBI transfer has this shape: a write to MC2, the controller access itself, then a
    // read of MC2 and a read of PSR.
    return {{K::BridgeWrite, bridge::MC2, 0x00020002},
            controllerAccess,
            {K::BridgeRead, bridge::MC2, 0x00000002},
            {K::BridgeRead, bridge::PSR, 0}};
}

// Joins the expected trace segments in order into one sequence.
std::vector<TraceEvent> Cat(std::initializer_list<std::vector<TraceEvent>> parts) {
    std::vector<TraceEvent> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(DebiTest, InitWritesConfigAndPage) {
    core.DebiInit();
    EXPECT_TRACE(Take(), (std::vector<TraceEvent>{{K::BridgeWrite, 0x07C, 0x01CA0000},
                                                  {K::BridgeWrite, 0x084, 0}}));
}

// The read command written to 0x080 carries the controller address 0x82 in its low half. The value
// is taken from 0x088 only after the transfer completes.
TEST_F(DebiTest, ReadSendsReadCommandAndReturnsControllerValue) {
    board.GetController().SetReadValue(0x82, 0x1234);
    EXPECT_EQ(core.DebiRead(0x82), 0x1234);
    EXPECT_TRACE(Take(), Cat({{{K::BridgeWrite, 0x080, 0x00050082}},
                              Transfer({K::CtrlRead, 0x82, 0x1234}),
                              {{K::BridgeRead, 0x088, 0x1234}}}));
}

// Only the low 16 bits of DEBI_AD form the result. The 0xABCD written to the upper half stays in
// the register beside the 0x00AA.
TEST_F(DebiTest, ReadIgnoresUpperHalfOfDataRegister) {
    board.GetController().SetReadValue(0x40, 0x00AA);
    core.WriteMem(bridge::DEBI_AD, 0xABCD0000);
    EXPECT_EQ(core.DebiRead(0x40), 0x00AA);
    EXPECT_EQ(board.PeekReg(bridge::DEBI_AD), 0xABCD00AAu);
}

// A write stages both the command and the data before the transfer starts, so the controller
// receives the value in one transfer.
TEST_F(DebiTest, WriteSendsCommandThenData) {
    core.DebiWrite(0x90, 0x8000);
    EXPECT_TRACE(Take(),
                 Cat({{{K::BridgeWrite, 0x080, 0x00040090}, {K::BridgeWrite, 0x088, 0x8000}},
                      Transfer({K::CtrlWrite, 0x90, 0x8000})}));
    EXPECT_EQ(board.GetController().LastWritten(0x90), 0x8000);
}

// DebiReplace reads the old word through a full read transfer. It then issues the write command,
// reads the old value back from 0x088 and writes (old & keep) | set. For example, 0x1234 & 0xFF00
// | 0x0056 = 0x1256, and keep 0 with set 0 writes 0.
TEST_F(DebiTest, ReplaceKeepsAndSetsBitsInOneSequence) {
    // The output word of DIO group 0: writing it raises no interrupt, so the
    // handshake's PSR reads stay 0.
    struct Case {
        uint16_t old, keep, set, expected;
    };
    for (const Case& c :
         {Case{0xFFFF, 0x1FFF, 0xA000, 0xBFFF}, Case{0x1234, 0xFF00, 0x0056, 0x1256},
          Case{0xFFFF, 0x0000, 0x0000, 0x0000}}) {
        board.GetController().SetReadValue(0x48, c.old);
        Take();
        core.DebiReplace(0x48, c.keep, c.set);
        EXPECT_TRACE(Take(), Cat({{{K::BridgeWrite, 0x080, 0x00050048}},
                                  Transfer({K::CtrlRead, 0x48, c.old}),
                                  {{K::BridgeWrite, 0x080, 0x00040048},
                                   {K::BridgeRead, 0x088, c.old},
                                   {K::BridgeWrite, 0x088, c.expected}},
                                  Transfer({K::CtrlWrite, 0x48, c.expected})}));
    }
}

// The spy counts register accesses made while this thread does not hold the lock. A RegsDepth of 0
// at the end shows every lock taken was released.
TEST_F(DebiTest, DebiOperationsHoldTheRegisterLock) {
    // Every register access of a DEBI sequence happens under LockRegs.
    struct Spy : SimCore {
        using SimCore::SimCore;
        int unlocked = 0;
        uint32_t ReadMem(uint32_t a) override {
            unlocked += !RegsHeldByMe();
            return SimCore::ReadMem(a);
        }
        void WriteMem(uint32_t a, uint32_t d) override {
            unlocked += !RegsHeldByMe();
            SimCore::WriteMem(a, d);
        }
    } spy(board);
    spy.DebiRead(0x82);
    spy.DebiWrite(0x82, 1);
    spy.DebiReplace(0x82, 0, 1);
    EXPECT_EQ(spy.unlocked, 0);
    EXPECT_EQ(spy.RegsDepth(), 0);
}

// With the engine stuck, the wait must give up and release the lock, and the write never reaches
// the controller.
TEST_F(DebiTest, StuckEngineEndsTheWaitInsteadOfHanging) {
    board.GetFaults().debiStuck = true;
    core.DebiWrite(0x90, 1);
    EXPECT_EQ(core.RegsDepth(), 0);
    EXPECT_EQ(board.GetController().LastWritten(0x90), 0);
}

// ---- Error flag word ----

uint32_t g_lastCallback;
// These globals are read by the free callback functions, which cannot reach the fixture. SetUp
// resets them for each test.
int g_callbacks;
bool g_lockHeldInCallback;
SimCore* g_core;

// Records the word, counts the call, and notes whether the register lock was held during the call.
void RecordingCallback(uint32_t flags) {
    g_lastCallback = flags;
    ++g_callbacks;
    g_lockHeldInCallback = g_core->RegsHeldByMe();
}

class ErrorWordTest : public DebiTest {
  protected:
    void SetUp() override {
        g_lastCallback = 0;
        g_callbacks = 0;
        g_lockHeldInCallback = false;
        g_core = &core;
    }
};

// ErrIllegalParam (0x00010000) clears once read, while ErrDmaLock (0x8) stays through reads.
// Transient bits accumulate until read: ErrIllegalParam and ErrI2C together read as 0x00030000
// beside the sticky 0x8.
TEST_F(ErrorWordTest, TransientBitsClearOnReadStickyBitsStay) {
    core.SetErrorFlags(ErrIllegalParam);
    EXPECT_EQ(core.GetErrors(), 0x00010000u);
    EXPECT_EQ(core.GetErrors(), 0u);

    core.SetErrorFlags(ErrDmaLock);
    core.SetErrorFlags(ErrIllegalParam);
    EXPECT_EQ(core.GetErrors(), 0x00010008u);
    EXPECT_EQ(core.GetErrors(), 0x00000008u);

    core.SetErrorFlags(ErrIllegalParam);
    core.SetErrorFlags(ErrI2C);
    EXPECT_EQ(core.GetErrors(), 0x00030008u);
}

// The callback receives the whole accumulated word, not just the new bit. The second call
// therefore sees 0x00030000.
TEST_F(ErrorWordTest, CallbackGetsAccumulatedWordUnderTheLock) {
    core.SetErrCallback(RecordingCallback);
    core.SetErrorFlags(ErrIllegalParam);
    EXPECT_EQ(g_lastCallback, 0x00010000u);
    core.SetErrorFlags(ErrI2C);
    EXPECT_EQ(g_lastCallback, 0x00030000u);
    EXPECT_EQ(g_callbacks, 2);
    EXPECT_TRUE(g_lockHeldInCallback);
    EXPECT_EQ(core.RegsDepth(), 0);
}

// A callback whose own call fails again would otherwise recurse without end:
// what it raises goes into the word, and the next raise calls it again.
void CallbackThatFails(uint32_t flags) {
    RecordingCallback(flags);
    g_core->WriteDAC(9, 0);  // no such channel
}

// The callback's failing call adds 0x00010000 to the word without calling the callback again, so
// one raise gives one call. The next raise from outside calls it again.
TEST_F(ErrorWordTest, CallbackIsNotCalledFromInsideItself) {
    core.SetErrCallback(CallbackThatFails);
    core.SetErrorFlags(ErrI2C);
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_EQ(core.GetErrors(), 0x00030000u);
    core.SetErrorFlags(ErrI2C);
    EXPECT_EQ(g_callbacks, 2);
    EXPECT_EQ(core.RegsDepth(), 0);
}

std::vector<uint32_t> g_words;

void RecordEveryWord(uint32_t flags) {
    g_words.push_back(flags);
}

// Errors raised while a hold keeps them back (under a lock no application
// code may run under) reach the callback as raised once it ends: one call
// each, in order.
TEST_F(ErrorWordTest, HeldRaisesReachTheCallbackOneCallEachInOrder) {
    // Holding exposes RaiseLater so the test can open nested holds. Raises made inside any hold
    // are delivered only after the outermost hold ends, each with the word as it stood when
    // raised.
    struct Holding : SimCore {
        using ClsBoardCore::RaiseLater;
        using SimCore::SimCore;
    } holding(board);
    g_words.clear();
    holding.SetErrCallback(RecordEveryWord);
    {
        Holding::RaiseLater hold(holding);
        holding.SetErrorFlags(ErrIllegalParam);
        {
            Holding::RaiseLater inner(holding);
            holding.SetErrorFlags(ErrI2C);
        }
        holding.SetErrorFlags(ErrIllegalParam);
        EXPECT_TRUE(g_words.empty());
    }
    EXPECT_EQ(g_words, (std::vector<uint32_t>{0x00010000, 0x00030000, 0x00030000}));
}

// After a null callback, raises still accumulate in the word but call nothing.
TEST_F(ErrorWordTest, NullCallbackRestoresTheDefault) {
    core.SetErrCallback(RecordingCallback);
    core.SetErrCallback(nullptr);
    core.SetErrorFlags(ErrI2C);
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(core.GetErrors(), 0x00020000u);
}

// The spy counts lock acquisitions. Raising takes the lock once and GetErrors takes it once more,
// and depth 0 shows both were released.
TEST_F(ErrorWordTest, GetErrorsReadsAndClearsUnderTheLock) {
    struct Spy : SimCore {
        using SimCore::SimCore;
        int locks = 0;
        void LockRegs() override {
            ++locks;
            SimCore::LockRegs();
        }
    } spy(board);
    spy.SetErrorFlags(ErrI2C);
    EXPECT_EQ(spy.locks, 1);
    spy.GetErrors();
    EXPECT_EQ(spy.locks, 2);
    EXPECT_EQ(spy.RegsDepth(), 0);
}

}  // namespace
