#include "interrupt_service.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "bridge_regs.h"
#include "controller_regs.h"
#include "irq_sources.h"
#include "socket_frame.h"

namespace vq9sim {

namespace {

constexpr uint32_t kEntryHeaderBytes = 8;
constexpr uint16_t kGroupChannels = 16;
constexpr uint16_t kCounterPairs = std::size(ctrl::CRB);

// Calls fn with the index of each board source set in the status words:
// bit b of word g is source 16g + b, bit b of word 3 source 36 + b.
template <typename Fn>
void ForEachFired(const std::array<uint16_t, 4>& words, Fn&& fn) {
    for (uint16_t g = 0; g < std::size(ctrl::DIO_BASE); ++g) {
        for (uint16_t b = 0; b < kGroupChannels; ++b) {
            const uint32_t index = g * kGroupChannels + b;
            if (((words[g] >> b) & 1) && index < irqsrc::kDioSources) fn(index);
        }
    }
    const uint16_t counterFlags = words[3] & ctrl::STATUS_COUNTER_FLAGS;
    for (uint32_t b = 0; b < kGroupChannels; ++b) {
        if ((counterFlags >> b) & 1) fn(irqsrc::kCounterFlagBase + b);
    }
}

template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <typename T>
T Get(const uint8_t* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

}  // namespace

InterruptService::InterruptService(DriverInterface& hardware) : hardware_(hardware) {
    hardware_.SetInterruptHandler([this] { OnInterrupt(); });
}

InterruptService::~InterruptService() {
    hardware_.SetInterruptHandler(nullptr);
}

const drvreq::IrqConfig* InterruptService::RecordOf(uint32_t irqId) const {
    if (irqId == drvreq::kBridgeIrqId) return &bridge_;
    if (irqId >= drvreq::kBoardIrqBase && irqId < drvreq::kBoardIrqBase + sources_.size()) {
        return &sources_[irqId - drvreq::kBoardIrqBase];
    }
    return nullptr;
}

drvreq::IrqConfig* InterruptService::RecordOf(uint32_t irqId) {
    return const_cast<drvreq::IrqConfig*>(std::as_const(*this).RecordOf(irqId));
}

Answer InterruptService::IrqRead(const uint8_t* in, uint32_t inLength, uint32_t outCapacity) {
    drvreq::IrqRecord rec;
    if (!Take(in, inLength, &rec)) return Failure(EINVAL);
    std::lock_guard<std::mutex> lock(lock_);
    const drvreq::IrqConfig* config = RecordOf(rec.irqId);
    if (!config) return Failure(EINVAL);
    rec.config = *config;
    return Output(rec, outCapacity);
}

Answer InterruptService::IrqWrite(const uint8_t* in, uint32_t inLength) {
    drvreq::IrqRecord rec;
    if (!Take(in, inLength, &rec)) return Failure(EINVAL);
    // The board's lock first: a run that starts capturing counts the
    // source's events from here, with no interrupt in between.
    std::unique_lock<std::recursive_mutex> boardLock = hardware_.MaskInterrupt();
    std::unique_lock<std::mutex> lock(lock_);
    drvreq::IrqConfig* config = RecordOf(rec.irqId);
    if (!config) return Failure(EINVAL);
    const uint32_t received = config->numRecv;
    const uint32_t acted = config->numActRcv;
    *config = rec.config;
    config->numRecv = received;
    config->numActRcv = acted;
    if (config->fifoEnabled) {
        FifoBuffers::Run* run = fifo_.StartingAt(config->fifoFirst);
        if (run && run->Last() == config->fifoLast && run->irqId != rec.irqId) {
            run->irqId = rec.irqId;
            if (rec.irqId >= drvreq::kBoardIrqBase) {
                run->events = SourceEvents(rec.irqId - drvreq::kBoardIrqBase);
            }
        }
    }
    lock.unlock();
    boardLock.unlock();
    // A source that fired while nothing wanted it (before its notification
    // or capture was switched on) still holds the line up.
    ServeHeldLine();
    return Answer{};
}

Answer InterruptService::WaitNotify(Session& session, uint32_t outCapacity) {
    if (outCapacity < sizeof(drvreq::NotifyRecord)) return Failure(EINVAL);
    std::unique_lock<std::mutex> lock(lock_);
    const uint64_t cancelsBefore = cancels_;
    ++waiting_;
    Answer answer;
    for (;;) {
        if (kept_) {
            answer = Output(*kept_, outCapacity);
            kept_.reset();
            lost_ = 0;
            break;
        }
        if (cancels_ != cancelsBefore) break;  // released: success, no record
        if (session.hungUp && session.hungUp()) {
            answer = Failure(EPIPE);
            break;
        }
        notified_.wait_for(lock, kHangUpPoll);
    }
    --waiting_;
    return answer;
}

Answer InterruptService::CancelNotify(const uint8_t* in, uint32_t inLength) {
    drvreq::CancelNotifyIn rec;
    if (!Take(in, inLength, &rec)) return Failure(EINVAL);
    {
        std::lock_guard<std::mutex> lock(lock_);
        ++cancels_;
    }
    notified_.notify_all();
    return Answer{};
}

void InterruptService::BridgeInterruptCleared() {
    std::lock_guard<std::mutex> lock(lock_);
    kept_.reset();
    lost_ = 0;
}

void InterruptService::BridgeInterruptEnabled() {
    ServeHeldLine();
}

void InterruptService::ServeHeldLine() {
    hardware_.ServeHeldLine();
}

void InterruptService::Reset() {
    std::lock_guard<std::mutex> lock(lock_);
    bridge_ = drvreq::IrqConfig{};
    sources_.fill(drvreq::IrqConfig{});
    kept_.reset();
    notifications_ = 0;
    lost_ = 0;
    fifo_.Clear();
}

// ---- Interrupt service ----

// Acknowledged first: a source that fires while the service runs raises the
// line with a new edge, and the board calls the service again, instead of
// latching into the ISR bit that a later acknowledge would clear. A source
// that fires while another one holds the line up (a notified source waits
// for the application to reset its flag) gives no edge: the passes after the
// first take such FIFO sources in this interrupt, and the service that runs
// when the application enables the interrupt again takes every source.
void InterruptService::OnInterrupt() {
    const Trace::DriverAccess driverAccess = hardware_.DriverAccesses();
    hardware_.WriteReg(bridge::ISR, bridge::IRQ_BOARD);
    for (unsigned pass = 0; pass < kMaxPasses; ++pass) {
        const std::array<uint16_t, 4> words = hardware_.InterruptStatusWords();
        const uint32_t micros = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(hardware_.Now()).count());
        bool notified = false;
        bool captured = false;
        std::function<void(const std::array<uint16_t, 4>&)> hook;
        {
            std::lock_guard<std::mutex> lock(lock_);
            const bool allSources = pass == 0;
            bool wanted = false;
            const auto serve = [&](uint32_t index) {
                if (!allSources && !CapturedInto(index)) return;
                const Served served = Serve(index, micros);
                // Only the interrupt's first pass notifies; later passes
                // only capture.
                wanted |= allSources && served.notify;
                captured |= served.captured;
            };
            ForEachFired(words, serve);
            if (pass == 0) {
                ++bridge_.numRecv;
                hook = captureHook_;
            }
            if (bridge_.notify && wanted) {
                ++bridge_.numActRcv;
                Notify(words);
                notified = true;
            }
        }
        if (hook) hook(words);
        if (notified) {
            notified_.notify_all();
            hardware_.WriteReg(bridge::IER,
                               hardware_.RegisterCopy(bridge::IER) & ~bridge::IRQ_BOARD);
        }
        if (!captured) break;
    }
}

bool InterruptService::CapturedInto(uint32_t index) {
    return sources_[index].fifoEnabled &&
           fifo_.CapturedFrom(index + drvreq::kBoardIrqBase) != nullptr;
}

// One fired source: whether it asks for a notification, and whether it got
// a FIFO entry (which cleared its flag).
InterruptService::Served InterruptService::Serve(uint32_t index, uint32_t micros) {
    drvreq::IrqConfig& rec = sources_[index];
    ++rec.numRecv;
    FifoBuffers::Run* run =
        rec.fifoEnabled ? fifo_.CapturedFrom(index + drvreq::kBoardIrqBase) : nullptr;
    if (run) Capture(index, *run, micros);
    if (run || rec.notify) ++rec.numActRcv;
    return {rec.notify != 0, run != nullptr};
}

// A counter flag that was raised again while it was set (the line was held
// up by another source, or the board interrupt was off) stands for several
// events: those the entry does not capture take their numbers before it, so
// that the application sees the gap.
void InterruptService::Capture(uint32_t index, FifoBuffers::Run& run, uint32_t micros) {
    const uint32_t events = SourceEvents(index);
    const uint32_t uncaptured = events - run.events;
    if (uncaptured > 1) run.sequence += uncaptured - 1;
    run.events = events;
    std::vector<uint8_t> entry(run.entrySize);
    Put(entry, 0, ++run.sequence);
    Put(entry, 4, micros);
    for (size_t i = 0; i < run.words.size(); ++i) {
        const uint32_t value = hardware_.DebiRead(static_cast<uint16_t>(run.words[i]));
        Put(entry, kEntryHeaderBytes + 4 * i, value);
    }
    run.Push(std::move(entry));
    ClearCaptureFlag(index);
}

// A counter flag's events; a digital channel's capture takes no further edge
// while its flag is set, so each of its flags is one event and none is counted.
uint32_t InterruptService::SourceEvents(uint32_t index) {
    if (index < irqsrc::kDioSources) return 0;
    const uint32_t bit = index - irqsrc::kCounterFlagBase;
    return hardware_.CounterFlagEvents(static_cast<int>(bit));
}

// As the library does it: a digital channel's flag drops when its capture
// is disabled (and it is enabled again at once); a counter channel's flags
// drop with a write of its pair's CRB. Register 0x88 gets back the value the
// library last wrote, whose bit 12 its own capture commands rely on.
void InterruptService::ClearCaptureFlag(uint32_t index) {
    if (index < irqsrc::kDioSources) {
        const uint16_t command = ctrl::DIO_BASE[index / kGroupChannels] + ctrl::DIO_CAP_COMMAND;
        const uint16_t mask = static_cast<uint16_t>(1u << (index % kGroupChannels));
        const uint16_t control = hardware_.DebiShadow(ctrl::CONTROL);
        hardware_.DebiWrite(ctrl::CONTROL, 0);
        hardware_.DebiWrite(command, mask);
        hardware_.DebiWrite(ctrl::CONTROL, ctrl::CONTROL_CAP_ENABLE);
        hardware_.DebiWrite(command, mask);
        hardware_.DebiWrite(ctrl::CONTROL, control);
        return;
    }
    const uint16_t chan = irqsrc::CounterOfSource(index).chan;
    const uint16_t crb = ctrl::CRB[chan % kCounterPairs];
    const uint16_t clear = chan < kCounterPairs ? ctrl::CRB_CLEAR_A : ctrl::CRB_CLEAR_B;
    hardware_.DebiWrite(crb, (hardware_.DebiRead(crb) & ctrl::CRB_KEEP) | clear);
}

void InterruptService::Notify(const std::array<uint16_t, 4>& words) {
    if (kept_) ++lost_;
    drvreq::NotifyRecord rec{};
    const uint32_t number = ++notifications_;
    std::memcpy(rec.driverData, &number, sizeof number);
    std::memcpy(rec.driverData + sizeof number, &lost_, sizeof lost_);
    std::copy(words.begin(), words.end(), rec.status);
    kept_ = rec;
}

// ---- FIFO buffers ----

Answer InterruptService::AllocFifoBuffers(const drvreq::AllocFifoBuffersRecord& record,
                                          const std::vector<uint8_t>& source,
                                          uint32_t outCapacity) {
    if (source.size() < kEntryHeaderBytes || source.size() != record.size) return Failure(EINVAL);
    const uint32_t words = Get<uint32_t>(source.data(), 0);
    if (Get<uint32_t>(source.data(), 4) != 0 ||
        static_cast<uint64_t>(words) * 4 + kEntryHeaderBytes != source.size()) {
        return Failure(EINVAL);
    }
    if (record.numFifoBufs == 0 || record.numFifoBufs > FifoBuffers::kBuffers) {
        return Failure(EINVAL);
    }
    std::lock_guard<std::mutex> lock(lock_);
    FifoBuffers::Run* run = fifo_.Allocate(record.numFifoBufs);
    if (!run) return Failure(ENOSPC);
    run->entrySize = record.size;
    for (uint32_t i = 0; i < words; ++i) {
        run->words.push_back(Get<uint32_t>(source.data(), kEntryHeaderBytes + 4 * i));
    }
    drvreq::AllocFifoBuffersRecord out = record;
    out.fifoBufId = run->first;
    return Output(out, outCapacity);
}

Answer InterruptService::CloseFifoBuffers(const uint8_t* in, uint32_t inLength,
                                          uint32_t outCapacity) {
    drvreq::CloseFifoBuffersRecord rec;
    if (!Take(in, inLength, &rec)) return Failure(EINVAL);
    if (rec.fifoBufId < 0 || rec.fifoBufId >= static_cast<int32_t>(FifoBuffers::kBuffers)) {
        return Failure(EINVAL);
    }
    uint32_t discarded = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!fifo_.Free(static_cast<uint8_t>(rec.fifoBufId), rec.numFifoBufs, &discarded)) {
            return Failure(EINVAL);
        }
    }
    rec.numFifoBufs = discarded;
    return Output(rec, outCapacity);
}

