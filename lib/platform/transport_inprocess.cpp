// The transport to boards simulated inside the application by the simulator
// module, which the library loads when VQ9DRV_SIMULATE asks for simulated
// boards: enumeration finds them instead of the system's boards, and their
// requests are calls into the module.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "inprocess_module_abi.h"
#include "transport.h"

namespace vq9platform {

namespace {

constexpr char kPathPrefix[] = "simulated:board";

#ifdef _WIN32

std::wstring Wide(const char* text) {
    return std::wstring(text, text + std::strlen(text));
}

// The module's entry, the module looked for beside this library first, then
// where the system looks; null with the reason in *error.
void* ModuleEntry(std::string* error) {
    std::vector<std::wstring> candidates;
    HMODULE self = nullptr;
    wchar_t path[MAX_PATH];
    if (::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&ModuleEntry), &self)) {
        const DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
        std::wstring dir(path, n < MAX_PATH ? n : 0);
        const size_t slash = dir.find_last_of(L"\\/");
        if (slash != std::wstring::npos) {
            candidates.push_back(dir.substr(0, slash + 1) + Wide(kSimulatorModuleFile));
        }
    }
    candidates.push_back(Wide(kSimulatorModuleFile));
    HMODULE lib = nullptr;
    for (const std::wstring& c : candidates) {
        lib = ::LoadLibraryW(c.c_str());
        if (lib) break;
    }
    if (!lib) {
        *error = "cannot load " + std::string(kSimulatorModuleFile) + " (error " +
                 std::to_string(::GetLastError()) + ")";
        return nullptr;
    }
    // Never unloaded: its threads may run until the simulation ends, and a
    // simulation outlives the unload of this library (Current).
    HMODULE pinned = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(lib), &pinned);
    return reinterpret_cast<void*>(::GetProcAddress(lib, kSimulatorModuleEntry));
}

#else

void* ModuleEntry(std::string* error) {
    std::vector<std::string> candidates;
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&ModuleEntry), &self) && self.dli_fname) {
        std::string dir = self.dli_fname;
        const size_t slash = dir.rfind('/');
        if (slash != std::string::npos) {
            candidates.push_back(dir.substr(0, slash + 1) + kSimulatorModuleFile);
        }
    }
    candidates.push_back(kSimulatorModuleFile);
    void* lib = nullptr;
    for (const std::string& c : candidates) {
        // Never unloaded: its threads may run until the simulation ends.
        lib = ::dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (lib) break;
    }
    if (!lib) {
        const char* why = ::dlerror();
        *error = why ? why : "cannot load the simulator module";
        return nullptr;
    }
    return ::dlsym(lib, kSimulatorModuleEntry);
}

#endif

const Vq9SimulatorModule* LoadModule(std::string* error) {
    static std::mutex lock;
    static const Vq9SimulatorModule* module = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (module) return module;
    void* found = ModuleEntry(error);
    if (!found && !error->empty()) return nullptr;
    using Entry = const Vq9SimulatorModule* (*)();
    const Entry entry = reinterpret_cast<Entry>(found);
    const Vq9SimulatorModule* m = entry ? entry() : nullptr;
    if (!m || m->version != kSimulatorModuleVersion) {
        *error = std::string(kSimulatorModuleFile) + " is not a simulator module of this library";
        return nullptr;
    }
    module = m;
    return module;
}

}  // namespace

class Simulation {
  public:
    Simulation(const Vq9SimulatorModule* module, void* simulation, std::string spec)
        : module_(module), simulation_(simulation), spec_(std::move(spec)) {}
    ~Simulation() { module_->destroy(simulation_); }
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    const Vq9SimulatorModule& Module() const { return *module_; }
    void* Handle() const { return simulation_; }
    const std::string& Spec() const { return spec_; }

  private:
    const Vq9SimulatorModule* module_;
    void* simulation_;
    std::string spec_;
};

