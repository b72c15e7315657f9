/*
 * Builds the register snapshot under the board's lock, after syncing the board to its clock. The
 * bridge registers are peeked one 32-bit word at a time. Every 16-bit controller address is probed
 * for a readable value. Then the controller's record of written addresses is copied in.
 */
#include "register_dump.h"

#include <cstdio>
#include <string>

#include "bridge_regs.h"

namespace vq9sim {

namespace {

std::string Key(const char* format, uint32_t address) {
    // The widest key, "0xFFFF", takes seven bytes with its terminator, well within this buffer.
    char key[16];
    std::snprintf(key, sizeof key, format, address);
    return key;
}

constexpr const char* kBridgeKey = "0x%03X";
constexpr const char* kControllerKey = "0x%02X";
constexpr uint32_t kControllerSpace = 0x10000;  // 16-bit addresses

}  // namespace

nlohmann::json RegisterDumpJson(Board& board) {
    std::lock_guard<std::recursive_mutex> lock(board.Mutex());
    board.Sync();
    nlohmann::json bridgeRegs = nlohmann::json::object();
    for (uint32_t offset = 0; offset < bridge::kRegisterSpace; offset += 4) {
        bridgeRegs[Key(kBridgeKey, offset)] = board.PeekReg(offset);
    }
    const Controller& controller = board.GetController();
    nlohmann::json readable = nlohmann::json::object();
    // Probes all 65536 addresses; where Peek returns false the address is left out rather than
    // stored as zero.
    for (uint32_t address = 0; address < kControllerSpace; ++address) {
        uint16_t value = 0;
        if (controller.Peek(static_cast<uint16_t>(address), &value)) {
            readable[Key(kControllerKey, address)] = value;
        }
    }
    nlohmann::json written = nlohmann::json::object();
    for (const auto& [address, value] : controller.Written()) {
        written[Key(kControllerKey, address)] = value;
    }
    return {{"bridge", bridgeRegs}, {"controller", readable}, {"controller_written", written}};
}

}  // namespace vq9sim
