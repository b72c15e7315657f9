// Holds back log lines beyond a few a second, counting what it held back, so
// that a failure that repeats in a loop cannot flood the log.
#ifndef VQ9_CORE_LOG_RATE_LIMIT_H
#define VQ9_CORE_LOG_RATE_LIMIT_H

#include <chrono>
#include <cstdint>
#include <mutex>

class LogRateLimit {
  public:
    static constexpr uint32_t kLinesPerSecond = 5;

    // True when a line may be logged now; *suppressed then receives the
    // number of lines refused since the last one allowed.
    bool Allow(uint32_t* suppressed) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (now - windowStart_ >= std::chrono::seconds(1)) {
            windowStart_ = now;
            linesInWindow_ = 0;
        }
        if (linesInWindow_ >= kLinesPerSecond) {
            ++suppressed_;
            return false;
        }
        ++linesInWindow_;
        *suppressed = suppressed_;
        suppressed_ = 0;
        return true;
    }

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point windowStart_{};
    uint32_t linesInWindow_ = 0;
    uint32_t suppressed_ = 0;
};

#endif
