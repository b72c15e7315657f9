// Windows implementation of the platform layer's system parts: the last
// error, the threads, the process, the library's entry routine. The
// transports are transport_win32.cpp and transport_inprocess.cpp.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include "platform.h"
#include "transport.h"

namespace vq9platform {

const uint32_t kErrSharingViolation = ERROR_SHARING_VIOLATION;
const uint32_t kErrBadHandle = ERROR_INVALID_HANDLE;
const uint32_t kErrInvalidArgument = ERROR_INVALID_PARAMETER;
const uint32_t kErrDeviceLost = ERROR_DEVICE_NOT_CONNECTED;
const uint32_t kErrNoMemory = ERROR_NOT_ENOUGH_MEMORY;
const uint32_t kErrProtocol = ERROR_INVALID_DATA;

uint32_t LastError() {
    return ::GetLastError();
}

void SetLastError(uint32_t code) {
    ::SetLastError(code);
}

namespace {

WaitResult WaitFor(HANDLE object, uint32_t timeoutMs) {
    switch (::WaitForSingleObject(object, timeoutMs)) {
        case WAIT_OBJECT_0:
            return WaitResult::Ended;
        case WAIT_TIMEOUT:
            return WaitResult::TimedOut;
        default:
            return WaitResult::Failed;
    }
}

}  // namespace

// A thread's handle is signalled when the thread has ended: nothing to mark.
void MarkThreadEnding() {}

WaitResult WaitForThread(ThreadHandle thread, uint32_t timeoutMs) {
    if (thread == 0) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return WaitResult::Failed;
    }
    return WaitFor(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(thread)), timeoutMs);
}

// The handle the thread library handed out is the caller's own copy.
void CloseThread(ThreadHandle thread) {
    if (thread != 0) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(thread)));
}

// A thread ends only under the loader lock (its detach notifications), which
// the unload of this library holds while the library's destructors run.
const bool kUnloadWaitsForThreads = false;

namespace {

std::atomic<bool> g_processEnding{false};

// The event a parked thread waits for: nothing ever sets it.
HANDLE NeverSet() {
    static const HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return never;
}

}  // namespace

bool ProcessEnding() {
    return g_processEnding;
}

ThreadExit::ThreadExit() : mark_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ThreadExit::~ThreadExit() {
    if (mark_) ::CloseHandle(static_cast<HANDLE>(mark_));
}

void ThreadExit::AtEnd() {
    int expected = kRunning;
    if (state_.compare_exchange_strong(expected, kReturning)) {
        if (mark_) ::SetEvent(static_cast<HANDLE>(mark_));
        return;
    }
    // Claimed: the mark and the wait in one call. Without the events the
    // thread stops here unmarked, and the unload gives up waiting for it.
    const HANDLE never = NeverSet();
    if (mark_ && never) ::SignalObjectAndWait(static_cast<HANDLE>(mark_), never, INFINITE, FALSE);
    for (;;) ::Sleep(INFINITE);
}

void ThreadExit::Claim() {
    int expected = kRunning;
    state_.compare_exchange_strong(expected, kClaimed);
}

WaitResult ThreadExit::Park(ThreadHandle thread, uint32_t timeoutMs) {
    Claim();
    if (state_ == kReturning) return WaitForThread(thread, timeoutMs);
    if (!mark_) return WaitResult::Failed;
    return WaitFor(static_cast<HANDLE>(mark_), timeoutMs);
}

}  // namespace vq9platform

// The library's entry routine. A process that is ending has ended its other
// threads before the library's destructors run (ProcessEnding); nothing else
// is done here.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        vq9platform::g_processEnding = true;
    }
    return TRUE;
}
