// Runs a piece of a test that could deadlock with a bound: a deadlock becomes
// a failure with a message instead of a test run that never ends.
#ifndef VQ9_TESTS_BOUNDED_RUN_H
#define VQ9_TESTS_BOUNDED_RUN_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

// Runs `body` on a thread of its own and waits at most `limit` for it. The
// threads of a body that did not end cannot be recovered, so the process
// ends with the message.
inline void RunBounded(const char* what, std::chrono::seconds limit, std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([body, done] {
        body();
        done->set_value();
    }).detach();
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not end within %lld s (deadlock)\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
}

#endif
