// Where simulated time comes from. The board reads the clock at every access
// and computes its time-dependent state (counters, watchdog, input signals)
// from it; nothing in the model ticks on its own.
#ifndef VQ9SIM_CLOCK_H
#define VQ9SIM_CLOCK_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

namespace vq9sim {

// Durations and points in time; a point is the time since the clock's epoch.
using Nanos = std::chrono::nanoseconds;
constexpr Nanos kNever = Nanos(std::numeric_limits<Nanos::rep>::max());

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Nanos Now() const = 0;

    // Called after the clock has moved on by itself (a manual clock's
    // Advance). A real clock never calls it: its users sync when they are
    // accessed or polled.
    using Listener = std::function<void()>;
    virtual int AddListener(Listener) { return 0; }
    virtual void RemoveListener(int) {}
};

// Time that moves only when a test says so.
class ManualClock : public Clock {
  public:
    Nanos Now() const override { return Nanos(now_.load()); }

    // Moves time forward by d and lets every listener catch up, so that all
    // events due up to the new time have happened when Advance returns.
    // Listeners run on the calling thread, in the order they were added.
    void Advance(Nanos d);
    // Moves time forward by d without calling the listeners, as a real clock
    // moves on: events come due and happen at the board's next access. It
    // may be called where Advance may not (inside a board's interrupt
    // listener, whose board's lock a listener takes).
    void Skip(Nanos d);

    int AddListener(Listener listener) override;
    void RemoveListener(int id) override;

  private:
    std::atomic<Nanos::rep> now_{0};
    std::mutex listenersMutex_;
    std::vector<std::pair<int, Listener>> listeners_;
    int nextId_ = 1;
};

// Monotonic wall-clock time, from the moment the clock was made.
class SteadyClock : public Clock {
  public:
    SteadyClock() : epoch_(std::chrono::steady_clock::now()) {}
    Nanos Now() const override {
        return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now() - epoch_);
    }

  private:
    std::chrono::steady_clock::time_point epoch_;
};

}  // namespace vq9sim

#endif
