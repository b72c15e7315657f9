// Board interrupt sources as the driver numbers them, and their place on the
// board: indices 0 to 39 are the digital channels with edge capture, 40 to
// 51 the counter flags in register 0x82 (index = 36 + flag bit). The
// driver's source number of index i is 32 + i.
#ifndef VQ9_PROTOCOL_IRQ_SOURCES_H
#define VQ9_PROTOCOL_IRQ_SOURCES_H

#include <cstdint>

#include "driver_protocol.h"

namespace irqsrc {

constexpr uint32_t kDioSources = 40;
constexpr uint32_t kCounterFlagBase = 36;
constexpr uint32_t kCounterChannels = 6;

// Interrupt-source code bits of a counter channel.
constexpr uint16_t kCodeOverflow = 1;
constexpr uint16_t kCodeIndex = 2;

// The bit of each counter channel's overflow and index flag in register
// 0x82, in channel order (the register holds them in the order 0, 3, 1, 4,
// 2, 5). The board core's register map names the same bits as masks.
constexpr uint16_t kCounterOverflowBit[kCounterChannels] = {10, 12, 14, 11, 13, 15};
constexpr uint16_t kCounterIndexBit[kCounterChannels] = {4, 6, 8, 5, 7, 9};

constexpr uint32_t CounterOverflowSource(uint16_t chan) {
    return kCounterFlagBase + kCounterOverflowBit[chan];
}
constexpr uint32_t CounterIndexSource(uint16_t chan) {
    return kCounterFlagBase + kCounterIndexBit[chan];
}

// The counter channel and code bit of counter source `index` (40 to 51).
struct CounterFlag {
    uint16_t chan;
    uint16_t codeBit;
};
constexpr CounterFlag CounterOfSource(uint32_t index) {
    const uint32_t bit = index - kCounterFlagBase;
    for (uint16_t c = 0; c < kCounterChannels; ++c) {
        if (kCounterOverflowBit[c] == bit) return {c, kCodeOverflow};
        if (kCounterIndexBit[c] == bit) return {c, kCodeIndex};
    }
    return {0, 0};
}

static_assert(CounterOverflowSource(0) == 46 && CounterOverflowSource(3) == 47 &&
              CounterOverflowSource(5) == 51 && CounterIndexSource(0) == 40 &&
              CounterIndexSource(3) == 41 && CounterIndexSource(2) == 44);
static_assert(CounterOfSource(49).chan == 4 && CounterOfSource(49).codeBit == kCodeOverflow &&
              CounterOfSource(42).chan == 1 && CounterOfSource(42).codeBit == kCodeIndex);
static_assert(kCounterFlagBase + 16 == drvreq::kBoardIrqSources);

}  // namespace irqsrc

#endif
