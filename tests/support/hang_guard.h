// Runs a test step that could deadlock on a thread of its own. A step that
// has not returned within its limit is a failure: the stacks of all the
// process's threads are printed (through gdb, where installed) and the
// process ends, instead of holding the test run until its time-out.
#ifndef VQ9_TESTS_HANG_GUARD_H
#define VQ9_TESTS_HANG_GUARD_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

inline void PrintAllStacks() {
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);  // where the system limits tracing
    const std::string command = "gdb -batch -nx -p " + std::to_string(::getpid()) +
                                " -ex 'thread apply all bt' 1>&2 </dev/null";
    if (std::system(command.c_str()) != 0) ::fprintf(stderr, "(no stacks: gdb failed)\n");
}

template <typename Body>
void RunWithHangGuard(const char* what, std::chrono::seconds limit, Body body) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread step([&body, &done] {
        body();
        done.set_value();
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        ::fprintf(stderr, "HANG: %s did not return within %lld s; the threads' stacks:\n", what,
                  static_cast<long long>(limit.count()));
        PrintAllStacks();
        ::_exit(3);
    }
    step.join();
}

#endif
