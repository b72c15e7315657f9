// POSIX implementation of the platform layer's system parts: the last
// error, the threads, the process. The transports are transport_socket.cpp
// and transport_inprocess.cpp.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform.h"
#include "transport.h"

namespace vq9platform {

const uint32_t kErrSharingViolation = EBUSY;
const uint32_t kErrBadHandle = EBADF;
const uint32_t kErrInvalidArgument = EINVAL;
const uint32_t kErrDeviceLost = EPIPE;
const uint32_t kErrNoMemory = ENOMEM;
const uint32_t kErrProtocol = EPROTO;

uint32_t LastError() {
    return static_cast<uint32_t>(errno);
}

void SetLastError(uint32_t code) {
    errno = static_cast<int>(code);
}

namespace {

// Threads that marked their end and have not been closed yet.
struct EndedThreads {
    std::mutex lock;
    std::condition_variable changed;
    std::set<ThreadHandle> ended;
};

// Destroyed when the library is unloaded; by then its threads have ended.
EndedThreads endedThreads;

EndedThreads& Ended() {
    return endedThreads;
}

}  // namespace

void MarkThreadEnding() {
    static_assert(sizeof(pthread_t) <= sizeof(ThreadHandle));
    EndedThreads& e = Ended();
    {
        std::lock_guard<std::mutex> lock(e.lock);
        e.ended.insert(static_cast<ThreadHandle>(::pthread_self()));
    }
    e.changed.notify_all();
}

WaitResult WaitForThread(ThreadHandle thread, uint32_t timeoutMs) {
    if (thread == 0) {
        errno = EINVAL;
        return WaitResult::Failed;
    }
    EndedThreads& e = Ended();
    std::unique_lock<std::mutex> lock(e.lock);
    const bool ended = e.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                          [&] { return e.ended.count(thread) != 0; });
    return ended ? WaitResult::Ended : WaitResult::TimedOut;
}

void CloseThread(ThreadHandle thread) {
    EndedThreads& e = Ended();
    std::lock_guard<std::mutex> lock(e.lock);
    e.ended.erase(thread);
}

// A thread's end takes no lock that an unload (dlclose) holds.
const bool kUnloadWaitsForThreads = true;

bool ProcessEnding() {
    return false;
}

namespace {

struct ExitMark {
    std::mutex lock;
    std::condition_variable changed;
    bool set = false;
};

}  // namespace

ThreadExit::ThreadExit() : mark_(new ExitMark) {}

ThreadExit::~ThreadExit() {
    delete static_cast<ExitMark*>(mark_);
}

void ThreadExit::AtEnd() {
    ExitMark& mark = *static_cast<ExitMark*>(mark_);
    int expected = kRunning;
    const bool returning = state_.compare_exchange_strong(expected, kReturning);
    {
        // Notified under the lock: the waiter may free the mark once it has it.
        std::lock_guard<std::mutex> lock(mark.lock);
        mark.set = true;
        mark.changed.notify_all();
    }
    if (returning) return;
    // Parked on a signal of its own, which outlives the mark and everything.
    static std::mutex* parkLock = new std::mutex;
    static std::condition_variable* never = new std::condition_variable;
    std::unique_lock<std::mutex> lock(*parkLock);
    for (;;) never->wait(lock);
}

void ThreadExit::Claim() {
    int expected = kRunning;
    state_.compare_exchange_strong(expected, kClaimed);
}

WaitResult ThreadExit::Park(ThreadHandle thread, uint32_t timeoutMs) {
    Claim();
    if (state_ == kReturning) return WaitForThread(thread, timeoutMs);
    ExitMark& mark = *static_cast<ExitMark*>(mark_);
    std::unique_lock<std::mutex> lock(mark.lock);
    return mark.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&mark] { return mark.set; })
               ? WaitResult::Ended
               : WaitResult::TimedOut;
}

}  // namespace vq9platform
