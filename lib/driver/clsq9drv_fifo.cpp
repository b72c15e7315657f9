// The board's interrupt FIFO buffer sets, one per source index at most, and
// the two driver requests that obtain and free a run of FIFO buffers.
#include <errno.h>
#include <stdint.h>

#include <boost/format.hpp>
#include <new>

#include "clsq9drv.h"
#include "driver_log.h"
#include "vq9intrfifobufset.h"

namespace {

// The longest word list whose entry (8 + 4 * count bytes) still fits, with
// its slot descriptor, into one fetch request: a set with longer entries
// could capture but never hand an entry out.
constexpr uint32_t kMaxFifoWords =
    (vq9platform::kMaxRequestBytes - drvreq::FetchHeaderBytes(1) - 8) / 4;

}  // namespace

int32_t ClsQ9drv::OpenIrqFifoBuffers(uint32_t index, const uint32_t* words, uint32_t count,
                                     int32_t numFifoBufs) {
    if (index >= drvreq::kBoardIrqSources) return -1;
    RaiseLater raises(*this);  // the error callback may call this index again
    ACE_Guard<ACE_Thread_Mutex> guard(fifoMutexes_[index]);
    if (fifoBufSets_[index]) return fifoBufSets_[index]->NumFifoBufs();
    // Such a set can no more be held than one whose memory is not there.
    if (count > kMaxFifoWords) {
        errno = ENOMEM;
        return -1;
    }
    VQ9IntrFifoBufSet* set =
        new (std::nothrow) VQ9IntrFifoBufSet(this, index, words, count, numFifoBufs);
    if (!set) {
        errno = ENOMEM;
        return -1;
    }
    fifoBufSets_[index] = set;
    return set->NumFifoBufs();
}

uint32_t ClsQ9drv::FetchIrqFifoBuffers(uint32_t index, void* dest, uint32_t size) {
    if (index >= drvreq::kBoardIrqSources) return 0;
    if (size > 0 && !NotNull(dest)) return 0;
    RaiseLater raises(*this);
    ACE_Guard<ACE_Thread_Mutex> guard(fifoMutexes_[index]);
    return fifoBufSets_[index] ? fifoBufSets_[index]->FetchIrqFifoBuffers(dest, size) : 0;
}

void ClsQ9drv::CloseIrqFifoBuffers(uint32_t index) {
    if (index >= drvreq::kBoardIrqSources) return;
    RaiseLater raises(*this);
    ACE_Guard<ACE_Thread_Mutex> guard(fifoMutexes_[index]);
    delete fifoBufSets_[index];
    fifoBufSets_[index] = nullptr;
}

void ClsQ9drv::DeleteFifoBufSets() {
    for (uint32_t i = 0; i < drvreq::kBoardIrqSources; ++i) CloseIrqFifoBuffers(i);
}

int32_t ClsQ9drv::AllocFifoBuffers(int32_t numFifoBufs, uint32_t dmaSrcAddr, uint32_t size) {
    drvreq::AllocFifoBuffersRecord record{};
    record.fifoBufId = -1;
    record.numFifoBufs = static_cast<uint32_t>(numFifoBufs);
    record.dmaSrcAddr = dmaSrcAddr;
    record.size = size;
    if (!DeviceRequest(drvreq::ALLOC_FIFO_BUFFERS, &record, sizeof record, &record,
                       sizeof record)) {
        const uint32_t error = vq9platform::LastError();
        LogRequestError(
            (boost::format("ClsQ9drv::AllocFifoBuffers: dmaSrcAddr=0x%08X") % dmaSrcAddr).str(),
            error);
        return -1;
    }
    return record.fifoBufId;
}

int32_t ClsQ9drv::CloseFifoBuffers(int32_t fifoBufId, int32_t numFifoBufs, uint32_t* value) {
    drvreq::CloseFifoBuffersRecord record{};
    record.fifoBufId = fifoBufId;
    record.numFifoBufs = static_cast<uint32_t>(numFifoBufs);
    if (!DeviceRequest(drvreq::CLOSE_FIFO_BUFFERS, &record, sizeof record, &record,
                       sizeof record)) {
        const uint32_t error = vq9platform::LastError();
        LogRequestError(
            (boost::format("ClsQ9drv::CloseFifoBuffers: fifoBufId=%d") % fifoBufId).str(), error);
        return -1;
    }
    *value = record.numFifoBufs;
    return record.fifoBufId;
}
