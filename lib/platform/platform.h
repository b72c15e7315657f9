// The operating-system seam of the library. Everything the library needs
// from the system is declared here once. The system's own parts (threads,
// the last error) have one source per system (platform_posix.cpp,
// platform_win32.cpp), chosen when the library is built; devices reach their
// driver through a transport (transport.h), chosen per device when it is
// opened. Nothing above this layer includes a system header.
//
// Error reporting: every operation that can fail returns a failure value and
// leaves the system's own error code in the calling thread's last error
// (LastError). On POSIX systems that is an errno value, on Windows the code
// that GetLastError returns.
#ifndef VQ9_PLATFORM_PLATFORM_H
#define VQ9_PLATFORM_PLATFORM_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "guid.h"

namespace vq9platform {

// An open device of the board's driver.
using DeviceHandle = intptr_t;
constexpr DeviceHandle kInvalidDevice = -1;

// A thread as the thread library hands it out (ACE_hthread_t, widened).
using ThreadHandle = uint64_t;

// Widens the thread library's handle: an integer on POSIX systems, a pointer
// on Windows.
template <typename H>
ThreadHandle ToThreadHandle(H handle) {
    if constexpr (std::is_pointer_v<H>) {
        return static_cast<ThreadHandle>(reinterpret_cast<uintptr_t>(handle));
    } else {
        return static_cast<ThreadHandle>(handle);
    }
}

// Device interface class identifier, as the driver protocol defines it.
using Guid = vq9protocol::Guid;

// One board's device interface as enumeration finds it.
struct DeviceInterface {
    std::string path;                         // opened with OpenDevice
    std::optional<std::string> friendlyName;  // absent when the system has none
    std::optional<std::string> description;   // absent when the system has none
};

// Last error code after another process holds the device open.
extern const uint32_t kErrSharingViolation;

// Opens the device at `path` for reading and writing, exclusively for this
// process: other handles of this process may be open on the same device,
// a device held by another process is refused with kErrSharingViolation.
// Returns kInvalidDevice on failure.
DeviceHandle OpenDevice(const std::string& path);

// Sends one synchronous request and blocks until the driver completes it.
// `in` holds inSize bytes; up to outSize bytes of the answer are stored at
// `out` and their number at *returned (if not null). Returns false when the
// device is invalid, the transport fails or the driver rejects the request.
// A driver may hand back bytes with a failure status (a fetch that leaves
// entries behind): *returned then counts them; it is 0 for every other
// failure. Any thread may send on any handle: requests on one
// handle are answered one at a time, requests on different handles run side
// by side, so a request that blocks in the driver (waiting for a
// notification) holds up only its own handle.
//
// Where the driver is a daemon behind a socket, one that does not take or
// answer a request (WAIT_NOTIFY excepted, which waits as long as it takes)
// within kRequestTimeoutMs fails it with ETIMEDOUT. The handle is then lost
// (DeviceLost), as after a failed transport: an answer that came late would
// otherwise be taken for the answer of the next request. A kernel driver's
// requests wait for the driver.
bool SendRequest(DeviceHandle device, uint32_t code, const void* in, uint32_t inSize, void* out,
                 uint32_t outSize, uint32_t* returned);

// Builds instrumented by a sanitizer run several times slower, the daemons
// they start as much as the library, and on a loaded machine more: their
// waits for another thread or process are this many times longer, so that
// they show faults rather than their own slowness.
#ifdef VQ9_SLOW_BUILD_FACTOR
constexpr int kSlowBuildFactor = VQ9_SLOW_BUILD_FACTOR;
#else
constexpr int kSlowBuildFactor = 1;
#endif

// How long a request, and the open of a device, waits for a daemon.
constexpr int kRequestTimeoutMs = 5000 * kSlowBuildFactor;

// True once `device` can no longer reach its driver: the transport failed
// (the driver went away) or a request got no answer in time. Every later
// request on it fails at once with EPIPE; only a new handle reaches the
// driver again.
bool DeviceLost(DeviceHandle device);

// Cuts `device` off from its driver as a failed transport would: a request
// waiting on it (a WAIT_NOTIFY) ends at once with a failure, and so does
// every later one. Any thread may call it while another sends on the
// handle; the handle still has to be closed, but not while this runs.
void DisconnectDevice(DeviceHandle device);

// The most bytes one request carries each way: its input (with the bytes of
// a DMA write) and its output. SendRequest refuses a larger one with the
// system's invalid-argument code.
constexpr uint32_t kMaxRequestBytes = 1u << 24;

// FETCH_FIFO_BUFFERS for `slots` slots of `entrySize` bytes of the driver's
// interrupt source `irqId`, without the caller building its record: the
// driver is sent the record of the protocol (the header, one descriptor per
// slot with entrySize at +12, a zeroed entry area) or, where the transport
// can say the same in fewer bytes, just those numbers. The filled entries are
// stored at `entries` (room for slots × entrySize bytes), and *returned
// gets the byte count the driver returns for the record: the header and
// descriptors, plus entrySize per filled entry. Fails like SendRequest; a
// fetch that leaves entries behind fails with drvreq::kStatusMoreEntries and
// carries the entries it moved.
bool FetchFifoEntries(DeviceHandle device, uint32_t irqId, uint32_t slots, uint32_t entrySize,
                      void* entries, uint32_t* returned);

// Closes a device handle. Returns false for an invalid handle.
bool CloseDevice(DeviceHandle device);

// The calling thread's last error code, and setting it.
uint32_t LastError();
void SetLastError(uint32_t code);

// Enumerates the present boards whose device interfaces belong to class
// `guid`, in a stable order (the same boards give the same order). An entry
// whose details cannot be read is skipped and later entries move up. Returns
// false when the class cannot be queried at all; *out is then empty.
bool EnumerateInterfaces(const Guid& guid, std::vector<DeviceInterface>* out);

// Waiting for a thread to end.
enum class WaitResult { Ended, TimedOut, Failed };

// Called by a thread that others wait for, as the last step of its body: from
// then on WaitForThread reports it ended. The thread library still reaps the
// thread as usual (for an ACE task, its wait()).
void MarkThreadEnding();

// Waits up to timeoutMs for `thread` to mark its end. Does not reap it.
// Returns Failed for handle 0.
WaitResult WaitForThread(ThreadHandle thread, uint32_t timeoutMs);

// Releases what the platform keeps for a thread that was waited for. Call it
// once the thread has ended and before it is reaped.
void CloseThread(ThreadHandle thread);

// ---- Threads at the library's unload ----
//
// Where a thread ends only under a lock that the library's unload holds
// (Windows: the loader lock, held while the unloading library's destructors
// run), the unload may neither wait for a thread to end nor let one run on
// in the library's code, which goes away with the unload. A thread that the
// unload may have to stop ends its body with ThreadExit::AtEnd; the unload
// claims it with Park. A parked thread waits in the system until the process
// ends: its mark and that wait are one system call, so no instruction of the
// library runs after the mark.

// False where the unload may not wait for a thread to end.
extern const bool kUnloadWaitsForThreads;

// True once the process is ending: the system has ended the other threads
// already, wherever they were, and the locks they held stay held. The
// library's own state is then left as it is.
bool ProcessEnding();

class ThreadExit {
  public:
    ThreadExit();
    ~ThreadExit();
    ThreadExit(const ThreadExit&) = delete;
    ThreadExit& operator=(const ThreadExit&) = delete;

    // The last step of the thread's body: returns, unless the unload has
    // claimed the thread; then it never returns.
    void AtEnd();

    // For the unload: claims the thread, so that it parks at AtEnd. Claim
    // before asking the thread to end, so that it cannot end past the claim.
    void Claim();

    // Claims the thread and waits up to timeoutMs for it to park. Ended when
    // it parked, or when it had passed AtEnd before the claim and `thread`
    // (0: not known) has ended since; TimedOut while it may still run in
    // the library. The thread has to be asked to end as usual.
    WaitResult Park(ThreadHandle thread, uint32_t timeoutMs);

  private:
    enum : int { kRunning, kClaimed, kReturning };
    std::atomic<int> state_{kRunning};
    void* mark_;  // the system's one-shot signal
};

}  // namespace vq9platform

#endif
