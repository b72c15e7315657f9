// Logging of failed driver requests and system calls.
#ifndef VQ9_LOG_DRIVER_LOG_H
#define VQ9_LOG_DRIVER_LOG_H

#include <cstdint>
#include <string>

// Logs `text` with a system error code at DEBUG priority, as
// "DEBUG <thread> <text>, ErrCode=0x<code>, <pid>". The log record carries
// this source and the calling thread's last system error. Returns 0.
uint32_t LogDriverError(const std::string& text, uint32_t code);

#endif
