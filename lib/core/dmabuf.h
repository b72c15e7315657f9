// Descriptor of one DMA buffer as the driver grants it.
#ifndef VQ9_CORE_DMABUF_H
#define VQ9_CORE_DMABUF_H

#include <cstdint>

struct DmaBuf {
    uint32_t physAddr;  // bus address programmed into the bridge
    uint32_t srcAddr;   // driver's second address, only handed back to it
    uint32_t id;        // driver's identifier, sent with every request on the buffer
    uint32_t size;      // bytes granted; 0 while no buffer is held
};

#endif
