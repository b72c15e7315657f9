// The Windows platform layer on a system without boards (run under Wine):
// enumeration through SetupAPI, the device open's arguments, request and
// handle errors, and the thread wait. Prints one line per failed check and
// a closing "N passed, N failed" line; the exit code is the failure count.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver_protocol.h"
#include "platform.h"

namespace {

// Counts of passed and failed checks; main prints them and returns g_failed.
int g_passed = 0;
int g_failed = 0;

void Check(bool ok, const char* what, unsigned long detail = 0) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        // The detail is printed in decimal, since it is mostly a system error code or a count.
        std::printf("FAIL: %s (%lu)\n", what, detail);
    }
}

// A file stands in for a device: it opens with the same arguments and
// answers every request with an error, as a device whose driver knows none.
std::string TempFile() {
    char dir[MAX_PATH];
    char path[MAX_PATH];
    // With a unique value of 0, GetTempFileNameA creates the file, so the returned path names an
    // existing file; an empty string tells the caller it failed.
    if (!GetTempPathA(MAX_PATH, dir) || !GetTempFileNameA(dir, "vq9", 0, path)) return "";
    return path;
}

void CheckEnumeration() {
    // Starts with one element, so an empty result shows that the enumeration replaced the vector's
    // contents rather than leaving them.
    std::vector<vq9platform::DeviceInterface> found(1);
    const bool ok = vq9platform::EnumerateInterfaces(drvreq::kInterfaceClass, &found);
    Check(ok, "the board class can be queried", vq9platform::LastError());
    Check(found.empty(), "no board is found", static_cast<unsigned long>(found.size()));
}

void CheckOpenAndRequests() {
    const vq9platform::DeviceHandle missing =
        vq9platform::OpenDevice("\\\\?\\root#vq9#0000#{4d36e96c-e325-11ce-bfc1-08002be10318}");
    // Read at once, before any further call can change the thread's last error.
    const uint32_t missingError = vq9platform::LastError();
    Check(missing == vq9platform::kInvalidDevice, "a missing device does not open");
    Check(missingError == ERROR_FILE_NOT_FOUND || missingError == ERROR_PATH_NOT_FOUND,
          "a missing device reports that it is not there", missingError);

    const std::string path = TempFile();
    // GetLastError is used here because TempFile calls the system directly.
    Check(!path.empty(), "a temporary file", GetLastError());
    if (path.empty()) return;
    const vq9platform::DeviceHandle dev = vq9platform::OpenDevice(path);
    Check(dev != vq9platform::kInvalidDevice, "an existing device opens", GetLastError());
    // Share mode 0: no second handle while the first is open.
    const vq9platform::DeviceHandle second = vq9platform::OpenDevice(path);
    Check(second == vq9platform::kInvalidDevice &&
              vq9platform::LastError() == vq9platform::kErrSharingViolation,
          "the device is opened without sharing", vq9platform::LastError());

    // The output and byte count start at values that a failed request must not leave behind;
    // returned is checked to come back as 0.
    const drvreq::ReadMemIn in{0x100};
    drvreq::ReadMemOut out{0xFFFFFFFFu};
    uint32_t returned = 77;
    const bool sent = vq9platform::SendRequest(dev, drvreq::READ_MEM, &in, sizeof in, &out,
                                               sizeof out, &returned);
    // Only the failure and a nonzero error are required; the exact code is left to the system.
    Check(!sent && vq9platform::LastError() != 0, "a request no driver answers fails");
    Check(returned == 0, "a failed request returns no bytes", returned);

    // Reset so that this check also sees the invalid-handle failure set the count to zero.
    returned = 77;
    Check(!vq9platform::SendRequest(vq9platform::kInvalidDevice, drvreq::READ_MEM, &in, sizeof in,
                                    &out, sizeof out, &returned) &&
              vq9platform::LastError() == ERROR_INVALID_HANDLE && returned == 0,
          "a request on the invalid handle fails", vq9platform::LastError());
    // The stated input size is one byte over kMaxRequestBytes while in is much smaller, so the
    // expected refusal rests on the size alone.
    Check(!vq9platform::SendRequest(dev, drvreq::FETCH_FIFO_BUFFERS, &in,
                                    vq9platform::kMaxRequestBytes + 1, nullptr, 0, nullptr) &&
              vq9platform::LastError() == ERROR_INVALID_PARAMETER,
          "an oversized request is refused", vq9platform::LastError());

    Check(vq9platform::CloseDevice(dev), "the device closes", GetLastError());
    Check(!vq9platform::CloseDevice(vq9platform::kInvalidDevice),
          "the invalid handle does not close");
    // Opening the same path again after CloseDevice shows that the close released the unshared
    // handle opened above.
    const vq9platform::DeviceHandle again = vq9platform::OpenDevice(path);
    Check(again != vq9platform::kInvalidDevice, "the device opens again once closed",
          GetLastError());
    vq9platform::CloseDevice(again);
    DeleteFileA(path.c_str());
}

// Blocks until its event is set, then calls MarkThreadEnding before it returns.
DWORD WINAPI WaitForEvent(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    vq9platform::MarkThreadEnding();
    return 0;
}

void CheckThreadWait() {
    Check(vq9platform::WaitForThread(0, 50) == vq9platform::WaitResult::Failed,
          "waiting for handle 0 fails");
    // Manual-reset and unsignalled, so the thread stays blocked until SetEvent below.
    const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, release, 0, nullptr);
    Check(release && thread, "a thread starts", GetLastError());
    // Without both handles, the waits below would have nothing to wait on.
    if (!release || !thread) return;
    const vq9platform::ThreadHandle h = vq9platform::ToThreadHandle(thread);
    // The thread is still blocked on the event, so a 50 ms wait must time out.
    Check(vq9platform::WaitForThread(h, 50) == vq9platform::WaitResult::TimedOut,
          "a running thread times the wait out");
    SetEvent(release);
    // The 10 s bound only limits a hang; the wait normally ends as soon as the thread returns.
    Check(vq9platform::WaitForThread(h, 10000) == vq9platform::WaitResult::Ended,
          "an ended thread ends the wait");
    vq9platform::CloseThread(h);
    CloseHandle(release);
}

void CheckLastError() {
    vq9platform::SetLastError(ERROR_SHARING_VIOLATION);
    // 32 is the system's own value for ERROR_SHARING_VIOLATION, so the check shows that the
    // platform setter reaches the real last error.
    Check(vq9platform::LastError() == ERROR_SHARING_VIOLATION && GetLastError() == 32,
          "the last error is the system's");
}

}  // namespace

int main() {
    CheckEnumeration();
    CheckOpenAndRequests();
    CheckThreadWait();
    CheckLastError();
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed;
}
