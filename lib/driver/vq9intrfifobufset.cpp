#include "vq9intrfifobufset.h"

#include <algorithm>
#include <boost/format.hpp>
#include <cstring>
#include <vector>

#include "clsq9drv.h"
#include "driver_log.h"
#include "driver_protocol.h"
#include "irq_sources.h"

namespace {

// Source buffer and entry: a count word, a zero word, then the words.
constexpr uint32_t kEntryHeaderBytes = 8;

template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

VQ9IntrFifoBufSet::VQ9IntrFifoBufSet(ClsQ9drv* board, uint32_t irqIndex, const uint32_t* words,
                                     uint32_t count, int32_t numFifoBufs)
    : board_(board),
      irqIndex_(irqIndex),
      fifoBufId_(-1),
      dmaBuf_{},
      numFifoBufs_(numFifoBufs),
      entrySize_(4 * count + kEntryHeaderBytes) {
    board_->AllocDMAB(entrySize_, dmaBuf_);
    if (dmaBuf_.size != entrySize_) {
        const uint32_t error = vq9platform::LastError();
        board_->LogRequestError(
            (boost::format("VQ9IntrFifoBufSet(): DMA alloc size err: req=%d, actual=%d") %
             entrySize_ % dmaBuf_.size)
                .str(),
            error);
        return;
    }
    std::vector<uint8_t> source(entrySize_);
    const uint32_t stored = std::min(count, (entrySize_ - kEntryHeaderBytes) / 4);
    Put(source, 0, count);
    if (stored) std::memcpy(source.data() + kEntryHeaderBytes, words, stored * 4);
    board_->WriteDmaMem(dmaBuf_, source.data(), entrySize_, 0, 0);
    fifoBufId_ = board_->AllocFifoBuffers(numFifoBufs_, dmaBuf_.srcAddr, dmaBuf_.size);
    if (fifoBufId_ < 0) return;

    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(board_->IrqCfgMutex());
    const uint8_t first = static_cast<uint8_t>(fifoBufId_);
    const uint8_t last = static_cast<uint8_t>(first + numFifoBufs_ - 1);
    board_->ModifyIrqConfig(irqIndex_, [first, last](drvreq::IrqConfig& c) {
        c.fifoEnabled = 1;
        c.fifoFirst = first;
        c.fifoLast = last;
        c.fifoLastCopy = last;
    });
    BoardInterruptSet(true);
}

VQ9IntrFifoBufSet::~VQ9IntrFifoBufSet() {
    BoardInterruptSet(false);
    board_->ModifyIrqConfig(irqIndex_, [](drvreq::IrqConfig& c) { c.fifoEnabled = 0; });
    if (fifoBufId_ >= 0) {
        uint32_t remaining = 0;
        board_->CloseFifoBuffers(fifoBufId_, numFifoBufs_, &remaining);
        fifoBufId_ = -1;
    }
    if (dmaBuf_.size > 0) {
        board_->CloseDMAB(dmaBuf_);
        dmaBuf_.size = 0;
    }
}

void VQ9IntrFifoBufSet::BoardInterruptSet(bool on) {
    if (irqIndex_ < irqsrc::kDioSources) {
        board_->DIOChanIntEnableSet(static_cast<uint16_t>(irqIndex_), on ? 1 : 0);
        return;
    }
    const irqsrc::CounterFlag flag = irqsrc::CounterOfSource(irqIndex_);
    // Another thread's change of the channel's code must not fall between.
    board_->LockRegs();
    const uint16_t code = board_->CounterIntSourceGet(flag.chan);
    board_->CounterIntSourceSet(flag.chan, on ? (code | flag.codeBit) : (code & ~flag.codeBit));
    board_->UnlockRegs();
}

// A request carries a slot descriptor and room for an entry per slot, over
// five times the destination's size for small entries: a destination of a
// few megabytes already holds more slots than one request can carry. The
// fetch then asks for as many as fit, and the caller fetches the rest later.
// The request is described by its numbers rather than built: its descriptors
// and entry area hold nothing else, and the transport sends the full record
// only where the driver needs it, so an empty fetch costs one small request
// whatever the destination's size. The entries land in the destination.
uint32_t VQ9IntrFifoBufSet::FetchIrqFifoBuffers(void* dest, uint32_t size) {
    const uint32_t slotsThatFit = (vq9platform::kMaxRequestBytes - drvreq::FetchHeaderBytes(0)) /
                                  (sizeof(drvreq::FifoSlotDescriptor) + entrySize_);
    const uint32_t slots = std::min(size / entrySize_, slotsThatFit);
    const uint32_t irqId = irqIndex_ + drvreq::kBoardIrqBase;

    uint32_t returned = 0;
    if (!board_->FetchFifoEntries(irqId, slots, entrySize_, dest, &returned)) {
        const uint32_t error = vq9platform::LastError();
        if (error != drvreq::kStatusMoreEntries) {
            board_->LogRequestError(
                (boost::format("ClsQ9drv::FetchIrqFifoBuffers: ERROR, irqId=%d") % irqId).str(),
                error);
            return 0;
        }
        // The driver has moved these entries out already: they are handed on
        // like those of a complete fetch, and the caller fetches the rest.
        board_->LogRequestError((boost::format("ClsQ9drv::FetchIrqFifoBuffers: irqId=%d - "
                                               "STATUS_MORE_ENTRIES") %
                                 irqId)
                                    .str(),
                                error);
    }
    return drvreq::FetchedEntryBytes(returned, slots, entrySize_);
}
