/*
 * Keeps the runs in a map by first id and the busy ids in a flag array; every id sum is cast to
 * uint8_t, so runs and searches wrap from 255 to 0.
 */
#include "fifo_buffers.h"

#include <algorithm>

namespace vq9sim {

bool FifoBuffers::Run::Push(std::vector<uint8_t> entry) {
    // A run keeps at most count entries, one per buffer.
    if (entries.size() >= count) return false;
    entries.push_back(std::move(entry));
    return true;
}

bool FifoBuffers::AllFree(uint8_t first, uint32_t count) const {
    for (uint32_t i = 0; i < count; ++i) {
        // With first 250 and count 10 the ids checked are 250 to 255, then 0 to 3.
        if (used_[static_cast<uint8_t>(first + i)]) return false;
    }
    return true;
}

// Tries each of the 256 start ids from next_ on and takes the first with the whole run free; next_
// then points just past the run.
FifoBuffers::Run* FifoBuffers::Allocate(uint32_t count) {
    if (count == 0 || count > kBuffers) return nullptr;
    for (uint32_t step = 0; step < kBuffers; ++step) {
        const uint8_t first = static_cast<uint8_t>(next_ + step);
        if (!AllFree(first, count)) continue;
        for (uint32_t i = 0; i < count; ++i) used_[static_cast<uint8_t>(first + i)] = true;
        next_ = static_cast<uint8_t>(first + count);
        Run& run = runs_[first];
        // Resets the slot, so a run reusing a first id carries nothing from an earlier one.
        run = Run{};
        run.first = first;
        run.count = count;
        return &run;
    }
    return nullptr;
}

bool FifoBuffers::Free(uint8_t first, uint32_t count, uint32_t* discarded) {
    auto it = runs_.find(first);
    // The count must match the run's exactly.
    if (it == runs_.end() || it->second.count != count) return false;
    *discarded = static_cast<uint32_t>(it->second.entries.size());
    for (uint32_t i = 0; i < count; ++i) used_[static_cast<uint8_t>(first + i)] = false;
    runs_.erase(it);
    return true;
}

FifoBuffers::Run* FifoBuffers::StartingAt(uint8_t first) {
    auto it = runs_.find(first);
    return it == runs_.end() ? nullptr : &it->second;
}

FifoBuffers::Run* FifoBuffers::CapturedFrom(uint32_t irqId) {
    auto it = std::find_if(runs_.begin(), runs_.end(),
                           [irqId](const auto& r) { return r.second.irqId == irqId; });
    return it == runs_.end() ? nullptr : &it->second;
}

void FifoBuffers::Clear() {
    runs_.clear();
    std::fill(std::begin(used_), std::end(used_), false);
    next_ = 0;
}

}  // namespace vq9sim
