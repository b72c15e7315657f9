// Fixture for the board-core tests: a core over an in-process simulated
// board, with access to the core's internal steps and state, and helpers that
// pick the accesses a test is about out of the recorded trace.
#ifndef VQ9_TESTS_CORE_FIXTURE_H
#define VQ9_TESTS_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "sim_core.h"
#include "started_board.h"
#include "trace.h"
#include "vq9drv.h"

class CoreProbe : public SimCore {
  public:
    using ClsBoardCore::CounterIntSourcesOff;
    using ClsBoardCore::DIOInit;
    using ClsBoardCore::I2CReset;
    using ClsBoardCore::LoadTrimDACs;
    using ClsBoardCore::MiscControlGet;
    using ClsBoardCore::MiscControlSet;
    using ClsBoardCore::SendDAC;
    using ClsBoardCore::SetDAC;
    using ClsBoardCore::SetDriverUnreachable;
    using SimCore::SimCore;

    const DmaBuf& RpsBuf() const { return rpsBuf_; }
    const DmaBuf& AnalogBuf() const { return analogBuf_; }
    uint8_t AdcEntryCount() const { return adcEntryCount_; }
    uint16_t IntShadow() const { return counterIntShadow_; }
    void SetIntShadow(uint16_t v) { counterIntShadow_ = v; }
    uint16_t DacPolarity() const { return dacPolarity_; }
    int16_t DacValue(int c) const { return dacValues_[c]; }
    uint8_t TrimValue(int t) const { return trimValues_[t]; }
    void SetEepromDevice(uint32_t device) { eepromDevice_ = device; }
    uint16_t WatchdogPeriodStored() const { return watchdogPeriod_; }
};

// Counts register writes made without the register lock and releases of the
// outermost hold, to show that an operation runs under one hold.
class LockSpy : public CoreProbe {
  public:
    using CoreProbe::CoreProbe;
    int unlocked = 0;
    int outerReleases = 0;
    void WriteMem(uint32_t a, uint32_t d) override {
        unlocked += !RegsHeldByMe();
        CoreProbe::WriteMem(a, d);
    }
    void UnlockRegs() override {
        if (RegsDepth() == 1) ++outerReleases;
        CoreProbe::UnlockRegs();
    }
};

using CtrlWrite = std::pair<uint16_t, uint16_t>;  // controller address, value
using SerialWord = std::pair<vq9sim::SerialTarget, uint32_t>;

class CoreTest : public ::testing::Test {
  protected:
    vq9sim::Board board;
    CoreProbe core{board};

    // Accesses recorded since the last call.
    std::vector<vq9sim::TraceEvent> Take() {
        std::vector<vq9sim::TraceEvent> e = board.GetTrace().Events();
        board.GetTrace().Clear();
        return e;
    }

    static std::vector<CtrlWrite> CtrlWrites(const std::vector<vq9sim::TraceEvent>& events) {
        std::vector<CtrlWrite> out;
        for (const auto& e : events) {
            if (e.kind == vq9sim::TraceEvent::Kind::CtrlWrite) {
                out.emplace_back(static_cast<uint16_t>(e.a), static_cast<uint16_t>(e.b));
            }
        }
        return out;
    }
    static std::vector<uint16_t> CtrlReads(const std::vector<vq9sim::TraceEvent>& events) {
        std::vector<uint16_t> out;
        for (const auto& e : events) {
            if (e.kind == vq9sim::TraceEvent::Kind::CtrlRead) {
                out.push_back(static_cast<uint16_t>(e.a));
            }
        }
        return out;
    }
    static std::vector<uint32_t> BridgeWrites(const std::vector<vq9sim::TraceEvent>& events,
                                              uint32_t offset) {
        std::vector<uint32_t> out;
        for (const auto& e : events) {
            if (e.kind == vq9sim::TraceEvent::Kind::BridgeWrite && e.a == offset) {
                out.push_back(e.b);
            }
        }
        return out;
    }
    // Controller writes to one address, in order.
    static std::vector<uint16_t> WritesTo(const std::vector<vq9sim::TraceEvent>& events,
                                          uint16_t address) {
        std::vector<uint16_t> out;
        for (const CtrlWrite& w : CtrlWrites(events)) {
            if (w.first == address) out.push_back(w.second);
        }
        return out;
    }
    // Serial words delivered to the DACs and the trim DAC, in order.
    static std::vector<SerialWord> SerialWords(const std::vector<vq9sim::TraceEvent>& events) {
        std::vector<SerialWord> out;
        for (const auto& e : events) {
            if (e.kind == vq9sim::TraceEvent::Kind::SerialOut) {
                out.emplace_back(static_cast<vq9sim::SerialTarget>(e.a), e.b);
            }
        }
        return out;
    }
    void SetReg(uint16_t address, uint16_t value) {
        board.GetController().SetReadValue(address, value);
    }

    // An operation called with an argument out of its range; returns the
    // query's result, or 0 for an operation without one.
    struct BadCall {
        std::string name;
        std::function<uint32_t(ClsBoardCore&)> call;
    };

    // Each call raises ErrIllegalParam once, touches no register, returns 0
    // and leaves the register lock as it found it.
    void ExpectRejected(const std::vector<BadCall>& calls) {
        core.SetErrCallback([](uint32_t) { ++raised_; });
        for (const BadCall& c : calls) {
            SCOPED_TRACE(c.name);
            Take();
            raised_ = 0;
            EXPECT_EQ(c.call(core), 0u);
            EXPECT_TRUE(Take().empty());
            EXPECT_EQ(raised_, 1);
            EXPECT_EQ(core.GetErrors(), static_cast<uint32_t>(ErrIllegalParam));
            EXPECT_EQ(core.RegsDepth(), 0);
        }
        core.SetErrCallback(nullptr);
    }

  private:
    inline static int raised_ = 0;
};

// A board brought up by the core's own start-up sequence.
using StartedCoreTest = StartedBoard<CoreTest>;

#endif
