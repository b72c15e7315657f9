#include "driver_log.h"

#include <ace/Log_Msg.h>

#include "system_error.h"

uint32_t LogDriverError(const std::string& text, uint32_t code) {
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    log->conditional_set("driver_log.cpp", __LINE__, 0,
                         static_cast<int>(vq9log::SystemLastError()));
    log->log(LM_DEBUG, "DEBUG %t %I%s, ErrCode=0x%X, %P\n", text.c_str(), code);
    return 0;
}
