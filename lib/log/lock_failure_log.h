// Logging of a mutex that could not be acquired.
#ifndef VQ9_LOG_LOCK_FAILURE_LOG_H
#define VQ9_LOG_LOCK_FAILURE_LOG_H

#include <cstdint>

// Logs the failure at DEBUG priority with the calling thread's last system
// error and the caller's source line. The text names the board-list mutex
// whichever lock failed.
void LogLockFailure(uint32_t line);

#endif
