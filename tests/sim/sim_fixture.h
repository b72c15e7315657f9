// Register-level access to a simulated board, as the library makes it, and
// a variant with a board core that has run its start-up on the board.
#ifndef VQ9_TESTS_SIM_FIXTURE_H
#define VQ9_TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "bridge_regs.h"
#include "sim_core.h"
#include "started_board.h"

class SimTest : public ::testing::Test {
  protected:
    vq9sim::Board board;
    SimCore core{board};  // the library's board core, for StartedBoardTest

    void Write(uint32_t offset, uint32_t value) { board.WriteReg(offset, value); }
    uint32_t Read(uint32_t offset) {
        uint32_t v = 0;
        board.ReadReg(offset, &v);
        return v;
    }
    // One DEBI transfer, as the host starts it.
    void CtrlWrite(uint16_t address, uint16_t value) {
        Write(bridge::DEBI_COMMAND, bridge::DEBI_CMD_WRITE | address);
        Write(bridge::DEBI_AD, value);
        Write(bridge::MC2, kUploadDebi);
    }
    uint16_t CtrlRead(uint16_t address) {
        Write(bridge::DEBI_COMMAND, bridge::DEBI_CMD_READ | address);
        Write(bridge::MC2, kUploadDebi);
        return static_cast<uint16_t>(Read(bridge::DEBI_AD));
    }
    void Advance(std::chrono::nanoseconds d) { board.GetManualClock()->Advance(d); }

    // The recorded model errors, one text each, for readable failures.
    std::vector<std::string> Errors() {
        std::vector<std::string> out;
        for (const auto& e : board.Errors()) out.push_back(e.message);
        return out;
    }
    bool HasError(const std::string& part) {
        for (const auto& e : board.Errors()) {
            if (e.message.find(part) != std::string::npos) return true;
        }
        return false;
    }

    // The recorded events of one kind.
    std::vector<vq9sim::TraceEvent> Events(vq9sim::TraceEvent::Kind kind) {
        std::vector<vq9sim::TraceEvent> out;
        for (const auto& e : board.GetTrace().Events()) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }

    static constexpr uint32_t kUploadDebi = 0x00020002;
};

// A board brought up by the library's own start-up sequence.
using StartedBoardTest = StartedBoard<SimTest>;

#endif
