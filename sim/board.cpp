/*
 * Each host-side call takes the recursive lock and forwards to the bridge or the DMA memory. A
 * register access outside the bridge's word-aligned 0x200-byte space returns false without
 * reaching the bridge. Tests hold Mutex() while they inspect.
 */
#include "board.h"

namespace vq9sim {

// The bridge holds references to the controller, DMA memory, trace and faults. It is declared
// after them, so they are constructed before it.
Board::Board() : bridge_(controller_, dma_, trace_, faults_) {}

bool Board::ReadReg(uint32_t offset, uint32_t* value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!Bridge::ValidOffset(offset)) return false;
    *value = bridge_.Read(offset);
    return true;
}

bool Board::WriteReg(uint32_t offset, uint32_t value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!Bridge::ValidOffset(offset)) return false;
    bridge_.Write(offset, value);
    return true;
}

DmaGrant Board::AllocDma(uint32_t size) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return dma_.Alloc(size);
}

bool Board::FreeDma(uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return dma_.Free(id);
}

bool Board::ReadDma(uint32_t id, uint32_t offset, void* dst, uint32_t count) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return dma_.Read(id, offset, dst, count);
}

bool Board::WriteDma(uint32_t id, uint32_t offset, const void* src, uint32_t count) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return dma_.Write(id, offset, src, count);
}

}  // namespace vq9sim
