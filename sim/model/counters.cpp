/*
 * Models the controller's counter channels as pairs of a type-A and a type-B 32-bit channel, whose
 * setup is decoded from each pair's CRA and CRB words. Counts are not stepped edge by edge. Each
 * channel keeps its count at a base edge number, Settle applies the edges since that base, and
 * OverflowTime solves for when the count next reaches zero. AdvanceTo alternates between settling
 * to the next such instant and running that overflow's effects through Happen, which sets flags,
 * latches, reloads, halts one-shots and ticks a cascaded partner. Register writes and input
 * changes call Rebase and UpdateIndexSignals, so that edge bases and index edges follow the new
 * setup.
 */
#include "counters.h"

#include <algorithm>
#include <cmath>

#include "controller_regs.h"

namespace vq9sim {

namespace {

// CRA, type-A channel.
constexpr uint16_t kCraATimeBaseDown = 0x0001;  // direction while on the time base
constexpr uint16_t kCraATimeBase = 0x0002;      // clock source 2 or 3
constexpr uint16_t kCraAIndexSource = 0x0008;
constexpr uint16_t kCraADown = 0x0010;  // direction while on the clock input
constexpr int kCraAIntShift = 5;
constexpr int kCraAModeShift = 7;
constexpr int kCraALoadShift = 9;
constexpr uint16_t kCraAIndexPolarity = 0x0800;
// CRA, type-B channel.
constexpr uint16_t kCraBTimeBaseDown = 0x1000;
constexpr uint16_t kCraBTimeBase = 0x2000;
constexpr uint16_t kCraBIndexSource = 0x8000;
// CRB.
constexpr uint16_t kCrbBDown = 0x0001;
constexpr uint16_t kCrbBIndexPolarity = 0x0002;
constexpr uint16_t kCrbBEnable = 0x0004;
constexpr int kCrbBModeShift = 3;
constexpr int kCrbBLoadShift = 6;
constexpr int kCrbLatchShift = 8;
constexpr int kCrbBIntShift = 10;
constexpr uint16_t kCrbAEnable = 0x1000;
constexpr uint16_t kCrbClearStrobe = 0x8000;
constexpr uint16_t kCrbClearA = 0x2000;
constexpr uint16_t kCrbClearB = 0x4000;

constexpr int kFreeRunning = 2;
constexpr int kOneShot = 1;
constexpr int kCascadeMode = 3;  // type-B CRB bits 3-4
constexpr int kLatchOnRead = 0;
constexpr int kLatchOwnIndex = 1;
constexpr int kLatchPartnerIndex = 2;
constexpr int kLatchPartnerOverflow = 3;
constexpr int kLoadAtIndex = 0;
constexpr int kLoadAtOverflow = 1;
constexpr int kLoadAtLatch = 2;
constexpr int kLoadAtBoth = 3;
constexpr int kIntOverflow = 1;
constexpr int kIntIndex = 2;

// Counts are 32 bits wide, so an up-counting channel overflows when it wraps past 0xFFFFFFFF to 0.
constexpr uint64_t kWrap = uint64_t{1} << 32;
constexpr Nanos::rep kNanosPerTimeBaseEdge = 1000000000 / Counters::kTimeBaseHz;
constexpr uint64_t kNanoMilliHz = 1000000000000ull;  // ns x mHz in one edge

#ifdef __SIZEOF_INT128__
using u128 = unsigned __int128;
#else
// 32-bit targets have no 128-bit integer: the few operations the times below
// need, on two 64-bit halves.
class u128 {
  public:
    u128(uint64_t v = 0) : hi_(0), lo_(v) {}  // converts as the built-in type does

