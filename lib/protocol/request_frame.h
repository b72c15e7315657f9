// What a driver request means to the bytes that carry it, in one place for
// every transport: a transport moves the pieces of a RequestFrame and hands
// back the answer's header; it does not look at the request code.
//
// - WAIT_NOTIFY waits for its notification as long as it takes (untimed).
// - READ_DMA_MEM and WRITE_DMA_MEM name memory of the calling process. A
//   driver that cannot reach that memory (a daemon, or the simulator module
//   behind its plain-C interface) gets what a kernel driver would take from
//   it: a write sends the record followed by the `count` bytes at the host
//   address plus the source offset; a read asks for `count` output bytes,
//   which land at the host address plus the destination offset. The record
//   goes as the library built it; the caller sees no output bytes for either.
// - A FIFO fetch is described by its numbers (wire::kFetchEntries) where the
//   transport takes that form: the answer carries the byte count the driver
//   returns for the whole record, then only the entries moved, which land in
//   the caller's entry area directly.
#ifndef VQ9_PROTOCOL_REQUEST_FRAME_H
#define VQ9_PROTOCOL_REQUEST_FRAME_H

#include <cstdint>
#include <cstring>

#include "driver_protocol.h"
#include "socket_frame.h"

namespace vq9protocol {

struct Piece {
    void* data;
    uint32_t size;
};

struct RequestFrame {
    uint32_t code;  // a driver request code, or wire::kFetchEntries
    Piece in[2];    // the input, in order
    int inCount;
    Piece out[2];  // where the answer's bytes go, filled in order
    int outCount;
    bool untimed;      // waits in the driver as long as it takes
    bool hidesOutput;  // the caller sees no output bytes

    uint64_t InLength() const {
        uint64_t n = 0;
        for (int i = 0; i < inCount; ++i) n += in[i].size;
        return n;
    }
    uint64_t OutCapacity() const {
        uint64_t n = 0;
        for (int i = 0; i < outCount; ++i) n += out[i].size;
        return n;
    }
};

// The frame of request `code` as the caller passes it. With
// `translateCallerMemory`, the DMA copy requests are framed for a driver that
// cannot reach the caller's memory. False for a DMA copy request whose
// record is short or whose count exceeds `maxBytes`.
inline bool FrameRequest(uint32_t code, const void* in, uint32_t inSize, void* out,
                         uint32_t outSize, bool translateCallerMemory, uint32_t maxBytes,
                         RequestFrame* frame) {
    *frame = RequestFrame{code, {{const_cast<void*>(in), inSize}, {nullptr, 0}},
                          1,    {{out, outSize}, {nullptr, 0}},
                          1,    code == drvreq::WAIT_NOTIFY,
                          false};
    const bool dmaRead = code == drvreq::READ_DMA_MEM;
    if (!translateCallerMemory || !(dmaRead || code == drvreq::WRITE_DMA_MEM)) return true;
    drvreq::DmaMemIn rec;
    if (inSize < sizeof rec) return false;
    std::memcpy(&rec, in, sizeof rec);
    if (rec.count > maxBytes) return false;
    uint8_t* host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(rec.hostAddr));
    if (dmaRead) {
        frame->out[0] = {host + rec.dstOffset, rec.count};
        frame->hidesOutput = true;
    } else {
        frame->in[1] = {host + rec.srcOffset, rec.count};
        frame->inCount = 2;
    }
    return true;
}

// The frame of a fetch described by its numbers: the driver's byte count
// goes to *count, the entries to `entries` (room for slots × entrySize).
inline RequestFrame FetchFrame(vq9platform::wire::FetchEntriesRequest* request, uint32_t* count,
                               void* entries) {
    const uint32_t room = request->numSlots * request->entrySize;
    return RequestFrame{vq9platform::wire::kFetchEntries,
                        {{request, sizeof *request}, {nullptr, 0}},
                        1,
                        {{count, sizeof *count}, {entries, room}},
                        2,
                        false,
                        false};
}

// True when the answer to a described fetch, `returned` bytes of which
// *count is the first four, holds exactly the whole entries the count hands
// out: they land in place, so anything else is out of step.
inline bool FetchAnswerWhole(uint32_t returned, uint32_t count, uint32_t slots,
                             uint32_t entrySize) {
    if (returned == 0) return true;
    return returned >= sizeof count &&
           returned - sizeof count == drvreq::FetchedEntryBytes(count, slots, entrySize);
}

}  // namespace vq9protocol

#endif
