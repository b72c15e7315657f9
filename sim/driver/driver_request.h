// What the simulated driver keeps per open handle, what it answers to a
// request, and the helpers that read and write request records.
#ifndef VQ9SIM_DRIVER_DRIVER_REQUEST_H
#define VQ9SIM_DRIVER_DRIVER_REQUEST_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

namespace vq9sim {

struct Answer {
    bool success = true;
    uint32_t error = 0;        // errno value, or a driver status, when success is false
    std::vector<uint8_t> out;  // sent also with a failure (a fetch that leaves entries)
};

// What the driver keeps per open handle: the DMA buffers granted through it,
// freed when the handle closes, as a kernel driver frees a dead process's.
struct Session {
    std::set<uint32_t> dmaIds;
    // True once the handle's other end has gone; a request that blocks in
    // the driver gives up then. Not set for a session without a connection.
    std::function<bool()> hungUp;
};

inline Answer Failure(uint32_t error) {
    Answer a;
    a.success = false;
    a.error = error;
    return a;
}

template <typename Record>
bool Take(const uint8_t* in, uint32_t inLength, Record* rec) {
    if (inLength < sizeof(Record)) return false;
    std::memcpy(rec, in, sizeof(Record));
    return true;
}

template <typename Record>
Answer Output(const Record& rec, uint32_t outCapacity) {
    if (outCapacity < sizeof(Record)) return Failure(EINVAL);
    Answer a;
    a.out.resize(sizeof(Record));
    std::memcpy(a.out.data(), &rec, sizeof(Record));
    return a;
}

}  // namespace vq9sim

#endif