    friend u128 operator*(u128 a, uint64_t b) {
        // a × b from 32-bit pieces; a is below 2^64 wherever it is multiplied here.
        const uint64_t a0 = a.lo_ & 0xFFFFFFFFu, a1 = a.lo_ >> 32;
        const uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        // Each of the three terms is below 2^32, so mid cannot overflow, and its upper bits carry
        // into hi_.
        const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
        u128 r(0);
        r.lo_ = (mid << 32) | (p00 & 0xFFFFFFFFu);
        r.hi_ = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32) + a.hi_ * b;
        return r;
    }
    friend u128 operator+(u128 a, uint64_t b) {
        u128 r(0);
        r.lo_ = a.lo_ + b;
        r.hi_ = a.hi_ + (r.lo_ < a.lo_ ? 1 : 0);
        return r;
    }
    friend u128 operator-(u128 a, uint64_t b) {
        u128 r(0);
        r.lo_ = a.lo_ - b;
        r.hi_ = a.hi_ - (a.lo_ < b ? 1 : 0);
        return r;
    }
    // Long division, a bit at a time.
    friend u128 operator/(u128 a, uint64_t b) {
        u128 q(0);
        uint64_t rem = 0;
        for (int bit = 127; bit >= 0; --bit) {
            // After the shift the remainder may need 65 bits, and carry keeps the lost top bit.
            // The true remainder is then below 2b, so subtracting b in wrapping 64-bit arithmetic
            // still leaves the right remainder.
            const bool carry = (rem >> 63) != 0;
            rem = (rem << 1) | a.Bit(bit);
            if (carry || rem >= b) {
                rem -= b;
                q.SetBit(bit);
            }
        }
        return q;
    }
    friend bool operator>=(u128 a, u128 b) {
        return a.hi_ != b.hi_ ? a.hi_ > b.hi_ : a.lo_ >= b.lo_;
    }
    template <typename T>
    explicit operator T() const {
        // Keeps only the low 64 bits, as a narrowing cast of the built-in type would.
        return static_cast<T>(lo_);
    }

  private:
    uint64_t Bit(int i) const { return ((i >= 64 ? hi_ >> (i - 64) : lo_ >> i) & 1u); }
    void SetBit(int i) {
        if (i >= 64) {
            hi_ |= uint64_t{1} << (i - 64);
        } else {
            lo_ |= uint64_t{1} << i;
        }
    }

    uint64_t hi_;
    uint64_t lo_;
};
#endif

}  // namespace

Counters::Setup Counters::Decode(int chan) const {
    // Channel chan belongs to pair chan % kPairs. Channels below kPairs are type A, the rest type
    // B, and Partner links the two channels of a pair.
    const int pair = chan % kPairs;
    const uint16_t cra = cra_[pair];
    const uint16_t crb = crb_[pair];
    Setup s{};
    if (chan < kPairs) {
        // On the time base a type-A channel is always free-running, so its CRB enable bit cannot
        // stop it.
        if (cra & kCraATimeBase) {
            s.source = Source::TimeBase;
            s.mode = kFreeRunning;
            s.down = cra & kCraATimeBaseDown;
        } else {
            s.source = Source::Input;
            // Input mode codes 0 to 3 map to 0, 1, 2 and 2, so code 3 counts as free-running.
            s.mode = std::min((cra >> kCraAModeShift) & 3, kFreeRunning);
            s.down = cra & kCraADown;
        }
        s.indexSoftware = cra & kCraAIndexSource;
        s.indexPolarity = cra & kCraAIndexPolarity;
        s.enabled = crb & kCrbAEnable;
        s.loadTrigger = (cra >> kCraALoadShift) & 3;
        s.intSource = (cra >> kCraAIntShift) & 3;
    } else {
        const int mode = (crb >> kCrbBModeShift) & 3;
        // Cascade mode takes precedence over the time-base bit. A cascaded channel takes its
        // direction from CRA's type-B time-base-down bit.
        if (mode == kCascadeMode) {
            s.source = Source::Cascade;
            s.mode = kFreeRunning;
            s.down = cra & kCraBTimeBaseDown;
        } else if (cra & kCraBTimeBase) {
            s.source = Source::TimeBase;
            s.mode = kFreeRunning;
            s.down = cra & kCraBTimeBaseDown;
        } else {
            s.source = Source::Input;
            s.mode = mode;
            s.down = crb & kCrbBDown;
        }
        s.indexSoftware = cra & kCraBIndexSource;
        s.indexPolarity = crb & kCrbBIndexPolarity;
        s.enabled = crb & kCrbBEnable;
        s.loadTrigger = (crb >> kCrbBLoadShift) & 3;
        s.intSource = (crb >> kCrbBIntShift) & 3;
    }
    return s;
}

