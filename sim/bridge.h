// The PCI bridge's register file (0x000 to 0x1FF) and the engines that its
// register writes start. A register's side effects live in its case of
// Read/Write.
#ifndef VQ9SIM_BRIDGE_H
#define VQ9SIM_BRIDGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "controller.h"
#include "dma_memory.h"
#include "trace.h"

namespace vq9sim {

struct Faults {
    bool debiStuck = false;  // DEBI uploads never complete
};

class Bridge {
  public:
    Bridge(Controller& controller, DmaMemory& dma, Trace& trace, Faults& faults);

    // Host accesses; offset must be word aligned and below 0x200.
    uint32_t Read(uint32_t offset);
    void Write(uint32_t offset, uint32_t value);

    // Register content without side effects or trace.
    uint32_t Peek(uint32_t offset) const { return regs_[offset / 4]; }

    static bool ValidOffset(uint32_t offset) { return offset < 0x200 && (offset & 3) == 0; }

  private:
    uint32_t& Reg(uint32_t offset) { return regs_[offset / 4]; }
    static uint32_t Masked(uint32_t old, uint32_t written);
    void DebiUpload();

    Controller& controller_;
    DmaMemory& dma_;
    Trace& trace_;
    Faults& faults_;
    uint32_t regs_[0x200 / 4] = {};
};

}  // namespace vq9sim

#endif
