// Waits for a condition that another thread or process brings about. The
// limit is a hang guard, not a timing check: a loaded machine may take long.
#ifndef VQ9_TESTS_EVENTUALLY_H
#define VQ9_TESTS_EVENTUALLY_H

#include <chrono>
#include <thread>

constexpr auto kEventuallyLimit = std::chrono::seconds(20);

// True once `pred` holds; false when it still does not after the limit.
template <typename Pred>
bool Eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kEventuallyLimit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#endif
