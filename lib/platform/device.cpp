// The device operations of the platform seam over the transports: a device
// keeps the transport chosen when it was opened, the lock that keeps one
// request and its answer together, and whether it has been lost.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform.h"
#include "transport.h"

namespace vq9platform {

namespace {

using vq9protocol::RequestFrame;

struct Device {
    const Transport* transport;
    void* connection;
    std::mutex requestLock;
    // The driver went away, a request went unanswered or an answer went
    // astray: the device is out of step for good.
    std::atomic<bool> lost{false};
};

Device* ToDevice(DeviceHandle h) {
    return h == kInvalidDevice ? nullptr : reinterpret_cast<Device*>(h);
}

bool Fail(uint32_t error) {
    SetLastError(error);
    return false;
}

// One frame on a live device under its request lock.
bool Exchange(Device& dev, const RequestFrame& frame, Reply* reply) {
    std::lock_guard<std::mutex> lock(dev.requestLock);
    if (dev.lost) return Fail(kErrDeviceLost);
    if (!dev.transport->exchange(dev.connection, frame, reply)) {
        dev.lost = true;
        return false;
    }
    return true;
}

// FETCH_FIFO_BUFFERS with the whole record, for a driver that reads it: the
// entries are copied out of its answer.
bool FetchWithRecord(DeviceHandle device, uint32_t irqId, uint32_t slots, uint32_t entrySize,
                     void* entries, uint32_t* returned) {
    const uint64_t total = drvreq::FetchHeaderBytes(0) +
                           uint64_t{slots} * (sizeof(drvreq::FifoSlotDescriptor) + entrySize);
    if (total > kMaxRequestBytes) return Fail(kErrInvalidArgument);
    std::vector<uint8_t> record(static_cast<size_t>(total));
    const drvreq::FetchFifoHeader head{irqId, slots};
    std::memcpy(record.data(), &head, sizeof head);
    drvreq::FifoSlotDescriptor slot{};
    slot.entrySize = entrySize;
    for (uint32_t i = 0; i < slots; ++i) {
        std::memcpy(record.data() + drvreq::FetchHeaderBytes(i), &slot, sizeof slot);
    }
    uint32_t got = 0;
    const bool ok =
        SendRequest(device, drvreq::FETCH_FIFO_BUFFERS, record.data(), static_cast<uint32_t>(total),
                    record.data(), static_cast<uint32_t>(total), &got);
    const uint32_t error = LastError();
    // Whole entries only: the bytes of an entry the count covers in part
    // stay where they are.
    const uint32_t bytes =
        drvreq::FetchedEntryBytes(std::min(got, static_cast<uint32_t>(total)), slots, entrySize);
    if (bytes) std::memcpy(entries, record.data() + drvreq::FetchHeaderBytes(slots), bytes);
    if (returned) *returned = got;
    SetLastError(error);
    return ok;
}

}  // namespace

bool EnumerateInterfaces(const Guid& guid, std::vector<DeviceInterface>* out) {
    const Transport& transport = SimulationRequested() ? kInProcessTransport : kSystemTransport;
    return transport.enumerate(guid, out);
}

DeviceHandle OpenDevice(const std::string& path) {
    const Transport& transport = IsSimulatedPath(path) ? kInProcessTransport : kSystemTransport;
    void* connection = transport.open(path);
    if (!connection) return kInvalidDevice;
    Device* dev = new (std::nothrow) Device{&transport, connection, {}};
    if (dev) return reinterpret_cast<DeviceHandle>(dev);
    transport.close(connection);
    SetLastError(kErrNoMemory);
    return kInvalidDevice;
}

bool SendRequest(DeviceHandle device, uint32_t code, const void* in, uint32_t inSize, void* out,
                 uint32_t outSize, uint32_t* returned) {
    if (returned) *returned = 0;
    Device* dev = ToDevice(device);
    if (!dev) return Fail(kErrBadHandle);
    RequestFrame frame;
    if (inSize > kMaxRequestBytes || outSize > kMaxRequestBytes ||
        !vq9protocol::FrameRequest(code, in, inSize, out, outSize,
                                   !dev->transport->reachesCallerMemory, kMaxRequestBytes,
                                   &frame) ||
        frame.InLength() > kMaxRequestBytes) {
        return Fail(kErrInvalidArgument);
    }
    Reply reply{};
    if (!Exchange(*dev, frame, &reply)) return false;
    if (returned) *returned = frame.hidesOutput ? 0 : reply.returned;
    if (!reply.success) return Fail(reply.error);
    return true;
}

bool FetchFifoEntries(DeviceHandle device, uint32_t irqId, uint32_t slots, uint32_t entrySize,
                      void* entries, uint32_t* returned) {
    if (returned) *returned = 0;
    Device* dev = ToDevice(device);
    if (!dev) return Fail(kErrBadHandle);
    if (!dev->transport->describesFetch) {
        return FetchWithRecord(device, irqId, slots, entrySize, entries, returned);
    }
    const uint64_t room = uint64_t{slots} * entrySize;
    if (room + sizeof(uint32_t) > kMaxRequestBytes) return Fail(kErrInvalidArgument);
    vq9platform::wire::FetchEntriesRequest request{irqId, slots, entrySize};
    uint32_t count = 0;
    const RequestFrame frame = vq9protocol::FetchFrame(&request, &count, entries);
    Reply reply{};
    if (!Exchange(*dev, frame, &reply)) return false;
    if (!vq9protocol::FetchAnswerWhole(reply.returned, count, slots, entrySize)) {
        dev->lost = true;
        return Fail(kErrProtocol);
    }
    if (returned) *returned = reply.returned ? count : 0;
    if (!reply.success) return Fail(reply.error);
    return true;
}

bool DeviceLost(DeviceHandle device) {
    const Device* dev = ToDevice(device);
    return dev && dev->lost;
}

void DisconnectDevice(DeviceHandle device) {
    Device* dev = ToDevice(device);
    if (!dev) return;
    dev->lost = true;
    // Not the request lock: a waiting request holds it.
    dev->transport->disconnect(dev->connection);
}

bool CloseDevice(DeviceHandle device) {
    Device* dev = ToDevice(device);
    if (!dev) return Fail(kErrBadHandle);
    const bool closed = dev->transport->close(dev->connection);
    const uint32_t error = LastError();
    delete dev;
    if (!closed) return Fail(error);
    return true;
}

}  // namespace vq9platform
