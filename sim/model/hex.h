// Hexadecimal text for model error messages.
#ifndef VQ9SIM_HEX_H
#define VQ9SIM_HEX_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace vq9sim {

inline std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

}  // namespace vq9sim

#endif
