// Keeps boards on a real-time clock up to date between requests: counter
// overflows, watchdog time-outs and input edges happen when they are due,
// not only when the next request arrives.
#ifndef VQ9SIM_DAEMON_REALTIME_SYNC_H
#define VQ9SIM_DAEMON_REALTIME_SYNC_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "board.h"

namespace vq9sim {

// One thread sleeps until the earliest event of any board is due and then
// brings the boards up to the clock. A request or an input change that makes
// an event due sooner wakes it at once (the boards' due listener). The
// thread asks the kernel for the smallest timer slack, so it wakes within
// about one timer wake-up of the event.
class RealTimeSync {
  public:
    // Becomes the due listener of every board until destroyed.
    RealTimeSync(Clock& clock, std::vector<Board*> boards);
    ~RealTimeSync();
    RealTimeSync(const RealTimeSync&) = delete;
    RealTimeSync& operator=(const RealTimeSync&) = delete;

    void Start();
    void Stop();

  private:
    void Run();
    void Wake();

    Clock& clock_;
    std::vector<Board*> boards_;
    std::mutex lock_;  // taken after a board's lock, never before it
    std::condition_variable wake_;
    bool woken_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace vq9sim

#endif
