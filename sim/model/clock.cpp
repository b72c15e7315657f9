#include "clock.h"

#include <algorithm>

namespace vq9sim {

void ManualClock::Advance(Nanos d) {
    if (d < Nanos::zero()) return;
    now_ += d.count();
    // The registry stays locked while listeners run, so a board being
    // destroyed waits until it is no longer called.
    std::lock_guard<std::mutex> lock(listenersMutex_);
    for (auto& [id, listener] : listeners_) listener();
}

void ManualClock::Skip(Nanos d) {
    if (d > Nanos::zero()) now_ += d.count();
}

int ManualClock::AddListener(Listener listener) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners_.emplace_back(nextId_, std::move(listener));
    return nextId_++;
}

void ManualClock::RemoveListener(int id) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [id](const auto& l) { return l.first == id; }),
                     listeners_.end());
}

}  // namespace vq9sim
