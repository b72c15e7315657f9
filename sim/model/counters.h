// The controller's six 32-bit counter channels in three pairs. Channel p
// (type A) and channel p + 3 (type B) share the pair's control registers CRA
// and CRB, whose bits each decodes as below. Counts are computed from the
// time elapsed since the last event, never ticked.
//
// What the setup codes select (the board's own definitions):
//   clock source   0, 1: the channel's clock input (a frequency per channel)
//                  2:    the 2 MHz internal time base
//                  3:    type B: one count per overflow of the pair's type-A
//                        channel (cascade); type A: as 2
//   clock polarity 0 counts up, 1 counts down
//   clock mode     0: counts while the count-enable bit is set
//                  1: as 0, and stops at the overflow until the next load
//                     by another event (one-shot)
//                  2: counts whatever the count-enable bit says; the time
//                     base and the cascade always count this way
//   overflow       the clock edge that brings the count to 0: 1 -> 0 when
//                  counting down, 0xFFFFFFFF -> 0 when counting up; it sets
//                  the overflow flag
//   index          a rising edge of (index input XOR index polarity); index
//                  source 1 disconnects the input, leaving the polarity bit,
//                  so inverting and restoring the polarity is one index
//                  event whatever the polarity was; it sets the index flag
//   load trigger   0: the preload is loaded at the channel's index
//                  1: at its overflow
//                  2: at its latch event, right after latching
//                  3: at its index and at its overflow
//   latch source   (per pair) 0: a read of the channel's low latch half
//                  latches its count; 1: each channel's own index;
//                  2: the partner's index; 3: the partner's overflow
//   interrupt src  bit 0: the overflow flag, bit 1: the index flag
// Events of one instant happen in this order: flag, latch (with its load),
// the channel's own load, then the cascade count of the type-B partner.
#ifndef VQ9SIM_COUNTERS_H
#define VQ9SIM_COUNTERS_H

#include <array>
#include <cstdint>

#include "clock.h"

namespace vq9sim {

struct CounterState {
    uint32_t count;
    uint32_t preload;
    uint32_t latch;
};

class Counters {
  public:
    static constexpr int kChannels = 6;
    static constexpr int kPairs = 3;
    static constexpr uint64_t kTimeBaseHz = 2000000;
    static constexpr double kMaxClockInputHz = 1e9;  // at most one edge per nanosecond

    uint16_t ReadCra(int pair) const { return cra_[pair]; }
    void WriteCra(int pair, uint16_t value);
    // CRB bits 0-12; bits 13-15 act only when written.
    uint16_t ReadCrb(int pair) const { return crb_[pair]; }
    void WriteCrb(int pair, uint16_t value);
    void WritePreload(int chan, bool high, uint16_t value);
    uint16_t ReadLatch(int chan, bool high);

    // Register 0x82 bits 4-15, and those of them whose interrupt is enabled.
    uint16_t Flags() const { return flags_; }
    uint16_t EnabledFlags() const;
    // How often the flag at `bit` of register 0x82 was raised, counting the
    // events that found it set already (a driver that took the flag late
    // learns how many it stands for). Wraps at 32 bits.
    uint32_t FlagEvents(int bit) const { return flagEvents_[bit]; }

    void SetClockInput(int chan, double hz);
    double ClockInput(int chan) const { return channels_[chan].inputMilliHz / 1000.0; }
    void SetIndexInput(int chan, bool level);
    CounterState State(int chan) const;

    Nanos NextEvent() const;
    void AdvanceTo(Nanos t);

  private:
    enum class Source : uint8_t { Input, TimeBase, Cascade };
    struct Setup {
        Source source;
        int mode;
        bool down;
        bool enabled;
        bool indexSoftware;
        bool indexPolarity;
        int loadTrigger;
        int intSource;
    };
    struct Channel {
        uint32_t count = 0;
        uint32_t preload = 0;
        uint32_t latch = 0;
        bool halted = false;  // one-shot mode after its overflow
        bool indexInput = false;
        bool indexSignal = false;
        uint64_t inputMilliHz = 0;
        Nanos inputOrigin{0};
        uint64_t edgesAtBase = 0;  // clock edges counted up to now_
    };
    enum class Event : uint8_t { Overflow, Index };

    Setup Decode(int chan) const;
    int LatchSource(int chan) const;
    static int Partner(int chan) { return chan < kPairs ? chan + kPairs : chan - kPairs; }
    bool Counting(int chan, const Setup& s) const;
    uint64_t Edges(int chan, const Setup& s, Nanos t) const;
    Nanos EdgeTime(int chan, const Setup& s, uint64_t edge) const;
    Nanos OverflowTime(int chan) const;
    void Settle(Nanos t);
    void Rebase();
    void Happen(int chan, Event event);
    void Latch(int chan);
    void Load(int chan);
    void Tick(int chan, const Setup& s);
    void UpdateIndexSignals();

    std::array<uint16_t, kPairs> cra_{};
    std::array<uint16_t, kPairs> crb_{};
    std::array<Channel, kChannels> channels_{};
    uint16_t flags_ = 0;
    std::array<uint32_t, 16> flagEvents_{};
    Nanos now_{0};
};

}  // namespace vq9sim

#endif
