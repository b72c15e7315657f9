// The transport to boards of the kernel-mode driver on Windows: their device
// interfaces, which SetupAPI lists, opened as files; a request is one
// DeviceIoControl. The driver reaches the caller's memory and reads a FIFO
// fetch's whole record itself, so every request goes down unchanged.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "driver_protocol.h"
#include "transport.h"

namespace vq9platform {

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

bool DeviceGone(DWORD error) {
    return error == ERROR_DEVICE_REMOVED || error == ERROR_DEV_NOT_EXIST ||
           error == ERROR_DEVICE_NOT_CONNECTED;
}

bool Enumerate(const Guid& guid, std::vector<DeviceInterface>* out) {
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

void* Open(const std::string& path) {
    std::wstring widePath;
    if (!Wide(path, &widePath)) {
        ::SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const HANDLE h = ::CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// The kernel's requests on a synchronous handle have no time-out of their
// own; they wait for the driver. A removed device loses the handle.
bool Exchange(void* connection, const vq9protocol::RequestFrame& frame, Reply* reply) {
    DWORD bytes = 0;
    const BOOL ok =
        ::DeviceIoControl(static_cast<HANDLE>(connection), frame.code, frame.in[0].data,
                          frame.in[0].size, frame.out[0].data, frame.out[0].size, &bytes, nullptr);
    if (ok) {
        *reply = Reply{true, 0, bytes};
        return true;
    }
    const DWORD error = ::GetLastError();
    if (DeviceGone(error)) return false;
    // Only a fetch that leaves entries behind hands back bytes with a failure.
    *reply = Reply{false, error, error == drvreq::kStatusMoreEntries ? bytes : 0};
    return true;
}

// A request waiting on the handle ends.
void Disconnect(void* connection) {
    ::CancelIoEx(static_cast<HANDLE>(connection), nullptr);
}

bool Close(void* connection) {
    return ::CloseHandle(static_cast<HANDLE>(connection)) != FALSE;
}

}  // namespace

const Transport kSystemTransport = {true, false, Enumerate, Open, Exchange, Disconnect, Close};

}  // namespace vq9platform
