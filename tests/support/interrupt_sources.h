// Interrupt sources of a board opened through the exports, set up the way an
// application does it, for a board on a manual clock.
#ifndef VQ9_TESTS_INTERRUPT_SOURCES_H
#define VQ9_TESTS_INTERRUPT_SOURCES_H

#include <chrono>
#include <cstdint>

#include "board.h"
#include "vq9drv.h"

// Counter channel 0 counts the 2 MHz time base down from 2000 and reloads at
// each overflow, so its overflow flag rises once per simulated millisecond.
inline void StartMillisecondOverflows(uint32_t h) {
    VQ9_CounterModeSet(h, 0, 0x00AC);  // time base, counting down, software index
    VQ9_CounterPreload(h, 0, 2000);
    VQ9_CounterSoftIndex(h, 0);       // loads the preload
    VQ9_CounterLoadTrigSet(h, 0, 1);  // and reloads it at every overflow
    VQ9_CounterCapFlagsReset(h, 0);
}

// Digital channel `chan` captures its rising edges.
inline void CaptureRisingEdges(uint32_t h, uint16_t chan) {
    const uint16_t group = chan / 16;
    const uint16_t bit = static_cast<uint16_t>(1u << (chan % 16));
    VQ9_DIOEdgeSet(h, group, VQ9_DIOEdgeGet(h, group) & ~bit);
    VQ9_DIOCapEnableSet(h, group, bit, 1);
}

// One rising edge on digital input `chan`, as the board sees it now.
inline void RisingEdge(vq9sim::Board& board, int chan) {
    board.SetDioInput(chan, vq9sim::DigitalSource::Constant(false));
    board.SetDioInput(chan, vq9sim::DigitalSource::Constant(true));
}

inline void AdvanceMs(vq9sim::Board& board, int ms) {
    board.GetManualClock()->Advance(std::chrono::milliseconds(ms));
}

#endif
