// Ordered record of every access made to a simulated board, for tests and
// for the daemon's trace output.
#ifndef VQ9SIM_TRACE_H
#define VQ9SIM_TRACE_H

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace vq9sim {

// Receivers of a serial output word.
enum class SerialTarget : uint32_t { Dac0, Dac1, Dac2, Dac3, Trim };

const char* SerialTargetName(SerialTarget target);

struct TraceEvent {
    enum class Kind : uint8_t {
        BridgeRead,   // a: offset, b: value
        BridgeWrite,  // a: offset, b: value as written (mask bits included)
        CtrlRead,     // a: controller address, b: value (host or RPS DEBI transfer)
        CtrlWrite,    // a: controller address, b: value
        I2cTransfer,  // a: transfer word as uploaded, b: transfer word afterwards
        SerialOut,    // a: SerialTarget, b: serial word delivered
    };
    Kind kind;
    uint32_t a;
    uint32_t b;

    bool operator==(const TraceEvent& o) const { return kind == o.kind && a == o.a && b == o.b; }
};

// Events are kept in memory while enabled (the default), and handed to the
// sink, if one is set, as they happen. With both off, recording is one test.
class Trace {
  public:
    // Runs on the thread that made the access, with the board's lock held,
    // so a sink sees one board's events in the order they happened.
    using Sink = std::function<void(const TraceEvent&)>;

    void Record(TraceEvent::Kind kind, uint32_t a, uint32_t b) {
        if (!enabled_ && !sink_) return;
        if (driverAccess_ &&
            (kind == TraceEvent::Kind::BridgeRead || kind == TraceEvent::Kind::BridgeWrite)) {
            return;
        }
        const TraceEvent e{kind, a, b};
        if (enabled_) events_.push_back(e);
        if (sink_) sink_(e);
    }
    const std::vector<TraceEvent>& Events() const { return events_; }
    void Clear() { events_.clear(); }
    void SetEnabled(bool on) { enabled_ = on; }
    bool Enabled() const { return enabled_; }
    // An empty sink removes the current one.
    void SetSink(Sink sink) { sink_ = std::move(sink); }

    // While alive, bridge register accesses are the driver's own (its
    // interrupt service acknowledging at the bridge), not a request's, and
    // are not recorded; what they cause further (RPS DEBI transfers) is.
    // Made with the board's lock held, like the accesses it covers.
    class DriverAccess {
      public:
        explicit DriverAccess(Trace& trace) : trace_(trace), outer_(trace.driverAccess_) {
            trace_.driverAccess_ = true;
        }
        ~DriverAccess() { trace_.driverAccess_ = outer_; }
        DriverAccess(const DriverAccess&) = delete;
        DriverAccess& operator=(const DriverAccess&) = delete;

      private:
        Trace& trace_;
        const bool outer_;
    };

  private:
    bool enabled_ = true;
    bool driverAccess_ = false;
    std::vector<TraceEvent> events_;
    Sink sink_;
};

inline const char* SerialTargetName(SerialTarget target) {
    static const char* const kNames[] = {"dac0", "dac1", "dac2", "dac3", "trim"};
    const auto i = static_cast<uint32_t>(target);
    return i < 5 ? kNames[i] : "?";
}

}  // namespace vq9sim

#endif
