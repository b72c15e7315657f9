// Unloading vq9drv.dll with a board open and its notification thread
// running, under Wine on a board the library simulates in process: the
// unload runs under the loader lock, where waiting for a thread's end would
// deadlock. FreeLibrary has to return, the interrupt function is not called
// any more, the board is shut down (its interrupt and serial output switched
// off, read through the simulator module, which stays loaded), and the
// library loads and opens the board again. One line per failed check, then "N passed, N failed";
// the exit code is the failure count.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "bridge_regs.h"
#include "driver_protocol.h"
#include "inprocess_module_abi.h"
#include "vq9drv.h"

namespace {

int g_passed = 0;
int g_failed = 0;

void Check(bool ok, const char* what, unsigned long detail = 0) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAIL: %s (0x%lX)\n", what, detail);
    }
}

// A FreeLibrary that never returns ends the process with a message instead.
constexpr DWORD kUnloadLimitMs = 30000;

// The exports this program calls, found by name in the loaded library.
struct Api {
    decltype(&VQ9_OpenBoard) open;
    decltype(&VQ9_CloseBoard) close;
    decltype(&VQ9_GetErrors) errors;
    decltype(&VQ9_InterruptEnable) interruptEnable;
    decltype(&VQ9_CounterModeSet) modeSet;
    decltype(&VQ9_CounterPreload) preload;
    decltype(&VQ9_CounterSoftIndex) softIndex;
    decltype(&VQ9_CounterLoadTrigSet) loadTrigSet;
    decltype(&VQ9_CounterCapFlagsReset) capFlagsReset;
    decltype(&VQ9_CounterIntSourceSet) intSourceSet;
};

template <typename F>
bool Find(HMODULE lib, const char* name, F* f) {
    *f = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
    return *f != nullptr;
}

bool Load(HMODULE lib, Api* api) {
    return Find(lib, "VQ9_OpenBoard", &api->open) && Find(lib, "VQ9_CloseBoard", &api->close) &&
           Find(lib, "VQ9_GetErrors", &api->errors) &&
           Find(lib, "VQ9_InterruptEnable", &api->interruptEnable) &&
           Find(lib, "VQ9_CounterModeSet", &api->modeSet) &&
           Find(lib, "VQ9_CounterPreload", &api->preload) &&
           Find(lib, "VQ9_CounterSoftIndex", &api->softIndex) &&
           Find(lib, "VQ9_CounterLoadTrigSet", &api->loadTrigSet) &&
           Find(lib, "VQ9_CounterCapFlagsReset", &api->capFlagsReset) &&
           Find(lib, "VQ9_CounterIntSourceSet", &api->intSourceSet);
}

Api g_api;
std::atomic<int> g_interrupts{0};

void VQ9_CALL CountInterrupt() {
    g_api.capFlagsReset(0, 0);
    g_api.interruptEnable(0, 1);
    ++g_interrupts;
}

// The open switches the serial output (the DACs) on in ACON1, the shutdown
// switches it off again.
constexpr uint32_t kAcon1SerialOut = 0x40000000;

// A bridge register of board 0, read through the simulator module.
bool ReadBridge(uint32_t address, uint32_t* value) {
    const HMODULE module = ::GetModuleHandleA(vq9platform::kSimulatorModuleFile);
    if (!module) return false;
    using Entry = const Vq9SimulatorModule* (*)();
    using Latest = void* (*)();
    const auto entry = reinterpret_cast<Entry>(
        reinterpret_cast<void*>(::GetProcAddress(module, vq9platform::kSimulatorModuleEntry)));
    const auto latest = reinterpret_cast<Latest>(
        reinterpret_cast<void*>(::GetProcAddress(module, vq9platform::kLatestSimulationEntry)));
    const Vq9SimulatorModule* m = entry ? entry() : nullptr;
    void* sim = latest ? latest() : nullptr;
    void* handle = m && sim ? m->open(sim, 0) : nullptr;
    if (!handle) return false;
    const drvreq::ReadMemIn in{address};
    drvreq::ReadMemOut out{0};
    const Vq9SimBytes request{const_cast<drvreq::ReadMemIn*>(&in), sizeof in};
    const Vq9SimBytes answer{&out, sizeof out};
    uint32_t returned = 0, error = 0;
    const bool ok =
        m->request(handle, drvreq::READ_MEM, &request, 1, &answer, 1, &returned, &error) != 0;
    m->close(handle);
    *value = out.value;
    return ok && returned == sizeof out;
}

