// Whole-buffer reads and writes on stream sockets, retried across signals.
#ifndef VQ9_PLATFORM_SOCKET_IO_H
#define VQ9_PLATFORM_SOCKET_IO_H

#include <cstddef>
#include <string>

namespace vq9platform {

// Sends all `size` bytes without raising SIGPIPE. False with errno set on
// failure.
bool WriteAll(int fd, const void* data, size_t size);

// Receives exactly `size` bytes. False with errno set on failure; a peer
// that closed the connection first gives ECONNRESET.
bool ReadAll(int fd, void* data, size_t size);

// A connected or bound socket address for `path`; false with ENAMETOOLONG if
// the path does not fit.
bool FillUnixAddress(const std::string& path, void* sockaddrUn, size_t* length);

}  // namespace vq9platform

#endif