int Counters::LatchSource(int chan) const {
    // Both channels of a pair share one latch source, taken from the pair's CRB.
    return (crb_[chan % kPairs] >> kCrbLatchShift) & 3;
}

bool Counters::Counting(int chan, const Setup& s) const {
    // Free-running channels count whether or not their enable bit is set. A halted one-shot stays
    // stopped until Load clears halted.
    return !channels_[chan].halted && (s.mode == kFreeRunning || s.enabled);
}

uint64_t Counters::Edges(int chan, const Setup& s, Nanos t) const {
    const Channel& ch = channels_[chan];
    switch (s.source) {
        case Source::TimeBase:
            // Time-base edges are counted from the clock's epoch, so every time-base channel sees
            // the same edge numbers.
            return static_cast<uint64_t>(t.count() / kNanosPerTimeBaseEdge);
        case Source::Input:
            // Input edges count from inputOrigin, and a zero frequency or a time not after the
            // origin gives no edges.
            if (ch.inputMilliHz == 0 || t <= ch.inputOrigin) return 0;
            // Example: 1 kHz is 1,000,000 mHz and 2.5 ms is 2,500,000 ns. Their product, 2.5e12,
            // divided by 1e12 floors to 2 edges. The 128-bit product keeps long runs at high
            // frequencies from overflowing.
            return static_cast<uint64_t>(u128(static_cast<uint64_t>((t - ch.inputOrigin).count())) *
                                         ch.inputMilliHz / kNanoMilliHz);
        case Source::Cascade:
            // Cascaded channels get no edges from time; they move only through Tick when their
            // partner overflows.
            break;
    }
    return 0;
}

Nanos Counters::EdgeTime(int chan, const Setup& s, uint64_t edge) const {
    const Channel& ch = channels_[chan];
    u128 ns;
    Nanos origin{0};
    switch (s.source) {
        case Source::TimeBase:
            ns = u128(edge) * kNanosPerTimeBaseEdge;
            break;
        case Source::Input:
            if (ch.inputMilliHz == 0) return kNever;
            // The ceiling inverts Edges' floor. At 1 kHz, edge 3 falls at 3,000,000 ns past
            // inputOrigin, the first time at which Edges reports 3.
            ns = (u128(edge) * kNanoMilliHz + ch.inputMilliHz - 1) / ch.inputMilliHz;
            origin = ch.inputOrigin;
            break;
        default:
            return kNever;
    }
    // A time beyond the representable range becomes kNever rather than wrapping.
    if (ns >= u128(kNever.count() - origin.count())) return kNever;
    return origin + Nanos(static_cast<Nanos::rep>(ns));
}

Nanos Counters::OverflowTime(int chan) const {
    const Setup s = Decode(chan);
    if (!Counting(chan, s)) return kNever;
    const Channel& ch = channels_[chan];
    // These are the edges still to go until the count reaches zero. Counting down from 5 needs 5,
    // counting up from 5 needs 2^32 - 5, and counting down from 0 needs a full wrap.
    const uint64_t edges = s.down ? (ch.count ? ch.count : kWrap) : kWrap - ch.count;
    return EdgeTime(chan, s, ch.edgesAtBase + edges);
}

Nanos Counters::NextEvent() const {
    Nanos next = kNever;
    for (int c = 0; c < kChannels; ++c) next = std::min(next, OverflowTime(c));
    return next;
}

