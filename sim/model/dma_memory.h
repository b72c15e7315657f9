// Host memory that the driver grants as DMA buffers, seen by the board's bus
// masters (RPS sequencer, audio DMA) through bus addresses.
#ifndef VQ9SIM_DMA_MEMORY_H
#define VQ9SIM_DMA_MEMORY_H

#include <cstdint>
#include <map>
#include <optional>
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
    // What one board may hold at a time, as a kernel driver limits what it
    // pins for one device.
    static constexpr uint32_t kMaxBufferBytes = 16u << 20;
    static constexpr uint32_t kMaxTotalBytes = 64u << 20;
    static constexpr uint32_t kMaxBuffers = 1024;

    // Grants a buffer of `size` bytes (rounded up to whole words); none when
    // the size is 0 or the grant would exceed the limits above.
    std::optional<DmaGrant> Alloc(uint32_t size);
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
    uint32_t FreeBusAddress(uint32_t size) const;

    // Buffers sit at least 64 KiB apart from this bus address up, so a
    // stray pointer lands in a gap and shows up as a bus error.
    static constexpr uint32_t kBusBase = 0x10000000;
    static constexpr uint32_t kBusGap = 0x10000;
    uint64_t totalBytes_ = 0;
    std::map<uint32_t, Region> regions_;  // by id; ids are reused from 1 up
};

}  // namespace vq9sim

#endif
