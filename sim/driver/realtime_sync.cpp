/*
 * Runs one thread that syncs every board under lock_, then sleeps until the earliest board's next
 * due time, clamped to kMinSleep..kMaxSleep. Stop sets stop_ under the lock, wakes the thread and
 * joins it.
 */
#include "realtime_sync.h"

#include <algorithm>

namespace vq9sim {

RealTimeSync::RealTimeSync(Clock& clock, std::vector<Board*> boards)
    : clock_(clock), boards_(std::move(boards)) {}

RealTimeSync::~RealTimeSync() {
    Stop();
}

void RealTimeSync::Start() {
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void RealTimeSync::Stop() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RealTimeSync::Run() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!stop_) {
        Nanos due = clock_.Now() + kMaxSleep;
        for (Board* b : boards_) {
            b->Sync();
            due = std::min(due, b->NextDueTime());
        }
        // A due time 0.3 ms ahead, or already past, still waits 1 ms.
        const Nanos wait = std::max(kMinSleep, due - clock_.Now());
        wake_.wait_for(lock, wait, [this] { return stop_; });
    }
}

}  // namespace vq9sim
