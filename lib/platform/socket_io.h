// Whole-buffer reads and writes on stream sockets, retried across signals.
// On a socket with a send or receive time-out (SO_SNDTIMEO, SO_RCVTIMEO), a
// peer that takes or sends no bytes for that long fails the call with
// ETIMEDOUT.
#ifndef VQ9_PLATFORM_SOCKET_IO_H
#define VQ9_PLATFORM_SOCKET_IO_H

#include <sys/uio.h>

#include <cstddef>
#include <string>

namespace vq9platform {

// Sends all `size` bytes without raising SIGPIPE. False with errno set on
// failure.
bool WriteAll(int fd, const void* data, size_t size);

// Receives exactly `size` bytes. False with errno set on failure; a peer
// that closed the connection first gives ECONNRESET.
bool ReadAll(int fd, void* data, size_t size);

// Sends all bytes of the `count` buffers as one stream, in one system call
// when the socket takes them all (one wake-up of the reader instead of one
// per buffer). Changes `parts`. False with errno set on failure.
bool WriteAllV(int fd, iovec* parts, int count);

// Receives into the `count` buffers, filled in order, until at least `need`
// bytes have come; one system call when they are there already. Never
// receives more than the buffers hold; *got gets the number received.
// Changes `parts`. Failures as ReadAll; with `waitPastTimeout` the socket's
// receive time-out does not end the wait.
bool ReadAtLeast(int fd, iovec* parts, int count, size_t need, size_t* got,
                 bool waitPastTimeout = false);

// A connected or bound socket address for `path`; false with ENAMETOOLONG if
// the path does not fit.
bool FillUnixAddress(const std::string& path, void* sockaddrUn, size_t* length);

}  // namespace vq9platform

#endif