struct GuardEvents {
    HANDLE running;
    HANDLE done;
};

DWORD WINAPI UnloadGuard(void* arg) {
    const GuardEvents* events = static_cast<const GuardEvents*>(arg);
    ::SetEvent(events->running);
    if (::WaitForSingleObject(events->done, kUnloadLimitMs) == WAIT_TIMEOUT) {
        std::printf("FAIL: FreeLibrary did not return within %lu ms\n", kUnloadLimitMs);
        std::fflush(stdout);
        // Not ExitProcess: that would wait for the loader lock as well.
        ::TerminateProcess(::GetCurrentProcess(), 100);
    }
    return 0;
}

}  // namespace

int main() {
    HMODULE lib = ::LoadLibraryA("vq9drv.dll");
    Check(lib && Load(lib, &g_api), "vq9drv.dll loads", ::GetLastError());
    if (!lib) return 100;

    g_api.open(0, 0, CountInterrupt, 0);
    Check(g_api.errors(0) == 0, "board 0 opens with an interrupt function", g_api.errors(0));
    g_api.modeSet(0, 0, 0x00AC);  // the 2 MHz time base, down, overflowing each millisecond
    g_api.preload(0, 0, 2000);
    g_api.softIndex(0, 0);
    g_api.loadTrigSet(0, 0, 1);
    g_api.capFlagsReset(0, 0);
    g_api.intSourceSet(0, 0, 1);
    g_api.interruptEnable(0, 1);
    for (int waited = 0; g_interrupts < 5 && waited < 20000; waited += 10) ::Sleep(10);
    Check(g_interrupts >= 5, "the interrupt function runs", g_interrupts.load());
    uint32_t acon1 = 0;
    Check(ReadBridge(bridge::ACON1, &acon1) && (acon1 & kAcon1SerialOut),
          "the open board's serial output is on", acon1);

    // The guard runs before the unload: a thread's start needs the loader lock too.
    GuardEvents events{::CreateEventW(nullptr, TRUE, FALSE, nullptr),
                       ::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    const HANDLE guard = ::CreateThread(nullptr, 0, UnloadGuard, &events, 0, nullptr);
    ::WaitForSingleObject(events.running, INFINITE);
    Check(::FreeLibrary(lib) != FALSE, "FreeLibrary with board 0 open returns", ::GetLastError());
    ::SetEvent(events.done);
    ::WaitForSingleObject(guard, INFINITE);
    Check(::GetModuleHandleA("vq9drv.dll") == nullptr, "the library is unloaded");

    const int atUnload = g_interrupts;
    ::Sleep(100);
    Check(g_interrupts == atUnload, "no interrupt function runs after the unload",
          g_interrupts - atUnload);
    uint32_t ier = 0xFFFFFFFFu;
    Check(ReadBridge(bridge::IER, &ier) && (ier & bridge::IRQ_BOARD) == 0,
          "the shutdown switched the board interrupt off", ier);
    Check(ReadBridge(bridge::ACON1, &acon1) && (acon1 & kAcon1SerialOut) == 0,
          "the shutdown switched the serial output off", acon1);

    lib = ::LoadLibraryA("vq9drv.dll");
    Check(lib && Load(lib, &g_api), "vq9drv.dll loads again", ::GetLastError());
    if (lib) {
        g_api.open(0, 0, nullptr, 0);
        Check(g_api.errors(0) == 0, "board 0 opens again", g_api.errors(0));
        g_api.close(0);
        ::FreeLibrary(lib);
    }
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed;
}
