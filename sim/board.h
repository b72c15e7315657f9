// One simulated board: the bridge, the board controller and the DMA memory
// the driver grants, behind one lock. This is the in-process API that the
// simulated driver and the tests use.
#ifndef VQ9SIM_BOARD_H
#define VQ9SIM_BOARD_H

#include <cstdint>
#include <mutex>

#include "bridge.h"
#include "controller.h"
#include "dma_memory.h"
#include "trace.h"

namespace vq9sim {

class Board {
  public:
    Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // ---- Host side: what the driver does on behalf of a request ----
    // Bridge register access; false for an offset outside the register space.
    bool ReadReg(uint32_t offset, uint32_t* value);
    bool WriteReg(uint32_t offset, uint32_t value);
    DmaGrant AllocDma(uint32_t size);
    bool FreeDma(uint32_t id);
    bool ReadDma(uint32_t id, uint32_t offset, void* dst, uint32_t count);
    bool WriteDma(uint32_t id, uint32_t offset, const void* src, uint32_t count);

    // ---- Test side ----
    // The lock guards everything below; hold it while inspecting.
    std::recursive_mutex& Mutex() { return mutex_; }
    Trace& GetTrace() { return trace_; }
    Controller& GetController() { return controller_; }
    Faults& GetFaults() { return faults_; }
    uint32_t PeekReg(uint32_t offset) const { return bridge_.Peek(offset); }
    const DmaMemory& Dma() const { return dma_; }

  private:
    std::recursive_mutex mutex_;
    Trace trace_;
    Faults faults_;
    Controller controller_;
    DmaMemory dma_;
    Bridge bridge_;
};

}  // namespace vq9sim

#endif
