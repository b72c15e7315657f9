#include "driver_log.h"

#include <ace/Log_Msg.h>

#include "system_error.h"

// The record names the board object's source, as it always has: log readers
// filter on it.
constexpr char kSourceFile[] = "clsq9drv.cpp";

uint32_t LogDriverError(const std::string& text, uint32_t code) {
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    log->conditional_set(kSourceFile, __LINE__, 0, static_cast<int>(vq9log::SystemLastError()));
    log->log(LM_DEBUG, "DEBUG %t %I%s, ErrCode=0x%X, %P\n", text.c_str(), code);
    return 0;
}
