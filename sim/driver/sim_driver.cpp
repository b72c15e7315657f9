/*
 * Serves the driver requests of one board. Every request passes through Serve, which counts it,
 * runs the test hooks and any injected failure around Dispatch. Dispatch decodes the record with
 * Take and answers it through the DriverInterface, or hands the interrupt requests to the
 * InterruptService. Writes to the bridge's ISR or IER that carry the board interrupt bit are also
 * reported to that service. DMA buffers are listed per session and by srcAddr, so that
 * ALLOC_FIFO_BUFFERS can name its source buffer; a closed handle's buffers are freed only at the
 * board's last close.
 */
#include "sim_driver.h"

#include <errno.h>

#include <cstring>
#include <new>
#include <system_error>

#include "bridge_regs.h"
#include "driver_protocol.h"
#include "socket_frame.h"

namespace vq9sim {

namespace {

// Linear search; an unknown code gives kRequestCount, the extra last slot of counts_, so all
// unknown codes share one counter.
size_t CountIndex(uint32_t code) {
    size_t i = 0;
    while (i < drvreq::kRequestCount && drvreq::kRequests[i].code != code) ++i;
    return i;
}

}  // namespace

// irq_ is built from hardware_, which is declared before it and so is initialized first.
Driver::Driver(Board& board, uint32_t boardAddress)
    : board_(board), hardware_(board), boardAddress_(boardAddress), irq_(hardware_) {}

Answer Driver::Handle(Session& session, uint32_t code, const uint8_t* in, uint32_t inLength,
                      uint32_t outCapacity) {
    return Serve(code, [&] { return Dispatch(session, code, in, inLength, outCapacity); });
}

Answer Driver::FetchFifoEntries(Session& /*session*/, uint32_t irqId, uint32_t numSlots,
                                uint32_t entrySize) {
    // Counted and hooked under FETCH_FIFO_BUFFERS, so a failure injected for that code also fails
    // this described fetch.
    return Serve(drvreq::FETCH_FIFO_BUFFERS,
                 [&] { return irq_.FetchFifoEntries(irqId, numSlots, entrySize); });
}

Answer Driver::HandleFrame(Session& session, uint32_t code, const uint8_t* in, uint32_t inLength,
                           uint32_t outCapacity) {
    namespace wire = vq9platform::wire;
    try {
        if (code != wire::kFetchEntries) return Handle(session, code, in, inLength, outCapacity);
        wire::FetchEntriesRequest f;
        // A frame that Take rejects fails here, before Serve, so it is neither counted nor hooked.
        return Take(in, inLength, &f) ? FetchFifoEntries(session, f.irqId, f.numSlots, f.entrySize)
                                      : Failure(EINVAL);
    } catch (const std::bad_alloc&) {
        return Failure(ENOMEM);
    } catch (const std::system_error& e) {
        // An error code of 0 would read as success, so it becomes EIO.
        return Failure(e.code().value() ? static_cast<uint32_t>(e.code().value()) : EIO);
    }
}

template <typename Answering>
Answer Driver::Serve(uint32_t code, Answering answering) {
    // The hooks are copied under statsLock_ and called outside it, so a hook that blocks leaves
    // the lock free for other requests.
    std::function<void(uint32_t)> before;
    {
        std::lock_guard<std::mutex> lock(statsLock_);
        // Counting comes before the failure check, so failed requests are counted too.
        ++counts_[CountIndex(code)];
        before = beforeRequest_;
    }
    if (before) before(code);
    // The failure is looked up only after the before hook has run, so a before hook can inject a
    // failure into this same request.
    uint32_t injected = 0;
    std::function<void(uint32_t, const Answer&)> after;
    {
        std::lock_guard<std::mutex> lock(statsLock_);
        auto f = failures_.find(code);
        if (f != failures_.end()) injected = f->second;
        after = afterRequest_;
    }
    // An injected failure replaces the answer outright, and the board is not touched.
    const Answer answer = injected ? Failure(injected) : answering();
    if (after) after(code, answer);
    return answer;
}

Answer Driver::Dispatch(Session& session, uint32_t code, const uint8_t* in, uint32_t inLength,
                        uint32_t outCapacity) {
    switch (code) {
        case drvreq::READ_MEM: {
            drvreq::ReadMemIn rec;
            drvreq::ReadMemOut out{0};
            if (!Take(in, inLength, &rec) || !hardware_.ReadReg(rec.address, &out.value)) {
                return Failure(EINVAL);
            }
            return Output(out, outCapacity);
        }
        case drvreq::WRITE_MEM: {
            drvreq::WriteMemIn rec;
            if (!Take(in, inLength, &rec) || !hardware_.WriteReg(rec.address, rec.data)) {
                return Failure(EINVAL);
            }
            // Reported only after the register write has succeeded: clearing the pending board
            // interrupt drops a kept notification, and enabling it serves a line that is held up.
            if (rec.address == bridge::ISR && (rec.data & bridge::IRQ_BOARD)) {
                irq_.BridgeInterruptCleared();
            }
            if (rec.address == bridge::IER && (rec.data & bridge::IRQ_BOARD)) {
                irq_.BridgeInterruptEnabled();
            }
            return Answer{};
        }
        case drvreq::ALLOC_DMAB: {
            drvreq::AllocDmabIn rec;
            // The output capacity is checked before allocating, so a buffer is never allocated
            // with no room to report it.
            if (!Take(in, inLength, &rec) || rec.size == 0) return Failure(EINVAL);
            if (outCapacity < sizeof(drvreq::AllocDmabOut)) return Failure(EINVAL);
            const std::optional<DmaGrant> g = hardware_.AllocDma(rec.size);
            if (!g) return Failure(ENOMEM);
            // Listed on the session so that it is freed at the last close. The srcAddr map lets
            // ALLOC_FIFO_BUFFERS find it; a later buffer with the same srcAddr replaces the entry.
            session.dmaIds.insert(g->id);
            {
                std::lock_guard<std::mutex> lock(sessionsLock_);
                dmaBySrcAddr_[g->srcAddr] = g->id;
            }
            return Output(drvreq::AllocDmabOut{g->id, g->srcAddr, g->physAddr, 0, g->size, 0},
                          outCapacity);
        }
        case drvreq::CLOSE_DMAB: {
            drvreq::CloseDmabIn rec;
            // An explicit close frees at once, unlike a closing handle; the srcAddr entry goes
            // too.
            if (!Take(in, inLength, &rec) || !hardware_.FreeDma(rec.id)) return Failure(EINVAL);
            session.dmaIds.erase(rec.id);
            ForgetDma(rec.id);
            return Answer{};
        }
        case drvreq::READ_DMA_MEM: {
            drvreq::DmaMemIn rec;
            // The output is sized to count before the read, so the capacity must hold all count
            // bytes.
            if (!Take(in, inLength, &rec) || outCapacity < rec.count) return Failure(EINVAL);
            Answer a;
            a.out.resize(rec.count);
            if (!hardware_.ReadDma(rec.id, rec.srcOffset, a.out.data(), rec.count)) {
                return Failure(EINVAL);
            }
            return a;
        }
        case drvreq::WRITE_DMA_MEM: {
            drvreq::DmaMemIn rec;
            // The data follow the record, so inLength must equal sizeof rec plus count exactly.
            if (!Take(in, inLength, &rec) || inLength - sizeof rec != rec.count ||
                !hardware_.WriteDma(rec.id, rec.dstOffset, in + sizeof rec, rec.count)) {
                return Failure(EINVAL);
            }
            return Answer{};
        }
        case drvreq::GET_ADDRESS:
            return Output(drvreq::GetAddressOut{boardAddress_}, outCapacity);
        case drvreq::IRQ_READ:
            return irq_.IrqRead(in, inLength, outCapacity);
        case drvreq::IRQ_WRITE:
            return irq_.IrqWrite(in, inLength);
        case drvreq::WAIT_NOTIFY:
            return irq_.WaitNotify(session, outCapacity);
        case drvreq::CANCEL_NOTIFY:
            return irq_.CancelNotify(in, inLength);
        case drvreq::ALLOC_FIFO_BUFFERS:
            return AllocFifoBuffers(in, inLength, outCapacity);
        case drvreq::CLOSE_FIFO_BUFFERS:
            return irq_.CloseFifoBuffers(in, inLength, outCapacity);
        case drvreq::FETCH_FIFO_BUFFERS:
            return irq_.FetchFifoBuffers(in, inLength, outCapacity);
        default:
            return Failure(ENOTTY);
    }
}

// The source buffer is named by its srcAddr; the driver reads the list of
// words once, when the FIFO buffers are handed out.
Answer Driver::AllocFifoBuffers(const uint8_t* in, uint32_t inLength, uint32_t outCapacity) {
    // The srcAddr lookup holds sessionsLock_ only for the map; the DMA read and the interrupt
    // service run without it.
    drvreq::AllocFifoBuffersRecord rec;
    if (!Take(in, inLength, &rec)) return Failure(EINVAL);
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(sessionsLock_);
        auto it = dmaBySrcAddr_.find(rec.dmaSrcAddr);
        if (it == dmaBySrcAddr_.end()) return Failure(EINVAL);
        id = it->second;
    }
    // A size beyond any buffer is refused before anything is allocated for it.
    if (rec.size > DmaMemory::kMaxBufferBytes) return Failure(EINVAL);
    std::vector<uint8_t> source(rec.size);
    // The whole source buffer is copied once here; if ReadDma refuses the range, the request fails
    // with EINVAL.
    if (!hardware_.ReadDma(id, 0, source.data(), rec.size)) return Failure(EINVAL);
    return irq_.AllocFifoBuffers(rec, source, outCapacity);
}

