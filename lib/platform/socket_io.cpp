/*
 * Blocking stream-socket helpers that loop until a whole buffer or buffer list has moved,
 * restarting after EINTR and turning the EAGAIN of an expired socket time-out into ETIMEDOUT. The
 * vectored calls share Advance, which takes each sent or received byte count off the iovec array
 * in place, so the caller's iovec entries are changed.
 */
#include "socket_io.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace vq9platform {

namespace {

// A blocking socket reports an expired send or receive time-out as EAGAIN.
bool TimedOut() {
    // Only EAGAIN or EWOULDBLOCK is rewritten; any other errno passes through, and the result is
    // always false so callers can return it directly.
    if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
    return false;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return TimedOut();
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return TimedOut();
        }
        if (n == 0) {
            errno = ECONNRESET;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Moves past `n` bytes of the buffers; returns the first one not used up.
iovec* Advance(iovec* parts, int* count, size_t n) {
    // Example: buffers of 4 and 6 bytes with n = 7 skip the first (n becomes 3), and the second
    // then starts 3 bytes in with length 3.
    while (*count > 0 && n >= parts->iov_len) {
        n -= parts->iov_len;
        ++parts;
        --*count;
    }
    if (*count > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + n;
        parts->iov_len -= n;
    }
    return parts;
}

}  // namespace

bool WriteAllV(int fd, iovec* parts, int count) {
    // Leading empty buffers are dropped, so a list of only empty buffers returns true without
    // calling sendmsg.
    while (count > 0 && parts->iov_len == 0) {
        ++parts;
        --count;
    }
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = static_cast<size_t>(count);
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return TimedOut();
        }
        parts = Advance(parts, &count, static_cast<size_t>(n));
    }
    return true;
}

bool ReadAtLeast(int fd, iovec* parts, int count, size_t need, size_t* got, bool waitPastTimeout) {
    *got = 0;
    while (*got < need) {
        // The buffers are used up before `need` bytes came, so the caller asked for more than it
        // gave room for.
        if (count == 0) {
            errno = EMSGSIZE;
            return false;
        }
        const ssize_t n = ::readv(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (waitPastTimeout && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return TimedOut();
        }
        if (n == 0) {
            errno = ECONNRESET;
            return false;
        }
        *got += static_cast<size_t>(n);
        parts = Advance(parts, &count, static_cast<size_t>(n));
    }
    return true;
}

bool FillUnixAddress(const std::string& path, void* sockaddrUn, size_t* length) {
    sockaddr_un* addr = static_cast<sockaddr_un*>(sockaddrUn);
    std::memset(addr, 0, sizeof *addr);
    if (path.empty() || path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.data(), path.size());
    *length = offsetof(sockaddr_un, sun_path) + path.size() + 1;
    return true;
}

}  // namespace vq9platform
