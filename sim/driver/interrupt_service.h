// The interrupt side of the simulated driver for one board: the records of
// the interrupt sources (the bridge's source 6 and board sources 32 to 83),
// the interrupt service that runs when the bridge raises the board
// interrupt, the notification that it hands to a waiting WAIT_NOTIFY, and
// the capture of sources into FIFO buffers.
//
// Interrupt service, on the thread that raised the interrupt, with the
// board's lock held:
//  0. ISR bit 6 is acknowledged, so that a source firing from here on raises
//     the interrupt again.
//  1. The four interrupt status words are captured (DIO groups 0 to 2, then
//     the counter flags, each ANDed with its interrupt enables). Each set bit
//     is a board source that fired: bit b of word g is source 32 + 16g + b,
//     bit b of word 3 is source 32 + 36 + b.
//  2. A fired source with FIFO capture on gets one entry in its run of FIFO
//     buffers (layout below), and its capture flag is cleared by the driver,
//     so that capture goes on without the application. A counter channel's
//     flags are cleared together, so its other flag is cleared too.
//  3. When source 6 has notification on and a fired source has notification
//     on, the status words become a notification: a pending WAIT_NOTIFY
//     completes with it, or it is kept for the next one (a newer one replaces
//     a kept one). The board interrupt is then disabled in IER until the
//     application enables it again; otherwise IER is left as it was.
//  4. While a source with FIFO capture on got an entry, the status words are
//     taken again and such sources that fired since get theirs (at most
//     kMaxPasses passes): a source that fires while another holds the line
//     up raises no new edge.
// A line held up with no edge latched (a notified flag that the application
// kept, and others that fired meanwhile) is served as a new interrupt, all
// sources alike, whenever the application enables the board interrupt again
// or writes a source's record.
//
// FIFO entry (the source buffer's size, 8 + 4n bytes for n words):
//   +0 u32  sequence number of the capture in its run, from 1; a capture
//           dropped because all buffers of the run were full uses a number,
//           and so does each counter event that the entry's flag stood for
//           besides its last (the flag was raised again while set, since
//           the driver could not serve it), so every event since capture
//           was switched on is an entry or a gap
//   +4 u32  board time of the service in microseconds (low 32 bits)
//   +8 n x u32  for each word of the source buffer, the 16-bit controller
//           register at the address in the word's low 16 bits, read as a
//           DEBI read would (a counter's low latch half latches on a read;
//           an address the board does not have reads 0, a model error)
//
// NotifyRecord bytes 0 to 7: u32 number of the notification since the
// board's first handle opened, from 1; u32 notifications lost because they
// replaced a kept one before a wait took it.
//
// Records: numRecv counts the interrupts in which the source fired, and
// numActRcv those in which the driver acted on it (notification or FIFO
// entry); IRQ_WRITE keeps both. A FIFO run is captured into by the source
// whose record was written with FIFO capture on and fifoFirst/fifoLast
// naming the run; it keeps that source until it is closed, so entries left
// after capture is switched off can still be fetched.
#ifndef VQ9SIM_DRIVER_INTERRUPT_SERVICE_H
#define VQ9SIM_DRIVER_INTERRUPT_SERVICE_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "driver_interface.h"
#include "driver_protocol.h"
#include "driver_request.h"
#include "fifo_buffers.h"

namespace vq9sim {

class InterruptService {
  public:
    // Becomes the board's interrupt handler until destroyed.
    explicit InterruptService(DriverInterface& hardware);
    ~InterruptService();
    InterruptService(const InterruptService&) = delete;
    InterruptService& operator=(const InterruptService&) = delete;

    Answer IrqRead(const uint8_t* in, uint32_t inLength, uint32_t outCapacity);
    Answer IrqWrite(const uint8_t* in, uint32_t inLength);
    // Blocks until a notification is there, a CANCEL_NOTIFY arrives (success
    // without output) or the session's handle goes away.
    Answer WaitNotify(Session& session, uint32_t outCapacity);
    Answer CancelNotify(const uint8_t* in, uint32_t inLength);
    // `source` is the content of the source DMA buffer the record names.
    Answer AllocFifoBuffers(const drvreq::AllocFifoBuffersRecord& record,
                            const std::vector<uint8_t>& source, uint32_t outCapacity);
    Answer CloseFifoBuffers(const uint8_t* in, uint32_t inLength, uint32_t outCapacity);
    Answer FetchFifoBuffers(const uint8_t* in, uint32_t inLength, uint32_t outCapacity);
    // The same fetch described instead of sent: `numSlots` slots of
    // `entrySize` bytes. The answer carries the byte count the driver would
    // return for the whole record (u32), then only the entries moved.
    Answer FetchFifoEntries(uint32_t irqId, uint32_t numSlots, uint32_t entrySize);

    // The application cleared a pending board interrupt at the bridge: a
    // notification kept for it goes too.
    void BridgeInterruptCleared();
    // The application enabled the board interrupt at the bridge: sources
    // that kept the line up while no edge was latched are served now.
    void BridgeInterruptEnabled();
    // Records, notification and FIFO buffers as before the board's first
    // handle opened: the last handle has closed.
    void Reset();

    // Called with the status words captured at each interrupt (board lock held).
    void SetCaptureHook(std::function<void(const std::array<uint16_t, 4>&)> hook);

    // ---- Test side ----
    void SetNextFifoBufferId(uint8_t id);
    size_t WaitingNotifies() const;
    drvreq::IrqConfig Record(uint32_t irqId) const;

  private:
    // How often a blocked WAIT_NOTIFY looks whether its handle is gone.
    static constexpr std::chrono::milliseconds kHangUpPoll{50};

    // Passes of one interrupt service at most: a FIFO source that keeps
    // firing during the service cannot hold it.
    static constexpr unsigned kMaxPasses = 16;

    struct Served {
        bool notify;
        bool captured;
    };

    void OnInterrupt();
    // Serves the sources that hold the board's line up with no edge latched
    // at the bridge.
    void ServeHeldLine();
    bool CapturedInto(uint32_t index);
    uint32_t SourceEvents(uint32_t index);  // board lock held
    Served Serve(uint32_t index, uint32_t micros);
    void Capture(uint32_t index, FifoBuffers::Run& run, uint32_t micros);
    void ClearCaptureFlag(uint32_t index);
    FifoBuffers::Run* FetchableRun(uint32_t irqId);
    // Moves up to `slots` filled entries out, oldest first, handing each to
    // `take` with its slot; `answer` fails with the more-entries status when
    // some remain.
    template <typename Take>
    void MoveEntries(FifoBuffers::Run& run, uint32_t slots, Answer& answer, Take take);
    void Notify(const std::array<uint16_t, 4>& words);
    const drvreq::IrqConfig* RecordOf(uint32_t irqId) const;
    drvreq::IrqConfig* RecordOf(uint32_t irqId);

    DriverInterface& hardware_;
    mutable std::mutex lock_;  // taken after the board's lock, never before it
    std::condition_variable notified_;
    drvreq::IrqConfig bridge_{};
    std::array<drvreq::IrqConfig, drvreq::kBoardIrqSources> sources_{};
    std::optional<drvreq::NotifyRecord> kept_;
    uint32_t notifications_ = 0;
    uint32_t lost_ = 0;
    uint64_t cancels_ = 0;
    size_t waiting_ = 0;
    FifoBuffers fifo_;
    std::function<void(const std::array<uint16_t, 4>&)> captureHook_;
};

}  // namespace vq9sim

#endif
