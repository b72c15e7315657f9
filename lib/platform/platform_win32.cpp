// Windows implementation of the platform layer: boards are reached through
// their kernel-mode driver's device interfaces, which SetupAPI lists, or,
// when VQ9DRV_SIMULATE asks for them, served in process by the simulator
// module.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "driver_protocol.h"
#include "platform.h"
#include "simulated_boards.h"

namespace vq9platform {

const uint32_t kErrSharingViolation = ERROR_SHARING_VIOLATION;

namespace {

// The structure sizes SetupAPI checks in cbSize. They are those of the
// 32-bit system; a 64-bit build passes its own, larger ones.
#if !defined(_WIN64)
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVINFO_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6);
#endif

// A registry name buffer of 512 bytes, with one more character that stays 0
// so that a value filling the buffer is still terminated.
constexpr DWORD kNameBytes = 512;
constexpr size_t kNameChars = kNameBytes / sizeof(wchar_t);

HANDLE ToHandle(DeviceHandle device) {
    return reinterpret_cast<HANDLE>(device);
}

std::string Utf8(const wchar_t* text, size_t length) {
    if (length == 0) return std::string();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr,
                              nullptr);
    }
    return out;
}

bool Wide(const std::string& text, std::wstring* out) {
    out->clear();
    if (text.empty()) return true;
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                        static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                 static_cast<int>(text.size()), &(*out)[0], n) == n;
}

// One registry property of the device as a string, read into the 512-byte
// name buffer; absent when the device has none or it does not fit.
std::optional<std::string> DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property) {
    wchar_t name[kNameChars + 1] = {};
    if (!::SetupDiGetDeviceRegistryPropertyW(set, info, property, nullptr,
                                             reinterpret_cast<PBYTE>(name), kNameBytes, nullptr)) {
        return std::nullopt;
    }
    return Utf8(name, ::wcsnlen(name, kNameChars));
}

// The interface's detail (its device path) and the device it belongs to.
// False when the detail cannot be read; the interface is then skipped.
bool ReadInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface, DeviceInterface* entry) {
    // The size query fails for want of a buffer and reports the size needed.
    DWORD required = 0;
    ::SetupDiGetDeviceInterfaceDetailW(set, iface, nullptr, 0, &required, nullptr);
    // The buffer holds at least the fixed part, whose cbSize is written even
    // when the query reported no size; the detail query then fails.
    const size_t bytes = std::max<size_t>(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
    std::unique_ptr<DWORD[]> storage(new (std::nothrow) DWORD[(bytes + 3) / 4]);
    if (!storage) return false;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.get());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA info;
    std::memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    if (!::SetupDiGetDeviceInterfaceDetailW(set, iface, detail, required, nullptr, &info)) {
        return false;
    }
    const size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    const size_t maxChars = required > pathOffset ? (required - pathOffset) / sizeof(wchar_t) : 0;
    entry->path = Utf8(detail->DevicePath, ::wcsnlen(detail->DevicePath, maxChars));
    entry->friendlyName = DeviceProperty(set, &info, SPDRP_FRIENDLYNAME);
    if (!entry->friendlyName) entry->description = DeviceProperty(set, &info, SPDRP_DEVICEDESC);
    return true;
}

// Handles that can no longer reach their driver: its device was removed,
// or DisconnectDevice cut them off. The kernel's requests on a synchronous
// handle have no time-out of their own; they wait for the driver.
struct LostHandles {
    std::mutex lock;
    std::set<HANDLE> handles;
};

LostHandles& Lost() {
    static LostHandles* instance = new LostHandles;  // lives until the process ends
    return *instance;
}

bool IsLost(HANDLE h) {
    LostHandles& lost = Lost();
    std::lock_guard<std::mutex> guard(lost.lock);
    return lost.handles.count(h) != 0;
}

void MarkLost(HANDLE h) {
    LostHandles& lost = Lost();
    std::lock_guard<std::mutex> guard(lost.lock);
    lost.handles.insert(h);
}

// A simulated board's handle: the address of its Simulated with the low bit
// set, which no kernel handle has (the system keeps their two low bits
// clear). Requests on one handle run one at a time, as a kernel driver's do
// on a synchronous handle.
struct Simulated {
    SimulatedDevice* device;
    std::mutex requestLock;
};
static_assert(alignof(Simulated) > 1);

Simulated* ToSimulated(DeviceHandle device) {
    if (device == kInvalidDevice || (device & 1) == 0) return nullptr;
    return reinterpret_cast<Simulated*>(device & ~DeviceHandle{1});
}

// The simulated device reports errno values; they become the thread's last
// error as the system's codes do.
bool SimulatedResult(bool ok) {
    if (!ok) ::SetLastError(static_cast<DWORD>(errno));
    return ok;
}

DeviceHandle OpenSimulated(const std::string& path) {
    SimulatedDevice* device = OpenSimulatedDevice(path);
    if (!device) {
        SimulatedResult(false);
        return kInvalidDevice;
    }
    Simulated* sim = new (std::nothrow) Simulated{device, {}};
    if (!sim) {
        CloseSimulatedDevice(device);
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return kInvalidDevice;
    }
    return reinterpret_cast<DeviceHandle>(sim) | 1;
}

bool DeviceGone(DWORD error) {
    return error == ERROR_DEVICE_REMOVED || error == ERROR_DEV_NOT_EXIST ||
           error == ERROR_DEVICE_NOT_CONNECTED;
}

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

