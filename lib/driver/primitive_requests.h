// The driver request behind each of the board core's request primitives:
// its code, the record it sends and what its answer gives back. The board
// object sends them through its device with its failure handling; the
// benchmark sends the very same requests bare, to set an export against them.
//
// `send(code, in, inSize, out, outSize)` sends one request and returns
// whether the driver carried it out. A primitive that fails leaves its
// outputs as they were.
#ifndef VQ9_DRIVER_PRIMITIVE_REQUESTS_H
#define VQ9_DRIVER_PRIMITIVE_REQUESTS_H

#include <cstdint>

#include "dmabuf.h"
#include "driver_protocol.h"

namespace primitives {

template <typename In>
constexpr uint32_t SizeOf(const In&) {
    return static_cast<uint32_t>(sizeof(In));
}

template <typename Send>
bool ReadMem(Send&& send, uint32_t address, uint32_t& value) {
    const drvreq::ReadMemIn in{address};
    drvreq::ReadMemOut out{0};
    if (!send(drvreq::READ_MEM, &in, SizeOf(in), &out, SizeOf(out))) return false;
    value = out.value;
    return true;
}

template <typename Send>
bool WriteMem(Send&& send, uint32_t address, uint32_t data) {
    const drvreq::WriteMemIn in{address, data};
    return send(drvreq::WRITE_MEM, &in, SizeOf(in), nullptr, 0u);
}

template <typename Send>
bool ReadDmaMem(Send&& send, const DmaBuf& buf, void* host, uint32_t count, uint32_t hostOffset,
                uint32_t dmaOffset) {
    const drvreq::DmaMemIn in = drvreq::DmaReadRecord(buf.id, host, count, hostOffset, dmaOffset);
    return send(drvreq::READ_DMA_MEM, &in, SizeOf(in), nullptr, 0u);
}

template <typename Send>
bool WriteDmaMem(Send&& send, const DmaBuf& buf, const void* host, uint32_t count,
                 uint32_t hostOffset, uint32_t dmaOffset) {
    const drvreq::DmaMemIn in = drvreq::DmaWriteRecord(buf.id, host, count, hostOffset, dmaOffset);
    return send(drvreq::WRITE_DMA_MEM, &in, SizeOf(in), nullptr, 0u);
}

template <typename Send>
bool AllocDMAB(Send&& send, uint32_t size, DmaBuf& buf) {
    const drvreq::AllocDmabIn in{size};
    drvreq::AllocDmabOut out{};
    if (!send(drvreq::ALLOC_DMAB, &in, SizeOf(in), &out, SizeOf(out))) return false;
    buf.id = out.id;
    buf.srcAddr = out.srcAddr;
    buf.physAddr = out.physAddr;
    buf.size = out.size;
    return true;
}

template <typename Send>
bool CloseDMAB(Send&& send, const DmaBuf& buf) {
    const drvreq::CloseDmabIn in{buf.id};
    return send(drvreq::CLOSE_DMAB, &in, SizeOf(in), nullptr, 0u);
}

}  // namespace primitives

#endif
