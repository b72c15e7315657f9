#include "debi_engine.h"

#include "hex.h"

namespace vq9sim {

namespace {

constexpr uint32_t kAddressMask = 0xFFFF;
constexpr uint32_t kReadBit = 0x00010000;
constexpr int kLengthShift = 17;
constexpr uint32_t kRegisterBytes = 2;

}  // namespace

bool DebiEngine::Transfer(uint32_t command, uint32_t& data) {
    if (faults_.debiStuck) return false;
    const uint16_t address = command & kAddressMask;
    if ((command >> kLengthShift) != kRegisterBytes) {
        // The controller's registers are 16 bits wide; other lengths do not
        // reach it.
        errors_.Record(ModelError::Source::Debi,
                       "DEBI command " + Hex(command) + " is not a 2-byte transfer");
        return true;
    }
    if (command & kReadBit) {
        const uint16_t v = controller_.Read(address);
        trace_.Record(TraceEvent::Kind::CtrlRead, address, v);
        // A 16-bit read fills the low half; the upper half keeps what the host wrote.
        data = (data & 0xFFFF0000) | v;
    } else {
        const uint16_t v = data & 0xFFFF;  // the upper half is not on the 16-bit bus
        trace_.Record(TraceEvent::Kind::CtrlWrite, address, v);
        controller_.Write(address, v);
    }
    return true;
}

}  // namespace vq9sim
