// Ordered record of every access made to a simulated board, for tests and
// for the daemon's trace output.
#ifndef VQ9SIM_TRACE_H
#define VQ9SIM_TRACE_H

#include <cstdint>
#include <vector>

namespace vq9sim {

struct TraceEvent {
    enum class Kind : uint8_t {
        BridgeRead,   // a: offset, b: value
        BridgeWrite,  // a: offset, b: value as written (mask bits included)
        CtrlRead,     // a: controller address, b: value
        CtrlWrite,    // a: controller address, b: value
    };
    Kind kind;
    uint32_t a;
    uint32_t b;

    bool operator==(const TraceEvent& o) const { return kind == o.kind && a == o.a && b == o.b; }
};

class Trace {
  public:
    void Record(TraceEvent::Kind kind, uint32_t a, uint32_t b) {
        if (enabled_) events_.push_back({kind, a, b});
    }
    const std::vector<TraceEvent>& Events() const { return events_; }
    void Clear() { events_.clear(); }
    void SetEnabled(bool on) { enabled_ = on; }

  private:
    bool enabled_ = true;
    std::vector<TraceEvent> events_;
};

}  // namespace vq9sim

#endif
