// Keeps boards on a real-time clock up to date between requests: counter
// overflows, watchdog time-outs and input edges happen when they are due,
// not only when the next request arrives.
#ifndef VQ9SIM_DRIVER_REALTIME_SYNC_H
#define VQ9SIM_DRIVER_REALTIME_SYNC_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "board.h"

namespace vq9sim {

class RealTimeSync {
  public:
    RealTimeSync(Clock& clock, std::vector<Board*> boards);
    ~RealTimeSync();
    RealTimeSync(const RealTimeSync&) = delete;
    RealTimeSync& operator=(const RealTimeSync&) = delete;

    void Start();
    void Stop();

  private:
    // Inputs changed through the control channel can bring an event closer,
    // so the thread looks again at least this often.
    static constexpr Nanos kMaxSleep = std::chrono::milliseconds(20);
    // Sync handles every event due by now in one go, so events due more
    // often than this are caught up in batches instead of spinning a core.
    static constexpr Nanos kMinSleep = std::chrono::milliseconds(1);

    void Run();

    Clock& clock_;
    std::vector<Board*> boards_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace vq9sim

#endif
