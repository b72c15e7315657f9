// Framing of driver requests over a board's Unix-domain socket, shared by
// the platform layer (client) and the driver daemon (server).
//
// On a new connection the server first sends an OpenReply: 0 when the open
// is granted, otherwise the errno value that refuses it. Then each request
// is a RequestHeader followed by inLength input bytes, answered by a
// ReplyHeader followed by `returned` output bytes (at most outCapacity),
// which a failure answer may carry too (a FIFO fetch that leaves entries
// behind). One connection carries one request at a time.
//
// READ_DMA_MEM and WRITE_DMA_MEM name memory of the calling process, which a
// daemon cannot reach. The client side therefore does what a kernel driver
// does with user memory: for WRITE_DMA_MEM it sends the record followed by
// the `count` bytes taken from the host address plus the source offset; for
// READ_DMA_MEM it asks for `count` output bytes and copies them to the host
// address plus the destination offset. The record itself is sent as the
// library built it; the caller sees no output bytes for either request.
#ifndef VQ9_PROTOCOL_SOCKET_FRAME_H
#define VQ9_PROTOCOL_SOCKET_FRAME_H

#include <cstdint>

#include "driver_protocol.h"

namespace vq9platform::wire {

struct OpenReply {
    uint32_t error;
};

struct RequestHeader {
    uint32_t code;
    uint32_t inLength;
    uint32_t outCapacity;
};

struct ReplyHeader {
    uint32_t success;  // 1 or 0
    uint32_t error;    // errno value when success is 0
    uint32_t returned;
};

// FETCH_FIFO_BUFFERS described instead of sent: a request with this code
// carries a FetchEntriesRequest; its answer carries the byte count the
// driver returns for the whole record (u32), then only the entries moved.
// The record's descriptors and entry area carry nothing the numbers do not
// say, and an empty fetch into a large destination stays one small frame.
constexpr uint32_t kFetchEntries = 0x80000000u | drvreq::FETCH_FIFO_BUFFERS;
struct FetchEntriesRequest {
    uint32_t irqId;
    uint32_t numSlots;
    uint32_t entrySize;
};

// Neither side accepts a frame larger than this: the most a request
// carries each way (the platform's kMaxRequestBytes).
constexpr uint32_t kMaxPayload = 1u << 24;

}  // namespace vq9platform::wire

#endif