// Counts up to t; no overflow lies strictly between the last event and t.
void Counters::Settle(Nanos t) {
    for (int c = 0; c < kChannels; ++c) {
        Channel& ch = channels_[c];
        const Setup s = Decode(c);
        const uint64_t edges = Edges(c, s, t);
        if (Counting(c, s) && s.source != Source::Cascade) {
            // Truncating the difference to 32 bits is exact modulo 2^32, which is how the count
            // itself wraps.
            const auto ticks = static_cast<uint32_t>(edges - ch.edgesAtBase);
            ch.count = s.down ? ch.count - ticks : ch.count + ticks;
        }
        // The base moves even when the channel is not counting, so edges seen while halted or
        // disabled are dropped, never caught up later.
        ch.edgesAtBase = edges;
    }
}

void Counters::Rebase() {
    // The origin of Edges depends on the source, so after a setup change the base is re-read under
    // the new setup. Otherwise the next Settle would subtract edge counts taken from two different
    // origins.
    for (int c = 0; c < kChannels; ++c) channels_[c].edgesAtBase = Edges(c, Decode(c), now_);
}

void Counters::AdvanceTo(Nanos t) {
    // An earlier t is ignored, so the counters' time never moves backwards.
    if (t < now_) return;
    for (;;) {
        const Nanos due = NextEvent();
        if (due > t) break;
        std::array<bool, kChannels> overflowing{};
        // The overflowing channels are picked before Settle, because after it their count is zero
        // and OverflowTime would point to the next wrap.
        for (int c = 0; c < kChannels; ++c) overflowing[c] = OverflowTime(c) == due;
        Settle(due);
        now_ = due;
        for (int c = 0; c < kChannels; ++c) {
            // Happen may reload, halt or latch, and each of these changes the next due time, so
            // the loop computes it afresh each round.
            if (overflowing[c]) Happen(c, Event::Overflow);
        }
    }
    Settle(t);
    now_ = t;
}

void Counters::Happen(int chan, Event event) {
    const Setup s = Decode(chan);
    const bool overflow = event == Event::Overflow;
    const uint16_t flag =
        overflow ? ctrl::COUNTER_OVERFLOW_FLAG[chan] : ctrl::COUNTER_INDEX_FLAG[chan];
    flags_ |= flag;
    // Events are counted per flag bit, indexed by the bit's position, and the count persists while
    // flags_ is cleared by CRB writes.
    ++flagEvents_[__builtin_ctz(flag)];

    const int latch = LatchSource(chan);
    if (overflow && latch == kLatchPartnerOverflow) Latch(Partner(chan));
    if (!overflow && latch == kLatchOwnIndex) Latch(chan);
    if (!overflow && latch == kLatchPartnerIndex) Latch(Partner(chan));

    const bool load = overflow ? (s.loadTrigger == kLoadAtOverflow || s.loadTrigger == kLoadAtBoth)
                               : (s.loadTrigger == kLoadAtIndex || s.loadTrigger == kLoadAtBoth);
    if (load) Load(chan);
    // Load runs before the halt, so a one-shot that reloads on overflow ends with its preload
    // count but stopped.
    if (overflow && s.mode == kOneShot) channels_[chan].halted = true;

    if (overflow && chan < kPairs) {
        const int b = Partner(chan);
        const Setup bs = Decode(b);
        // Only a type-A overflow ticks a partner, so a Tick on a type-B channel cannot cascade any
        // further.
        if (bs.source == Source::Cascade) Tick(b, bs);
    }
}

void Counters::Latch(int chan) {
    channels_[chan].latch = channels_[chan].count;
    // With a load trigger of latch, the count is reloaded right after it has been copied.
    if (Decode(chan).loadTrigger == kLoadAtLatch) Load(chan);
}

void Counters::Load(int chan) {
    channels_[chan].count = channels_[chan].preload;
    channels_[chan].halted = false;
}

