/*
 * Each buffer has an id and a bus address. Alloc takes the lowest free id, rounds the size up to
 * whole words and places the bytes at the lowest bus address that leaves a 64 KiB gap on both
 * sides. Host copies look buffers up by id. Bus accesses scan every buffer for the one holding the
 * whole word, so an address in a gap fails.
 */
#include "dma_memory.h"

#include <algorithm>
#include <cstring>

namespace vq9sim {

std::optional<DmaGrant> DmaMemory::Alloc(uint32_t size) {
    if (size == 0 || size > kMaxBufferBytes || regions_.size() >= kMaxBuffers) return std::nullopt;
    // Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
    const uint32_t granted = (size + 3u) & ~3u;
    if (totalBytes_ + granted > kMaxTotalBytes) return std::nullopt;
    // regions_ is ordered by id, so this stops at the first hole: with ids 1, 2 and 4 held, the
    // new id is 3.
    uint32_t id = 1;
    for (const auto& r : regions_) {
        if (r.first != id) break;
        ++id;
    }
    const uint32_t physAddr = FreeBusAddress(granted);
    regions_.emplace(id, Region{physAddr, std::vector<uint8_t>(granted)});
    totalBytes_ += granted;
    // The second address is the driver's own (a kernel virtual address on the
    // real board); it only has to be stable and distinct.
    return DmaGrant{id, 0xC0000000u + id * kBusGap, physAddr, granted};
}

// The lowest bus address with a gap before and after it. The limits keep
// every buffer and its gaps far below the top of the 32-bit bus.
uint32_t DmaMemory::FreeBusAddress(uint32_t size) const {
    std::map<uint32_t, uint32_t> used;  // start -> end, gaps included
    for (const auto& [id, r] : regions_) {
        used[r.physAddr] = r.physAddr + static_cast<uint32_t>(r.bytes.size()) + kBusGap;
    }
    uint32_t candidate = kBusBase;
    for (const auto& [start, end] : used) {
        // The sum is done in 64 bits so it cannot wrap. The candidate fits when it and the gap
        // after it end at or before the next buffer's start.
        if (uint64_t{candidate} + size + kBusGap <= start) break;
        // end already includes the gap after that buffer; this rounds it up to a 64 KiB boundary.
        // A buffer of 8 bytes at 0x10000000 gives end 0x10010008, and the next candidate is
        // 0x10020000.
        candidate = std::max(candidate, (end + kBusGap - 1) / kBusGap * kBusGap);
    }
    return candidate;
}

bool DmaMemory::Free(uint32_t id) {
    auto it = regions_.find(id);
    if (it == regions_.end()) return false;
    // This subtracts the rounded size that Alloc added.
    totalBytes_ -= it->second.bytes.size();
    regions_.erase(it);
    return true;
}

bool DmaMemory::Read(uint32_t id, uint32_t offset, void* dst, uint32_t count) const {
    auto it = regions_.find(id);
    if (it == regions_.end()) return false;
    const auto& b = it->second.bytes;
    // Written so that offset + count is never computed and cannot overflow; offset equal to the
    // size with count 0 is accepted.
    if (offset > b.size() || count > b.size() - offset) return false;
    // Skipping a zero-length copy keeps a null pointer from reaching memcpy.
    if (count) std::memcpy(dst, b.data() + offset, count);
    return true;
}

bool DmaMemory::Write(uint32_t id, uint32_t offset, const void* src, uint32_t count) {
    auto it = regions_.find(id);
    if (it == regions_.end()) return false;
    auto& b = it->second.bytes;
    if (offset > b.size() || count > b.size() - offset) return false;
    if (count) std::memcpy(b.data() + offset, src, count);
    return true;
}

const DmaMemory::Region* DmaMemory::Find(uint32_t busAddr, uint32_t len) const {
    for (const auto& [id, r] : regions_) {
        // A word that runs past a buffer's end is not found, even if it starts inside the buffer.
        if (busAddr >= r.physAddr && busAddr - r.physAddr + len <= r.bytes.size()) return &r;
    }
    return nullptr;
}

bool DmaMemory::BusRead(uint32_t busAddr, uint32_t* value) const {
    const Region* r = Find(busAddr, 4);
    if (!r) return false;
    std::memcpy(value, r->bytes.data() + (busAddr - r->physAddr), 4);
    return true;
}

bool DmaMemory::BusWrite(uint32_t busAddr, uint32_t value) {
    const Region* r = Find(busAddr, 4);
    if (!r) return false;
    // Find returns a const pointer, and this object owns the region, so casting the const away
    // lets BusWrite store through it.
    auto* bytes = const_cast<uint8_t*>(r->bytes.data());
    std::memcpy(bytes + (busAddr - r->physAddr), &value, 4);
    return true;
}

const std::vector<uint8_t>* DmaMemory::Buffer(uint32_t id) const {
    auto it = regions_.find(id);
    return it == regions_.end() ? nullptr : &it->second.bytes;
}

}  // namespace vq9sim
