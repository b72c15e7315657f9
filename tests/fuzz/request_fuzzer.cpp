// libFuzzer entry: frames of a board connection, decoded and dispatched.
#include "request_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServeFuzzInput(data, size);
    return 0;
}
