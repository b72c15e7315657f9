// The calling thread's last system error, as the log records carry it: an
// errno value on POSIX systems, the code GetLastError returns on Windows.
#ifndef VQ9_LOG_SYSTEM_ERROR_H
#define VQ9_LOG_SYSTEM_ERROR_H

#include <cstdint>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <errno.h>
#endif

namespace vq9log {

inline uint32_t SystemLastError() {
#ifdef _WIN32
    return ::GetLastError();
#else
    return static_cast<uint32_t>(errno);
#endif
}

}  // namespace vq9log

#endif
