#include "lock_failure_log.h"

#include <ace/Log_Msg.h>

#include "system_error.h"

// The record names the library's export source, as it always has: log
// readers filter on it.
constexpr char kSourceFile[] = "vq9drv.cpp";

void LogLockFailure(uint32_t line) {
    const uint32_t error = vq9log::SystemLastError();
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    log->conditional_set(kSourceFile, __LINE__, 0, static_cast<int>(error));
    log->log(LM_DEBUG,
             "DEBUG %t %IFailed to acquire board list mutex; errno=%0X %m,"
             "                                 line=%u\n",
             error, line);
}