void Driver::ForgetDma(uint32_t id) {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    ForgetDmaLocked(id);
}

void Driver::ForgetDmaLocked(uint32_t id) {
    // Searches by value and erases the first entry with that id.
    for (auto it = dmaBySrcAddr_.begin(); it != dmaBySrcAddr_.end(); ++it) {
        if (it->second == id) {
            dmaBySrcAddr_.erase(it);
            return;
        }
    }
}

void Driver::OpenSession(Session& /*session*/) {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    ++sessions_;
}

// A handle's buffers may still be in use by the board when it closes (a
// process that died in a scan leaves the sequencer running on them), and the
// process's other handles close in no particular order: they are freed at
// the board's last close, once the sequencer and the board interrupt are
// stopped, as a kernel driver's release does.
void Driver::CloseSession(Session& session) {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    // The buffers are moved aside rather than freed, since the board may still use them until the
    // last close.
    closedDma_.insert(session.dmaIds.begin(), session.dmaIds.end());
    session.dmaIds.clear();
    // Returns while other handles remain (for example 2 -> 1). A count already at 0 stays 0, and
    // the shutdown runs.
    if (sessions_ > 0 && --sessions_ > 0) return;
    {
        // Held only for the three register writes below.
        const Trace::DriverAccess driverAccess = hardware_.DriverAccesses();
        // Interrupts are disabled, the pending board interrupt cleared and the sequencer stopped
        // before any buffer is freed, so the board stops using them first.
        hardware_.WriteReg(bridge::IER, 0);
        hardware_.WriteReg(bridge::ISR, bridge::IRQ_BOARD);
        // Only RPS1's write-enable bit is set, with its value bit 0, so that bit alone is cleared.
        hardware_.WriteReg(bridge::MC1, bridge::MC1_RPS1 << bridge::kWriteEnableShift);
    }
    for (uint32_t id : closedDma_) {
        hardware_.FreeDma(id);
        ForgetDmaLocked(id);
    }
    closedDma_.clear();
    // The interrupt state is reset last, after the buffers are freed.
    irq_.Reset();
}

void Driver::FailRequests(uint32_t code, uint32_t error) {
    std::lock_guard<std::mutex> lock(statsLock_);
    // An error of 0 removes the entry, so later requests are answered normally again.
    if (error) {
        failures_[code] = error;
    } else {
        failures_.erase(code);
    }
}

void Driver::SetBeforeRequest(std::function<void(uint32_t code)> hook) {
    std::lock_guard<std::mutex> lock(statsLock_);
    beforeRequest_ = std::move(hook);
}

void Driver::SetAfterRequest(std::function<void(uint32_t code, const Answer& answer)> hook) {
    std::lock_guard<std::mutex> lock(statsLock_);
    afterRequest_ = std::move(hook);
}

uint64_t Driver::RequestCount(uint32_t code) const {
    std::lock_guard<std::mutex> lock(statsLock_);
    // Any unknown code reads the shared last slot.
    return counts_[CountIndex(code)];
}

}  // namespace vq9sim
