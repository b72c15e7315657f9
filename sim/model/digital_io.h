// The controller's 48 digital channels in three groups of 16. Every channel
// is an input fed by a signal source and an output that holds what was last
// written (the model does not loop outputs back to inputs). Channels 0 to 39
// capture edges: with capture enabled, an edge of the selected kind (edge
// select 0: rising, 1: falling) sets the channel's capture flag, which stays
// set until capture is disabled on the channel. Group 2's capture, edge and
// interrupt registers have only bits 0-7; their upper bits read as 0.
#ifndef VQ9SIM_DIGITAL_IO_H
#define VQ9SIM_DIGITAL_IO_H

#include <array>
#include <cstdint>

#include "clock.h"
#include "signal_source.h"

namespace vq9sim {

class DigitalIo {
  public:
    static constexpr int kGroups = 3;
    static constexpr int kChannels = 48;
    static constexpr int kCaptureChannels = 40;

    uint16_t Input(int group) const;
    uint16_t Output(int group) const { return output_[group]; }
    uint16_t CaptureFlags(int group) const { return flags_[group]; }
    uint16_t IntEnable(int group) const { return intEnable_[group]; }
    uint16_t EdgeSelect(int group) const { return edge_[group]; }
    uint16_t CaptureEnable(int group) const { return capture_[group]; }

    void WriteOutput(int group, uint16_t value) { output_[group] = value; }
    void WriteIntEnable(int group, uint16_t value) { intEnable_[group] = value & Capturing(group); }
    void WriteEdgeSelect(int group, uint16_t value) { edge_[group] = value & Capturing(group); }
    // A capture command: the masked channels are enabled, or disabled with
    // their flags dropped.
    void CaptureCommand(int group, uint16_t mask, bool enable);

    // Flags whose interrupt is enabled.
    uint16_t Pending(int group) const { return flags_[group] & intEnable_[group]; }
    bool InterruptLine() const;

    void SetSource(int chan, const DigitalSource& source);
    const DigitalSource& Source(int chan) const { return sources_[chan]; }

    Nanos NextEvent() const;
    void AdvanceTo(Nanos t);

  private:
    static uint16_t Capturing(int group) { return group == 2 ? 0x00FF : 0xFFFF; }
    bool Armed(int chan) const;
    bool Rising(int chan) const;
    Nanos NextCapture(int chan) const;

    std::array<DigitalSource, kChannels> sources_{};
    std::array<uint16_t, kGroups> output_{};
    std::array<uint16_t, kGroups> intEnable_{};
    std::array<uint16_t, kGroups> edge_{};
    std::array<uint16_t, kGroups> capture_{};
    std::array<uint16_t, kGroups> flags_{};
    Nanos now_{0};
};

}  // namespace vq9sim

#endif
