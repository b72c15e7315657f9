// The simulated kernel-mode driver of one board: answers the driver requests
// with the record layouts the library uses, on top of the board model, which
// it reaches through the model's DriverInterface alone. The
// interrupt side (source records, notification, FIFO buffers) is the
// InterruptService's; its header describes what the driver does at an
// interrupt and what it writes into notifications and FIFO entries.
#ifndef VQ9SIM_DRIVER_SIM_DRIVER_H
#define VQ9SIM_DRIVER_SIM_DRIVER_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "board.h"
#include "driver_interface.h"
#include "driver_protocol.h"
#include "driver_request.h"
#include "interrupt_service.h"

namespace vq9sim {

class Driver {
  public:
    Driver(Board& board, uint32_t boardAddress);
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // One request. For READ_DMA_MEM the output is the bytes read from the
    // buffer; for WRITE_DMA_MEM the bytes to write follow the record in `in`
    // (the socket transport's convention). Requests of one board may arrive
    // from several threads at once; a WAIT_NOTIFY blocks only its caller.
    Answer Handle(Session& session, uint32_t code, const uint8_t* in, uint32_t inLength,
                  uint32_t outCapacity);
    // A FETCH_FIFO_BUFFERS of `numSlots` slots of `entrySize` bytes that the
    // transport describes instead of sending its record (whose descriptors
    // and entry area carry nothing else): answered, counted and hooked as
    // that request; the answer carries the byte count the record's answer
    // would have (u32), then only the entries moved.
    Answer FetchFifoEntries(Session& session, uint32_t irqId, uint32_t numSlots,
                            uint32_t entrySize);
    // A request as the library frames it (request_frame.h), over a socket or
    // in process: a driver request, or a fetch described by its numbers
    // (wire::kFetchEntries). A request that cannot get the memory it needs,
    // or meets a system error, is answered with that failure.
    Answer HandleFrame(Session& session, uint32_t code, const uint8_t* in, uint32_t inLength,
                       uint32_t outCapacity);
    // A handle opens and closes. When the board's last handle closes, the
    // sequencer and the board interrupt are stopped, the DMA buffers of the
    // closed handles freed, and the interrupt state (records, notification,
    // FIFO buffers) starts afresh.
    void OpenSession(Session& session);
    void CloseSession(Session& session);

    // The board the driver was made for, for its owner (not the driver's way
    // to the board).
    Board& GetBoard() { return board_; }

    // ---- Test side ----
    // Makes every later request with `code` fail with `error` (0: stop failing).
    void FailRequests(uint32_t code, uint32_t error);
    // Requests with `code` received so far, failed ones included. Codes
    // that are no request share one count, so that a client sending every
    // possible code costs no memory.
    uint64_t RequestCount(uint32_t code) const;
    // Runs `hook` with the code of each request before the request is
    // answered, on the serving thread; a hook that blocks holds the request.
    void SetBeforeRequest(std::function<void(uint32_t code)> hook);
    // Runs `hook` with the code and the answer of each request once it is
    // answered, on the serving thread.
    void SetAfterRequest(std::function<void(uint32_t code, const Answer& answer)> hook);
    // Runs `hook` with the four status words the driver captures at each
    // interrupt, on the thread that raised it, with the board's lock held:
    // it must not block.
    void SetInterruptHook(std::function<void(const std::array<uint16_t, 4>&)> hook) {
        irq_.SetCaptureHook(std::move(hook));
    }
    // Where the search for the next run of FIFO buffers starts.
    void SetNextFifoBufferId(uint8_t id) { irq_.SetNextFifoBufferId(id); }
    // WAIT_NOTIFY requests blocked in the driver now.
    size_t WaitingNotifies() const { return irq_.WaitingNotifies(); }
    // The record of interrupt source `irqId` (6, or 32 + index).
    drvreq::IrqConfig IrqRecord(uint32_t irqId) const { return irq_.Record(irqId); }

  private:
    // Counts the request, runs the hooks and any injected failure around
    // `answering`.
    template <typename Answering>
    Answer Serve(uint32_t code, Answering answering);
    Answer Dispatch(Session& session, uint32_t code, const uint8_t* in, uint32_t inLength,
                    uint32_t outCapacity);
    Answer AllocFifoBuffers(const uint8_t* in, uint32_t inLength, uint32_t outCapacity);
    void ForgetDma(uint32_t id);
    void ForgetDmaLocked(uint32_t id);  // sessionsLock_ held

    Board& board_;
    DriverInterface hardware_;
    const uint32_t boardAddress_;
    InterruptService irq_;
    std::mutex sessionsLock_;
    unsigned sessions_ = 0;
    std::map<uint32_t, uint32_t>
        dmaBySrcAddr_;              // DMA buffer id by its srcAddr, under sessionsLock_
    std::set<uint32_t> closedDma_;  // buffers of closed handles, under sessionsLock_
    mutable std::mutex statsLock_;
    std::map<uint32_t, uint32_t> failures_;  // code -> errno
    // By the code's position in drvreq::kRequests; the last for any other code.
    std::array<uint64_t, drvreq::kRequestCount + 1> counts_{};
    std::function<void(uint32_t)> beforeRequest_;
    std::function<void(uint32_t, const Answer&)> afterRequest_;
};

}  // namespace vq9sim

#endif
