// Host memory that the driver grants as DMA buffers, seen by the board's bus
// masters (RPS sequencer, audio DMA) through bus addresses.
#ifndef VQ9SIM_DMA_MEMORY_H
#define VQ9SIM_DMA_MEMORY_H

#include <cstdint>
#include <map>
#include <vector>

namespace vq9sim {

struct DmaGrant {
    uint32_t id;
    uint32_t srcAddr;
    uint32_t physAddr;
    uint32_t size;
};

class DmaMemory {
  public:
    // Grants a buffer of `size` bytes (rounded up to whole words).
    DmaGrant Alloc(uint32_t size);
    bool Free(uint32_t id);
    // Host copies by buffer id; false when the id or the range is wrong.
    bool Read(uint32_t id, uint32_t offset, void* dst, uint32_t count) const;
    bool Write(uint32_t id, uint32_t offset, const void* src, uint32_t count);
    // Bus accesses by bus address, one 32-bit word; false on a bus error.
    bool BusRead(uint32_t busAddr, uint32_t* value) const;
    bool BusWrite(uint32_t busAddr, uint32_t value);
    const std::vector<uint8_t>* Buffer(uint32_t id) const;

  private:
    struct Region {
        uint32_t physAddr;
        std::vector<uint8_t> bytes;
    };
    const Region* Find(uint32_t busAddr, uint32_t len) const;

    // Buffers sit 64 KiB apart from this bus address, so a stray pointer
    // lands in a gap and shows up as a bus error.
    static constexpr uint32_t kBusBase = 0x10000000;
    static constexpr uint32_t kBusStride = 0x10000;
    uint32_t nextId_ = 1;
    std::map<uint32_t, Region> regions_;  // by id
};

}  // namespace vq9sim

#endif
