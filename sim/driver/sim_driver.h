// The simulated kernel-mode driver of one board: answers the driver requests
// with the record layouts the library uses, on top of the board model.
#ifndef VQ9SIM_DRIVER_SIM_DRIVER_H
#define VQ9SIM_DRIVER_SIM_DRIVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "board.h"

namespace vq9sim {

struct Answer {
    bool success = true;
    uint32_t error = 0;  // errno value when success is false
    std::vector<uint8_t> out;
};

// What the driver keeps per open handle: the DMA buffers granted through it,
// freed when the handle closes, as a kernel driver frees a dead process's.
struct Session {
    std::set<uint32_t> dmaIds;
};

class Driver {
  public:
    Driver(Board& board, uint32_t boardAddress);
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // One request. For READ_DMA_MEM the output is the bytes read from the
    // buffer; for WRITE_DMA_MEM the bytes to write follow the record in `in`
    // (the socket transport's convention). Requests of one board may arrive
    // from several threads at once.
    Answer Handle(Session& session, uint32_t code, const uint8_t* in, uint32_t inLength,
                  uint32_t outCapacity);
    void CloseSession(Session& session);

    Board& GetBoard() { return board_; }

    // ---- Test side ----
    // Makes every later request with `code` fail with `error` (0: stop failing).
    void FailRequests(uint32_t code, uint32_t error);
    // Requests with `code` received so far, failed ones included.
    uint64_t RequestCount(uint32_t code) const;
    // Runs `hook` with the code of each request before the request is
    // answered, on the serving thread; a hook that blocks holds the request.
    void SetBeforeRequest(std::function<void(uint32_t code)> hook);

  private:
    Answer Dispatch(Session& session, uint32_t code, const uint8_t* in, uint32_t inLength,
                    uint32_t outCapacity);

    Board& board_;
    const uint32_t boardAddress_;
    mutable std::mutex statsLock_;
    std::map<uint32_t, uint32_t> failures_;  // code -> errno
    std::map<uint32_t, uint64_t> counts_;    // code -> requests
    std::function<void(uint32_t)> beforeRequest_;
};

}  // namespace vq9sim

#endif
