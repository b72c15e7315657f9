#include "bridge.h"

#include "bridge_regs.h"

namespace vq9sim {

using namespace bridge;

Bridge::Bridge(Controller& controller, DmaMemory& dma, Trace& trace, Faults& faults)
    : controller_(controller), dma_(dma), trace_(trace), faults_(faults) {}

uint32_t Bridge::Masked(uint32_t old, uint32_t written) {
    const uint32_t enable = written >> kWriteEnableShift;
    return (old & ~enable) | (written & enable & 0xFFFF);
}

uint32_t Bridge::Read(uint32_t offset) {
    const uint32_t v = Reg(offset);
    trace_.Record(TraceEvent::Kind::BridgeRead, offset, v);
    return v;
}

void Bridge::Write(uint32_t offset, uint32_t value) {
    trace_.Record(TraceEvent::Kind::BridgeWrite, offset, value);
    switch (offset) {
        case MC1:
            Reg(MC1) = Masked(Reg(MC1), value);
            break;
        case MC2: {
            const uint32_t enable = value >> kWriteEnableShift;
            Reg(MC2) = Masked(Reg(MC2), value);
            // Writing an upload bit as 1 starts that upload; the bit reads 1
            // again once the engine has taken the registers.
            if (enable & value & MC2_UPLOAD_DEBI) DebiUpload();
            break;
        }
        case ISR:
            Reg(ISR) &= ~value;  // write one to clear
            break;
        case PSR:
        case SSR:
            break;  // read-only status
        default:
            Reg(offset) = value;
            break;
    }
}

void Bridge::DebiUpload() {
    if (faults_.debiStuck) {
        Reg(MC2) &= ~MC2_UPLOAD_DEBI;
        Reg(PSR) |= PSR_DEBI_BUSY;
        return;
    }
    const uint32_t command = Reg(DEBI_COMMAND);
    const uint16_t address = command & 0xFFFF;
    if (command & 0x00010000) {
        const uint16_t v = controller_.Read(address);
        trace_.Record(TraceEvent::Kind::CtrlRead, address, v);
        // A 16-bit read fills the low half; the upper half keeps what the host wrote.
        Reg(DEBI_AD) = (Reg(DEBI_AD) & 0xFFFF0000) | v;
    } else {
        const uint16_t v = Reg(DEBI_AD) & 0xFFFF;  // the upper half is not on the 16-bit bus
        trace_.Record(TraceEvent::Kind::CtrlWrite, address, v);
        controller_.Write(address, v);
    }
    Reg(MC2) |= MC2_UPLOAD_DEBI;
    Reg(PSR) &= ~PSR_DEBI_BUSY;
}

}  // namespace vq9sim
