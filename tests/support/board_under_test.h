// What a test reads of a simulated board that the library reaches, whatever
// carries the library's requests: the board's registers, read on a driver
// session of the test's own beside the library's. The transports differ only
// in how such a session reaches the board (board_transports.h).
#ifndef VQ9_TESTS_BOARD_UNDER_TEST_H
#define VQ9_TESTS_BOARD_UNDER_TEST_H

#include <gtest/gtest.h>

#include <cstdint>

#include "bridge_regs.h"
#include "driver_protocol.h"

class BoardUnderTest {
  public:
    virtual ~BoardUnderTest() = default;

    // A bridge register as the board holds it now.
    uint32_t Register(uint32_t offset) {
        const drvreq::ReadMemIn in{offset};
        drvreq::ReadMemOut out{0};
        EXPECT_TRUE(Request(drvreq::READ_MEM, &in, sizeof in, &out, sizeof out))
            << "READ_MEM 0x" << std::hex << offset;
        return out.value;
    }
    void WriteRegister(uint32_t offset, uint32_t value) {
        const drvreq::WriteMemIn in{offset, value};
        EXPECT_TRUE(Request(drvreq::WRITE_MEM, &in, sizeof in, nullptr, 0))
            << "WRITE_MEM 0x" << std::hex << offset;
    }
    // A controller register, read through the bridge's DEBI transfer. Only
    // while the library makes no transfer of its own on the board.
    uint16_t ControllerRegister(uint16_t address) {
        WriteRegister(bridge::DEBI_COMMAND, bridge::DEBI_CMD_READ | address);
        WriteRegister(bridge::MC2, kUploadDebi);
        return static_cast<uint16_t>(Register(bridge::DEBI_AD));
    }

  protected:
    // One driver request on the test's own session.
    virtual bool Request(uint32_t code, const void* in, uint32_t inSize, void* out,
                         uint32_t outSize) = 0;

  private:
    static constexpr uint32_t kUploadDebi = 0x00020002;  // MC2: write-enable and DEBI upload
};

#endif