namespace {

// The simulation enumeration made last. Open devices hold it too, so one
// that the text no longer describes ends with its last device.
std::mutex currentLock;
std::shared_ptr<Simulation>& Current() {
#ifdef _WIN32
    // Kept until the process ends: ending a simulation waits for its
    // threads, which the unload of this library cannot do (a thread ends
    // only under the loader lock that the unload holds).
    static std::shared_ptr<Simulation>* current = new std::shared_ptr<Simulation>;
    return *current;
#else
    static std::shared_ptr<Simulation> current;
    return current;
#endif
}

void Report(const std::string& spec, const std::string& message) {
    static std::mutex lock;
    static std::string reported;
    std::lock_guard<std::mutex> guard(lock);
    if (reported == spec + message) return;
    reported = spec + message;
    std::fprintf(stderr, "vq9drv: %s=%s: %s\n", kSimulateVariable, spec.c_str(), message.c_str());
}

std::shared_ptr<Simulation> Described(int* error) {
    const char* text = std::getenv(kSimulateVariable);
    const std::string spec = text ? text : "";
    std::lock_guard<std::mutex> guard(currentLock);
    std::shared_ptr<Simulation>& current = Current();
    if (current && current->Spec() == spec) return current;
    std::string message;
    const Vq9SimulatorModule* module = LoadModule(&message);
    if (!module) {
        Report(spec, message);
        *error = ENOENT;
        return nullptr;
    }
    char why[512] = {};
    void* sim = module->create(spec.c_str(), why, sizeof why);
    if (!sim) {
        Report(spec, why);
        *error = EINVAL;
        return nullptr;
    }
    current = std::make_shared<Simulation>(module, sim, spec);
    return current;
}

// An open simulated device; keeps its simulation alive.
struct SimulatedDevice {
    std::shared_ptr<Simulation> simulation;
    void* handle;
};

// The module reports errno values; they become the thread's last error as
// the system's codes do.
template <typename T>
T Failed(T result) {
    SetLastError(static_cast<uint32_t>(errno));
    return result;
}

bool Enumerate(const Guid&, std::vector<DeviceInterface>* out) {
    out->clear();
    int error = 0;
    const std::shared_ptr<Simulation> sim = Described(&error);
    if (!sim) {
        errno = error;
        return Failed(false);
    }
    const uint32_t count = sim->Module().boardCount(sim->Handle());
    for (uint32_t i = 0; i < count; ++i) {
        Vq9SimBoardInfo info{};
        sim->Module().boardInfo(sim->Handle(), i, &info);
        DeviceInterface entry;
        entry.path = kPathPrefix + std::to_string(i);
        if (info.friendlyName[0]) entry.friendlyName = info.friendlyName;
        if (info.description[0]) entry.description = info.description;
        out->push_back(std::move(entry));
    }
    return true;
}

void* Open(const std::string& path) {
    std::shared_ptr<Simulation> sim;
    {
        std::lock_guard<std::mutex> guard(currentLock);
        sim = Current();
    }
    const std::string number = path.substr(sizeof kPathPrefix - 1);
    if (!sim || number.empty() || number.size() > 2 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        errno = ENOENT;
        return Failed(nullptr);
    }
    void* handle = sim->Module().open(sim->Handle(), static_cast<uint32_t>(std::stoul(number)));
    if (!handle) return Failed(nullptr);
    SimulatedDevice* dev = new (std::nothrow) SimulatedDevice{sim, handle};
    if (!dev) {
        sim->Module().close(handle);
        errno = ENOMEM;
        return Failed(nullptr);
    }
    return dev;
}

bool Exchange(void* connection, const vq9protocol::RequestFrame& frame, Reply* reply) {
    SimulatedDevice& dev = *static_cast<SimulatedDevice*>(connection);
    Vq9SimBytes in[2];
    for (int i = 0; i < frame.inCount; ++i) in[i] = {frame.in[i].data, frame.in[i].size};
    Vq9SimBytes out[2];
    for (int i = 0; i < frame.outCount; ++i) out[i] = {frame.out[i].data, frame.out[i].size};
    uint32_t returned = 0, error = 0;
    const int ok = dev.simulation->Module().request(
        dev.handle, frame.code, in, static_cast<uint32_t>(frame.inCount), out,
        static_cast<uint32_t>(frame.outCount), &returned, &error);
    *reply = Reply{ok != 0, error, returned};
    return true;
}

// The module has no connection to break: the device's lost mark alone cuts a
// simulated board off.
void Disconnect(void*) {}

bool Close(void* connection) {
    SimulatedDevice* dev = static_cast<SimulatedDevice*>(connection);
    dev->simulation->Module().close(dev->handle);
    delete dev;
    return true;
}

}  // namespace

bool SimulationRequested() {
    const char* text = std::getenv(kSimulateVariable);
    return text && *text;
}

bool IsSimulatedPath(const std::string& path) {
    return path.compare(0, sizeof kPathPrefix - 1, kPathPrefix) == 0;
}

const Transport kInProcessTransport = {false, true, Enumerate, Open, Exchange, Disconnect, Close};

}  // namespace vq9platform