DeviceHandle OpenDevice(const std::string& path) {
    if (IsSimulatedPath(path)) return OpenSimulated(path);
    std::wstring widePath;
    if (!Wide(path, &widePath)) {
        ::SetLastError(ERROR_INVALID_NAME);
        return kInvalidDevice;
    }
    const HANDLE h = ::CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kInvalidDevice;
    return reinterpret_cast<DeviceHandle>(h);
}

// The driver copies the DMA bytes between its buffer and the memory named in
// the record itself, so every request goes down unchanged.
bool SendRequest(DeviceHandle device, uint32_t code, const void* in, uint32_t inSize, void* out,
                 uint32_t outSize, uint32_t* returned) {
    if (returned) *returned = 0;
    if (device == kInvalidDevice) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (inSize > kMaxRequestBytes || outSize > kMaxRequestBytes) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (IsLost(ToHandle(device))) {
        ::SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    if (Simulated* sim = ToSimulated(device)) {
        std::lock_guard<std::mutex> lock(sim->requestLock);
        return SimulatedResult(
            SendSimulatedRequest(*sim->device, code, in, inSize, out, outSize, returned));
    }
    DWORD bytes = 0;
    const BOOL ok = ::DeviceIoControl(ToHandle(device), code, const_cast<void*>(in), inSize, out,
                                      outSize, &bytes, nullptr);
    if (ok) {
        if (returned) *returned = bytes;
        return true;
    }
    const DWORD error = ::GetLastError();
    if (returned && error == drvreq::kStatusMoreEntries) *returned = bytes;
    if (DeviceGone(error)) MarkLost(ToHandle(device));
    ::SetLastError(error);
    return false;
}

// The driver reads the whole record: it is built here, and the entries are
// copied out of its answer.
bool FetchFifoEntries(DeviceHandle device, uint32_t irqId, uint32_t slots, uint32_t entrySize,
                      void* entries, uint32_t* returned) {
    if (returned) *returned = 0;
    if (Simulated* sim = ToSimulated(device)) {
        if (IsLost(ToHandle(device))) {
            ::SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return false;
        }
        std::lock_guard<std::mutex> lock(sim->requestLock);
        return SimulatedResult(
            FetchSimulatedEntries(*sim->device, irqId, slots, entrySize, entries, returned));
    }
    const uint32_t header = drvreq::FetchHeaderBytes(0);
    const uint64_t total =
        header + uint64_t{slots} * (sizeof(drvreq::FifoSlotDescriptor) + entrySize);
    if (total > kMaxRequestBytes) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<uint8_t> record(static_cast<size_t>(total));
    const drvreq::FetchFifoHeader head{irqId, slots};
    std::memcpy(record.data(), &head, sizeof head);
    drvreq::FifoSlotDescriptor slot{};
    slot.entrySize = entrySize;
    for (uint32_t i = 0; i < slots; ++i) {
        std::memcpy(record.data() + drvreq::FetchHeaderBytes(i), &slot, sizeof slot);
    }
    uint32_t got = 0;
    const bool ok =
        SendRequest(device, drvreq::FETCH_FIFO_BUFFERS, record.data(), static_cast<uint32_t>(total),
                    record.data(), static_cast<uint32_t>(total), &got);
    const DWORD error = ::GetLastError();
    // Whole entries only: the bytes of an entry the count covers in part
    // stay where they are.
    const uint32_t bytes =
        drvreq::FetchedEntryBytes(std::min(got, static_cast<uint32_t>(total)), slots, entrySize);
    if (bytes) std::memcpy(entries, record.data() + drvreq::FetchHeaderBytes(slots), bytes);
    if (returned) *returned = got;
    ::SetLastError(error);
    return ok;
}

bool DeviceLost(DeviceHandle device) {
    return device != kInvalidDevice && IsLost(ToHandle(device));
}

void DisconnectDevice(DeviceHandle device) {
    if (device == kInvalidDevice) return;
    MarkLost(ToHandle(device));
    if (ToSimulated(device)) return;
    ::CancelIoEx(ToHandle(device), nullptr);  // a request waiting on the handle ends
}

bool CloseDevice(DeviceHandle device) {
    if (device == kInvalidDevice) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    {
        // The system may hand the same value out again for another device.
        LostHandles& lost = Lost();
        std::lock_guard<std::mutex> guard(lost.lock);
        lost.handles.erase(ToHandle(device));
    }
    if (Simulated* sim = ToSimulated(device)) {
        CloseSimulatedDevice(sim->device);
        delete sim;
        return true;
    }
    return ::CloseHandle(ToHandle(device)) != FALSE;
}

uint32_t LastError() {
    return ::GetLastError();
}

void SetLastError(uint32_t code) {
    ::SetLastError(code);
}

bool EnumerateInterfaces(const Guid& guid, std::vector<DeviceInterface>* out) {
    if (SimulationRequested()) return SimulatedResult(EnumerateSimulatedBoards(out));
    out->clear();
    static_assert(sizeof(GUID) == sizeof(Guid));
    GUID cls;
    std::memcpy(&cls, &guid, sizeof cls);
    const HDEVINFO set =
        ::SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA iface;
        std::memset(&iface, 0, sizeof iface);
        iface.cbSize = sizeof iface;
        if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &iface)) break;
        DeviceInterface entry;
        if (ReadInterface(set, &iface, &entry)) out->push_back(std::move(entry));
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return true;
}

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
