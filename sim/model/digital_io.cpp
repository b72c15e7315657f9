/*
 * Capture flags are set as time advances or as sources change. Armed limits capture to channels
 * 0-39 with capture enabled and no flag yet, so a channel drops out of NextEvent once its flag is
 * set. NextCapture asks the channel's source for its next edge of the selected kind after now_.
 * AdvanceTo sets every flag whose edge falls by the target time. SetSource sets one when the new
 * source moves the level at now_ in the selected direction.
 */
#include "digital_io.h"

#include <algorithm>

namespace vq9sim {

namespace {

constexpr int kGroupSize = 16;

uint16_t Bit(int chan) {
    // Bits repeat every 16 channels, so channel 17 is bit 1 of group 1.
    return static_cast<uint16_t>(1u << (chan % kGroupSize));
}

}  // namespace

uint16_t DigitalIo::Input(int group) const {
    uint16_t word = 0;
    for (int b = 0; b < kGroupSize; ++b) {
        // Sources are sampled at now_, the time of the last AdvanceTo, not at any later time.
        if (sources_[group * kGroupSize + b].At(now_)) word |= 1u << b;
    }
    return word;
}

void DigitalIo::CaptureCommand(int group, uint16_t mask, bool enable) {
    // For group 2 this drops bits 8-15, so channels 40-47 can never be enabled.
    mask &= Capturing(group);
    if (enable) {
        capture_[group] |= mask;
    } else {
        capture_[group] &= ~mask;
        // Disabling is the only step here that clears a flag.
        flags_[group] &= ~mask;
    }
}

bool DigitalIo::InterruptLine() const {
    for (int g = 0; g < kGroups; ++g) {
        if (Pending(g)) return true;
    }
    return false;
}

// A channel whose flag is already set has nothing left to capture.
bool DigitalIo::Armed(int chan) const {
    const int g = chan / kGroupSize;
    return chan < kCaptureChannels && (capture_[g] & Bit(chan)) && !(flags_[g] & Bit(chan));
}

bool DigitalIo::Rising(int chan) const {
    return !(edge_[chan / kGroupSize] & Bit(chan));
}

Nanos DigitalIo::NextCapture(int chan) const {
    return Armed(chan) ? sources_[chan].NextEdge(now_, Rising(chan)) : kNever;
}

void DigitalIo::SetSource(int chan, const DigitalSource& source) {
    const bool before = sources_[chan].At(now_);
    sources_[chan] = source;
    const bool after = source.At(now_);
    // With rising selected, a source that reads 0 before and 1 after at now_ counts as a rising
    // edge; the reverse change does not.
    if (before != after && Armed(chan) && after == Rising(chan)) {
        flags_[chan / kGroupSize] |= Bit(chan);
    }
}

Nanos DigitalIo::NextEvent() const {
    Nanos next = kNever;
    for (int c = 0; c < kCaptureChannels; ++c) next = std::min(next, NextCapture(c));
    return next;
}

void DigitalIo::AdvanceTo(Nanos t) {
    // A time earlier than now_ is ignored, so no flag is set from the past.
    if (t < now_) return;
    for (int c = 0; c < kCaptureChannels; ++c) {
        // An edge at exactly t counts. Only the first edge matters, since the flag then disarms
        // the channel.
        if (NextCapture(c) <= t) flags_[c / kGroupSize] |= Bit(c);
    }
    now_ = t;
}

}  // namespace vq9sim
