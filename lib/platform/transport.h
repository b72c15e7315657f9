// The transports behind the platform seam: each reaches boards' drivers one
// way and is chosen once per device, when it is opened (device.cpp). A
// transport moves the bytes of a request frame; what a request means is
// framed above it (request_frame.h).
#ifndef VQ9_PLATFORM_TRANSPORT_H
#define VQ9_PLATFORM_TRANSPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"
#include "request_frame.h"

namespace vq9platform {

// The header of a driver's answer.
struct Reply {
    bool success;
    uint32_t error;     // the driver's status or system error code when not success
    uint32_t returned;  // answer bytes stored, which a failure may carry too
};

struct Transport {
    // The driver copies the DMA bytes between its buffer and the caller's
    // memory itself (a kernel driver): the copy requests go down unchanged.
    bool reachesCallerMemory;
    // The driver takes a FIFO fetch described by its numbers.
    bool describesFetch;
    // The boards of the class this transport reaches, as EnumerateInterfaces.
    bool (*enumerate)(const Guid& guid, std::vector<DeviceInterface>* out);
    // A connection to the board at `path`; null with the last error set.
    void* (*open)(const std::string& path);
    // One frame out and its answer in. False when the transport failed
    // (with the last error set): the connection is out of step for good.
    // Calls on one connection come one at a time.
    bool (*exchange)(void* connection, const vq9protocol::RequestFrame& frame, Reply* reply);
    // Ends a waiting exchange and every later one with a failure; called
    // while another thread may be in exchange.
    void (*disconnect)(void* connection);
    // False with the last error set when the system refuses the close; the
    // connection is gone all the same.
    bool (*close)(void* connection);
};

// Boards simulated inside the application by the simulator module, when
// VQ9DRV_SIMULATE asks for them (transport_inprocess.cpp).
extern const Transport kInProcessTransport;
bool SimulationRequested();
bool IsSimulatedPath(const std::string& path);

// The system's own boards: the daemon's sockets on POSIX systems
// (transport_socket.cpp), the kernel-mode driver on Windows
// (transport_win32.cpp).
extern const Transport kSystemTransport;

// The system's codes for the failures the seam itself reports.
extern const uint32_t kErrBadHandle;        // no device
extern const uint32_t kErrInvalidArgument;  // a request too large or malformed
extern const uint32_t kErrDeviceLost;       // a request on a lost device
extern const uint32_t kErrNoMemory;
extern const uint32_t kErrProtocol;  // an answer out of step with its request

}  // namespace vq9platform

#endif