// Filled entries move out oldest first into the request's slots; the answer
// is the header and descriptors (a filled slot's descriptor: +0 the entry's
// sequence number, +4 1) and the entries, packed. More left: kStatusMoreEntries.
FifoBuffers::Run* InterruptService::FetchableRun(uint32_t irqId) {
    return RecordOf(irqId) && irqId != drvreq::kBridgeIrqId ? fifo_.CapturedFrom(irqId) : nullptr;
}

template <typename Take>
void InterruptService::MoveEntries(FifoBuffers::Run& run, uint32_t slots, Answer& answer,
                                   Take take) {
    const size_t moved = std::min<size_t>(slots, run.entries.size());
    for (size_t i = 0; i < moved; ++i) {
        take(i, run.entries.front());
        run.entries.pop_front();
    }
    if (!run.entries.empty()) {
        answer.success = false;
        answer.error = drvreq::kStatusMoreEntries;
    }
}

Answer InterruptService::FetchFifoBuffers(const uint8_t* in, uint32_t inLength,
                                          uint32_t outCapacity) {
    drvreq::FetchFifoHeader header;
    if (!Take(in, inLength, &header)) return Failure(EINVAL);
    const uint64_t descriptors =
        drvreq::FetchHeaderBytes(0) +
        static_cast<uint64_t>(header.numSlots) * sizeof(drvreq::FifoSlotDescriptor);
    std::lock_guard<std::mutex> lock(lock_);
    FifoBuffers::Run* run = FetchableRun(header.irqId);
    if (!run) return Failure(ENOENT);
    const uint64_t total = descriptors + static_cast<uint64_t>(header.numSlots) * run->entrySize;
    if (inLength != total || outCapacity < total) return Failure(EINVAL);

    Answer answer;
    answer.out.assign(in, in + descriptors);
    MoveEntries(*run, header.numSlots, answer, [&answer](size_t i, const std::vector<uint8_t>& e) {
        const size_t slot = drvreq::FetchHeaderBytes(static_cast<uint32_t>(i));
        std::memcpy(answer.out.data() + slot, e.data(), sizeof(uint32_t));
        Put(answer.out, slot + 4, uint32_t{1});
        answer.out.insert(answer.out.end(), e.begin(), e.end());
    });
    return answer;
}

