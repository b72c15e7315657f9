#include "realtime_sync.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <chrono>

namespace vq9sim {

namespace {

constexpr auto kBehindPause = std::chrono::milliseconds(2);

}  // namespace

RealTimeSync::RealTimeSync(Clock& clock, std::vector<Board*> boards)
    : clock_(clock), boards_(std::move(boards)) {
    for (Board* b : boards_) b->SetDueListener([this] { Wake(); });
}

RealTimeSync::~RealTimeSync() {
    Stop();
    for (Board* b : boards_) b->SetDueListener(nullptr);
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

void RealTimeSync::Wake() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        woken_ = true;
    }
    wake_.notify_all();
}

// The boards are synced without holding lock_: a board calls Wake with its
// own lock held.
void RealTimeSync::Run() {
    // The default slack of 50 us lets the kernel wake the thread that much
    // later than asked; the smallest one it allows keeps events on time.
#ifdef __linux__
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (stop_) return;
            woken_ = false;
        }
        Nanos due = kNever;
        bool behind = false;
        for (Board* b : boards_) {
            bool boardBehind = false;
            due = std::min(due, b->NextDueTime(&boardBehind));
            behind = behind || boardBehind;
        }
        if (behind) {
            // A board is catching up with the clock: requests take their
            // turn at its lock (a mutex is not fair, and this thread would
            // otherwise take it straight back), and then it goes on.
            std::this_thread::sleep_for(kBehindPause);
            continue;
        }
        std::unique_lock<std::mutex> lock(lock_);
        const auto woken = [this] { return stop_ || woken_; };
        if (due == kNever) {
            wake_.wait(lock, woken);
        } else {
            const Nanos wait = due - clock_.Now();
            if (wait > Nanos::zero()) {
                wake_.wait_until(lock, std::chrono::steady_clock::now() + wait, woken);
            }
        }
    }
}

}  // namespace vq9sim