void Counters::Tick(int chan, const Setup& s) {
    if (!Counting(chan, s)) return;
    Channel& ch = channels_[chan];
    ch.count = s.down ? ch.count - 1 : ch.count + 1;
    // A cascaded channel overflows on the tick that brings its count to zero, which runs Happen
    // for that channel.
    if (ch.count == 0) Happen(chan, Event::Overflow);
}

void Counters::UpdateIndexSignals() {
    for (int c = 0; c < kChannels; ++c) {
        Channel& ch = channels_[c];
        const Setup s = Decode(c);
        // With the software source the input is ignored and the polarity bit alone sets the
        // signal. Flipping polarity from 0 to 1 therefore gives a rising edge and an index event.
        const bool signal = (s.indexSoftware ? false : ch.indexInput) != s.indexPolarity;
        const bool rising = signal && !ch.indexSignal;
        ch.indexSignal = signal;
        if (rising) Happen(c, Event::Index);
    }
}

void Counters::WriteCra(int pair, uint16_t value) {
    cra_[pair] = value;
    Rebase();
    UpdateIndexSignals();
}

void Counters::WriteCrb(int pair, uint16_t value) {
    // Clearing flags needs the strobe bit as well as a per-channel clear bit: 0xA000 clears
    // channel A's flags, while 0x2000 alone clears nothing.
    if (value & kCrbClearStrobe) {
        const int a = pair;
        const int b = pair + kPairs;
        if (value & kCrbClearA) {
            flags_ &= ~(ctrl::COUNTER_OVERFLOW_FLAG[a] | ctrl::COUNTER_INDEX_FLAG[a]);
        }
        if (value & kCrbClearB) {
            flags_ &= ~(ctrl::COUNTER_OVERFLOW_FLAG[b] | ctrl::COUNTER_INDEX_FLAG[b]);
        }
    }
    // Bits outside CRB_KEEP are not stored and do not read back.
    crb_[pair] = value & ctrl::CRB_KEEP;
    Rebase();
    UpdateIndexSignals();
}

void Counters::WritePreload(int chan, bool high, uint16_t value) {
    uint32_t& p = channels_[chan].preload;
    // Example: a preload of 0x12345678 becomes 0xABCD5678 after 0xABCD is written to the high
    // half.
    p = high ? (p & 0x0000FFFF) | (uint32_t{value} << 16) : (p & 0xFFFF0000) | value;
}

uint16_t Counters::ReadLatch(int chan, bool high) {
    // Only a low-half read latches, so reading the low half and then the high half gives both
    // halves of one latched value.
    if (!high && LatchSource(chan) == kLatchOnRead) Latch(chan);
    const uint32_t latch = channels_[chan].latch;
    return static_cast<uint16_t>(high ? latch >> 16 : latch);
}

uint16_t Counters::EnabledFlags() const {
    uint16_t mask = 0;
    for (int c = 0; c < kChannels; ++c) {
        const int code = Decode(c).intSource;
        // Interrupt source code 1 enables the overflow flag, 2 the index flag, and 3 both.
        if (code & kIntOverflow) mask |= ctrl::COUNTER_OVERFLOW_FLAG[c];
        if (code & kIntIndex) mask |= ctrl::COUNTER_INDEX_FLAG[c];
    }
    return mask;
}

void Counters::SetClockInput(int chan, double hz) {
    Channel& ch = channels_[chan];
    ch.inputMilliHz =
        static_cast<uint64_t>(std::llround(std::clamp(hz, 0.0, kMaxClockInputHz) * 1000));
    // Edges at the new frequency count from now_, and Rebase resets the channel's base to that
    // origin, so a frequency change never reinterprets time that has already passed.
    ch.inputOrigin = now_;
    Rebase();
}

void Counters::SetIndexInput(int chan, bool level) {
    channels_[chan].indexInput = level;
    UpdateIndexSignals();
}

CounterState Counters::State(int chan) const {
    const Channel& ch = channels_[chan];
    return {ch.count, ch.preload, ch.latch};
}

}  // namespace vq9sim