Answer InterruptService::FetchFifoEntries(uint32_t irqId, uint32_t numSlots, uint32_t entrySize) {
    std::lock_guard<std::mutex> lock(lock_);
    FifoBuffers::Run* run = FetchableRun(irqId);
    if (!run) return Failure(ENOENT);
    const uint64_t total =
        drvreq::FetchHeaderBytes(0) +
        static_cast<uint64_t>(numSlots) * (sizeof(drvreq::FifoSlotDescriptor) + entrySize);
    if (entrySize != run->entrySize || total > vq9platform::wire::kMaxPayload) {
        return Failure(EINVAL);
    }
    const size_t moved = std::min<size_t>(numSlots, run->entries.size());
    Answer answer;
    answer.out.resize(sizeof(uint32_t) + moved * entrySize);
    Put(answer.out, 0,
        static_cast<uint32_t>(drvreq::FetchHeaderBytes(numSlots) + moved * entrySize));
    uint8_t* at = answer.out.data() + sizeof(uint32_t);
    MoveEntries(*run, numSlots, answer, [&at, entrySize](size_t, const std::vector<uint8_t>& e) {
        std::memcpy(at, e.data(), entrySize);
        at += entrySize;
    });
    return answer;
}

void InterruptService::SetCaptureHook(std::function<void(const std::array<uint16_t, 4>&)> hook) {
    std::lock_guard<std::mutex> lock(lock_);
    captureHook_ = std::move(hook);
}

// ---- Test side ----

void InterruptService::SetNextFifoBufferId(uint8_t id) {
    std::lock_guard<std::mutex> lock(lock_);
    fifo_.SetNextId(id);
}

size_t InterruptService::WaitingNotifies() const {
    std::lock_guard<std::mutex> lock(lock_);
    return waiting_;
}

drvreq::IrqConfig InterruptService::Record(uint32_t irqId) const {
    std::lock_guard<std::mutex> lock(lock_);
    const drvreq::IrqConfig* config = RecordOf(irqId);
    return config ? *config : drvreq::IrqConfig{};
}

}  // namespace vq9sim
