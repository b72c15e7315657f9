// The driver's interrupt FIFO buffers: 256, ids 0 to 255, handed out in runs
// of consecutive ids that wrap from 255 to 0. Each buffer of a run holds one
// entry; a run fills in order and is emptied oldest first. When all its
// buffers are full, further entries are dropped (their sequence numbers are
// used all the same, so the gap shows), and so are the numbers of events the
// driver saw only later, folded into one flag. Not locked: the owner's lock guards it.
#ifndef VQ9SIM_DRIVER_FIFO_BUFFERS_H
#define VQ9SIM_DRIVER_FIFO_BUFFERS_H

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace vq9sim {

class FifoBuffers {
  public:
    static constexpr uint32_t kBuffers = 256;

    struct Run {
        uint8_t first = 0;
        uint32_t count = 0;
        uint32_t entrySize = 0;
        std::vector<uint32_t> words;  // what each entry is built from
        uint32_t irqId = 0;           // source captured into the run; 0 while none
        uint32_t sequence = 0;        // number of the last entry made
        uint32_t events = 0;  // the source's board events up to the last entry (counter flags)
        std::deque<std::vector<uint8_t>> entries;  // filled, oldest first

        uint8_t Last() const { return static_cast<uint8_t>(first + count - 1); }
        // Keeps the entry if a buffer is free; false when it was dropped.
        bool Push(std::vector<uint8_t> entry);
    };

    // A run of `count` free buffers, searched from the id after the last run
    // handed out; null when none is free.
    Run* Allocate(uint32_t count);
    // Frees the run starting at `first` with `count` buffers; false if there
    // is none. *discarded gets the number of entries never fetched.
    bool Free(uint8_t first, uint32_t count, uint32_t* discarded);
    Run* StartingAt(uint8_t first);
    Run* CapturedFrom(uint32_t irqId);
    void Clear();

    // Where the next search for a free run starts.
    void SetNextId(uint8_t id) { next_ = id; }

  private:
    bool AllFree(uint8_t first, uint32_t count) const;

    std::map<uint8_t, Run> runs_;  // by first id
    bool used_[kBuffers] = {};
    uint8_t next_ = 0;
};

}  // namespace vq9sim

#endif
