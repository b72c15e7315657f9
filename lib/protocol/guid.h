// A device interface class identifier, laid out as the system's 16-byte GUID.
#ifndef VQ9_PROTOCOL_GUID_H
#define VQ9_PROTOCOL_GUID_H

#include <cstdint>

namespace vq9protocol {

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

}  // namespace vq9protocol

#endif
