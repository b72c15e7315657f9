// The I/O control protocol between the library and the board's kernel-mode
// driver: the request codes and the byte layout of every request record.
// Shared by the library and the simulated driver so that both sides read the
// same layout. All records are little-endian; the compile-time checks below
// pin every size and offset.
#ifndef VQ9_PROTOCOL_DRIVER_PROTOCOL_H
#define VQ9_PROTOCOL_DRIVER_PROTOCOL_H

#include <cstddef>
#include <cstdint>

#include "guid.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "driver records are little-endian and are sent in host order");

namespace drvreq {

// The device interface class under which the driver registers its boards.
constexpr vq9protocol::Guid kInterfaceClass = {
    0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Device type 0x22, buffered method, any access: code = 0x22 << 16 | function << 2.
constexpr uint32_t Code(uint32_t function) {
    return (0x22u << 16) | (function << 2);
}

constexpr uint32_t READ_MEM = Code(0x802);
constexpr uint32_t WRITE_MEM = Code(0x803);
constexpr uint32_t WAIT_NOTIFY = Code(0x804);
constexpr uint32_t CANCEL_NOTIFY = Code(0x805);
constexpr uint32_t ALLOC_DMAB = Code(0x806);
constexpr uint32_t CLOSE_DMAB = Code(0x807);
constexpr uint32_t READ_DMA_MEM = Code(0x808);
constexpr uint32_t WRITE_DMA_MEM = Code(0x809);
constexpr uint32_t ALLOC_FIFO_BUFFERS = Code(0x80A);
constexpr uint32_t CLOSE_FIFO_BUFFERS = Code(0x80B);
constexpr uint32_t IRQ_WRITE = Code(0x80D);
constexpr uint32_t IRQ_READ = Code(0x80E);
constexpr uint32_t GET_ADDRESS = Code(0x80F);
constexpr uint32_t FETCH_FIFO_BUFFERS = Code(0x810);

static_assert(READ_MEM == 0x222008 && WAIT_NOTIFY == 0x222010 && IRQ_WRITE == 0x222034 &&
              FETCH_FIFO_BUFFERS == 0x222040);

struct RequestName {
    uint32_t code;
    const char* name;
};
constexpr RequestName kRequests[] = {
    {READ_MEM, "READ_MEM"},
    {WRITE_MEM, "WRITE_MEM"},
    {WAIT_NOTIFY, "WAIT_NOTIFY"},
    {CANCEL_NOTIFY, "CANCEL_NOTIFY"},
    {ALLOC_DMAB, "ALLOC_DMAB"},
    {CLOSE_DMAB, "CLOSE_DMAB"},
    {READ_DMA_MEM, "READ_DMA_MEM"},
    {WRITE_DMA_MEM, "WRITE_DMA_MEM"},
    {ALLOC_FIFO_BUFFERS, "ALLOC_FIFO_BUFFERS"},
    {CLOSE_FIFO_BUFFERS, "CLOSE_FIFO_BUFFERS"},
    {IRQ_WRITE, "IRQ_WRITE"},
    {IRQ_READ, "IRQ_READ"},
    {GET_ADDRESS, "GET_ADDRESS"},
    {FETCH_FIFO_BUFFERS, "FETCH_FIFO_BUFFERS"},
};
constexpr size_t kRequestCount = sizeof kRequests / sizeof kRequests[0];
static_assert(kRequestCount == 14);

// ---- Register access, DMA buffers, board address ----

struct ReadMemIn {
    uint32_t address;
};
struct ReadMemOut {
    uint32_t value;
};
struct WriteMemIn {
    uint32_t address;
    uint32_t data;
};
struct AllocDmabIn {
    uint32_t size;
};
struct AllocDmabOut {
    uint32_t id;
    uint32_t srcAddr;
    uint32_t physAddr;
    uint32_t reserved12;  // not read by the library
    uint32_t size;        // bytes granted
    uint32_t reserved20;  // not read by the library
};
struct CloseDmabIn {
    uint32_t id;
};

// READ_DMA_MEM copies DMA buffer -> host (source = DMA offset, destination =
// host offset); WRITE_DMA_MEM copies host -> DMA buffer (source = host offset,
// destination = DMA offset). The host address names memory of the calling
// process. It is 32 bits wide in the 32-bit record; a 64-bit process cannot
// name its memory in 32 bits, so there the record keeps the field order with
// a 64-bit address, aligned, which makes it 32 bytes.
#if UINTPTR_MAX > 0xFFFFFFFFu
struct DmaMemIn {
    uint32_t id;
    uint32_t reserved4;  // alignment of the 64-bit address
    uint64_t hostAddr;
    uint32_t srcOffset;
    uint32_t dstOffset;
    uint32_t count;
    uint32_t reserved28;
};
static_assert(sizeof(DmaMemIn) == 32 && offsetof(DmaMemIn, hostAddr) == 8 &&
              offsetof(DmaMemIn, srcOffset) == 16 && offsetof(DmaMemIn, dstOffset) == 20 &&
              offsetof(DmaMemIn, count) == 24);
#else
struct DmaMemIn {
    uint32_t id;
    uint32_t hostAddr;
    uint32_t srcOffset;
    uint32_t dstOffset;
    uint32_t count;
};
static_assert(sizeof(DmaMemIn) == 20 && offsetof(DmaMemIn, hostAddr) == 4 &&
              offsetof(DmaMemIn, srcOffset) == 8 && offsetof(DmaMemIn, dstOffset) == 12 &&
              offsetof(DmaMemIn, count) == 16);
#endif

// The records of a copy between host memory and DMA buffer `id`: a read
// copies `count` bytes from the buffer at dmaOffset to the host at
// hostOffset, a write the other way.
inline DmaMemIn DmaReadRecord(uint32_t id, const void* host, uint32_t count, uint32_t hostOffset,
                              uint32_t dmaOffset) {
    DmaMemIn in{};
    in.id = id;
    in.hostAddr = reinterpret_cast<uintptr_t>(host);
    in.srcOffset = dmaOffset;
    in.dstOffset = hostOffset;
    in.count = count;
    return in;
}

inline DmaMemIn DmaWriteRecord(uint32_t id, const void* host, uint32_t count, uint32_t hostOffset,
                               uint32_t dmaOffset) {
    DmaMemIn in = DmaReadRecord(id, host, count, hostOffset, dmaOffset);
    in.srcOffset = hostOffset;
    in.dstOffset = dmaOffset;
    return in;
}

struct GetAddressOut {
    uint32_t address;
};

static_assert(sizeof(ReadMemIn) == 4 && sizeof(ReadMemOut) == 4);
static_assert(sizeof(WriteMemIn) == 8 && offsetof(WriteMemIn, data) == 4);
static_assert(sizeof(AllocDmabIn) == 4 && sizeof(CloseDmabIn) == 4);
static_assert(sizeof(AllocDmabOut) == 24 && offsetof(AllocDmabOut, srcAddr) == 4 &&
              offsetof(AllocDmabOut, physAddr) == 8 && offsetof(AllocDmabOut, size) == 16);
static_assert(sizeof(GetAddressOut) == 4);

// ---- Interrupt sources and notification ----

// Source numbers: 6 is the bridge's board interrupt; 32 + i is board source
// index i (0-39 digital channels, 40-51 counter flags).
constexpr uint32_t kBridgeIrqId = 6;
constexpr uint32_t kBoardIrqBase = 32;
constexpr uint32_t kBoardIrqSources = 52;

// A source's configuration: the IrqRecord without its source number.
struct IrqConfig {
    uint32_t numRecv;    // driver's counter, passed through
    uint32_t numActRcv;  // driver's counter, passed through
    uint8_t enabled;     // 1 when any of the three enable bytes is non-zero
    uint8_t notify;      // source takes part in notification
    uint8_t enable2;     // third enable byte, never written by the library
    uint8_t fifoEnabled;
    uint8_t byte16;  // written 0 for the bridge source
    uint8_t reserved17[19];
    uint8_t fifoLastCopy;  // set with fifoLast when a FIFO set opens
    uint8_t fifoFirst;
    uint8_t fifoLast;
    uint8_t reserved39[9];
};
struct IrqRecord {
    uint32_t irqId;
    IrqConfig config;
};
static_assert(sizeof(IrqConfig) == 44 && sizeof(IrqRecord) == 48);
static_assert(offsetof(IrqRecord, config) == 4);
static_assert(offsetof(IrqConfig, enabled) == 8 && offsetof(IrqConfig, notify) == 9 &&
              offsetof(IrqConfig, enable2) == 10 && offsetof(IrqConfig, fifoEnabled) == 11 &&
              offsetof(IrqConfig, byte16) == 12 && offsetof(IrqConfig, fifoLastCopy) == 32 &&
              offsetof(IrqConfig, fifoFirst) == 33 && offsetof(IrqConfig, fifoLast) == 34);

// Output of WAIT_NOTIFY.
struct NotifyRecord {
    uint8_t driverData[8];  // not interpreted by the library
    uint16_t status[4];     // DIO groups 0, 1, 2, then the counter word
};
static_assert(sizeof(NotifyRecord) == 16 && offsetof(NotifyRecord, status) == 8);

struct CancelNotifyIn {
    uint32_t zero;
};
static_assert(sizeof(CancelNotifyIn) == 4);

// ---- Interrupt FIFO buffers ----

// ALLOC_FIFO_BUFFERS: one 36-byte buffer for input and output.
struct AllocFifoBuffersRecord {
    int32_t fifoBufId;  // in: -1; out: first FIFO buffer id
    uint32_t numFifoBufs;
    uint32_t dmaSrcAddr;  // the source DMA buffer's srcAddr
    uint32_t size;        // the source DMA buffer's granted size
    uint8_t zero[20];
};
static_assert(sizeof(AllocFifoBuffersRecord) == 36 && offsetof(AllocFifoBuffersRecord, size) == 12);

// CLOSE_FIFO_BUFFERS: one 36-byte buffer for input and output.
struct CloseFifoBuffersRecord {
    int32_t fifoBufId;
    uint32_t numFifoBufs;
    uint8_t zero[28];
};
static_assert(sizeof(CloseFifoBuffersRecord) == 36);

// FETCH_FIFO_BUFFERS: header, n slot descriptors, then n entries of
// entrySize bytes; the driver returns the header and descriptor bytes plus
// one entrySize per filled entry.
struct FetchFifoHeader {
    uint32_t irqId;
    uint32_t numSlots;
};
struct FifoSlotDescriptor {
    uint8_t reserved0[12];
    uint32_t entrySize;
    uint8_t reserved16[20];
};
static_assert(sizeof(FetchFifoHeader) == 8);
static_assert(sizeof(FifoSlotDescriptor) == 36 && offsetof(FifoSlotDescriptor, entrySize) == 12);

constexpr uint32_t FetchHeaderBytes(uint32_t slots) {
    return sizeof(FetchFifoHeader) + slots * sizeof(FifoSlotDescriptor);
}

// The bytes of the whole entries a fetch of `slots` slots hands out, from the
// byte count the driver returned for its record: an entry the count covers
// only in part is not one, and no more than `slots` entries are.
constexpr uint32_t FetchedEntryBytes(uint32_t returned, uint32_t slots, uint32_t entrySize) {
    const uint32_t header = FetchHeaderBytes(slots);
    if (entrySize == 0 || returned < header) return 0;
    const uint32_t entries = (returned - header) / entrySize;
    return (entries < slots ? entries : slots) * entrySize;
}

// A fetch that moved entries out while more remain in the FIFO fails with
// this status; its answer carries the moved entries all the same.
constexpr uint32_t kStatusMoreEntries = 0x105;

}  // namespace drvreq

#endif
