// Simulated boards inside the application: the module the library loads when
// VQ9DRV_SIMULATE is set. The boards, their clock and their drivers are those
// of `vq9sim serve`; requests come as function calls instead of socket frames.
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board.h"
#include "daemon_config.h"
#include "inprocess_module_abi.h"
#include "realtime_sync.h"
#include "regular_file.h"
#include "served_board.h"
#include "sim_driver.h"

namespace {

// Caps the count from the spec and the count taken from a configuration file alike.
constexpr unsigned kMaxBoards = 16;

struct Simulation;
// The most recently created simulation, published through vq9sim_latest. Destroy clears it only
// while it still points at the one being destroyed.
std::atomic<Simulation*> g_latest{nullptr};

// Every vector is indexed by board number. Members are destroyed in reverse order, so sync and the
// drivers go before the boards and the clock they were built on.
struct Simulation {
    vq9sim::SteadyClock clock;
    std::vector<std::unique_ptr<vq9sim::Board>> boards;
    std::vector<vq9sim::ServedBoard> served;
    std::vector<std::unique_ptr<vq9sim::Driver>> drivers;
    std::unique_ptr<vq9sim::RealTimeSync> sync;
};

// One per Open call: the board it opened and the driver session it holds until Close.
struct Handle {
    Simulation* simulation;
    unsigned board;
    vq9sim::Session session;
};

struct Settings {
    unsigned boards = 0;  // 0: as many as the configuration file names, at least one
    std::string config;
    std::string eeprom;
};

// Items are separated by commas, and an item without '=' is taken as the config path. For example,
// "boards=2,cfg.json" gives 2 boards and config cfg.json. Empty items are skipped, and a later
// item overrides an earlier one with the same key.
bool ParseSpec(const std::string& spec, Settings* s, std::string* error) {
    size_t pos = 0;
    // The <= makes the text after the last comma an item too; an empty spec yields one empty item,
    // which is skipped.
    while (pos <= spec.size()) {
        size_t end = spec.find(',', pos);
        if (end == std::string::npos) end = spec.size();
        const std::string item = spec.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string key = eq == std::string::npos ? "config" : item.substr(0, eq);
        const std::string value = eq == std::string::npos ? item : item.substr(eq + 1);
        if (key == "boards") {
            // The value is checked for one or two digits before stoul runs, so stoul cannot throw.
            // "boards=0" and "boards=17" are both rejected.
            if (value.empty() || value.size() > 2 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(value) < 1 || std::stoul(value) > kMaxBoards) {
                *error = "boards must be 1 to 16, not '" + value + "'";
                return false;
            }
            s->boards = static_cast<unsigned>(std::stoul(value));
        } else if (key == "config" && !value.empty()) {
            s->config = value;
        } else if (key == "eeprom" && !value.empty()) {
            s->eeprom = value;
        } else {
            *error = "'" + item + "' is neither boards=N, config=FILE nor eeprom=FILE";
            return false;
        }
    }
    return true;
}

// The number of boards a configuration file describes (its "boards" array).
// A file that cannot be read gives 0; applying it then says why.
unsigned ConfiguredBoards(const std::string& path) {
    std::string text;
    std::string error;
    if (!vq9sim::ReadRegularFile(path, vq9sim::kMaxConfigBytes, &text, &error)) return 0;
    const nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
    // The parse does not throw: text that is not JSON yields a value that is not an object, and
    // that also gives 0.
    if (!config.is_object() || !config.contains("boards") || !config["boards"].is_array()) return 0;
    // Entries beyond 16 are not counted.
    return static_cast<unsigned>(std::min<size_t>(config["boards"].size(), kMaxBoards));
}

// Builds every board before it publishes anything. On any failure the unique_ptr frees what was
// built, and the message is copied into error, truncated to errorSize.
void* Create(const char* spec, char* error, size_t errorSize) {
    std::string message;
    Settings settings;
    auto fail = [&]() -> void* {
        std::snprintf(error, errorSize, "%s", message.c_str());
        return nullptr;
    };
    if (!ParseSpec(spec ? spec : "", &settings, &message)) return fail();
    unsigned count = settings.boards;
    // An explicit boards=N takes precedence over the number of boards the configuration file
    // lists.
    if (count == 0 && !settings.config.empty()) count = ConfiguredBoards(settings.config);
    // With neither a count nor a usable file, one board is created.
    count = std::max(count, 1u);

    auto sim = std::make_unique<Simulation>();
    std::vector<vq9sim::Board*> boards;
    for (unsigned i = 0; i < count; ++i) {
        sim->boards.push_back(std::make_unique<vq9sim::Board>(sim->clock));
        boards.push_back(sim->boards.back().get());
    }
    if (!settings.eeprom.empty()) {
        // The same image is loaded into every board, and the first failure aborts the whole
        // Create.
        for (vq9sim::Board* b : boards) {
            if (!b->LoadEeprom(settings.eeprom, &message)) {
                message = "cannot load EEPROM image: " + message;
                return fail();
            }
        }
    }
    if (!settings.config.empty() && !vq9sim::ApplyDaemonConfig(settings.config, boards, &message)) {
        return fail();
    }
    for (unsigned i = 0; i < count; ++i) {
        vq9sim::Board* b = boards[i];
        {
            // Nothing reads an access record here; it would only grow.
            std::lock_guard<std::recursive_mutex> lock(b->Mutex());
            b->GetTrace().SetEnabled(false);
        }
        sim->served.push_back(vq9sim::DefaultServedBoard(b, i));
        sim->drivers.push_back(std::make_unique<vq9sim::Driver>(*b, sim->served.back().address));
    }
    sim->sync = std::make_unique<vq9sim::RealTimeSync>(sim->clock, boards);
    // The sync is started only after every driver exists, and g_latest is set only on success.
    sim->sync->Start();
    g_latest = sim.get();
    // The caller owns the simulation from here and must pass it back to Destroy.
    return sim.release();
}

void Destroy(void* simulation) {
    Simulation* sim = static_cast<Simulation*>(simulation);
    Simulation* latest = sim;
    // compare_exchange_strong clears g_latest only if it still holds this simulation, so a newer
    // one stays published.
    g_latest.compare_exchange_strong(latest, nullptr);
    // Stopped before the delete, so it no longer works on boards that are about to be freed.
    sim->sync->Stop();
    delete sim;
}

uint32_t BoardCount(void* simulation) {
    return static_cast<uint32_t>(static_cast<Simulation*>(simulation)->boards.size());
}

void BoardInfo(void* simulation, uint32_t board, Vq9SimBoardInfo* info) {
    // A missing name or description is copied as an empty string, and longer text is truncated to
    // the fixed buffers.
    const vq9sim::ServedBoard& s = static_cast<Simulation*>(simulation)->served.at(board);
    std::snprintf(info->friendlyName, sizeof info->friendlyName, "%s",
                  s.friendlyName.value_or("").c_str());
    std::snprintf(info->description, sizeof info->description, "%s",
                  s.description.value_or("").c_str());
}

void* Open(void* simulation, uint32_t board) {
    Simulation* sim = static_cast<Simulation*>(simulation);
    // A board number out of range is reported through errno as ENOENT with a null handle.
    if (board >= sim->drivers.size()) {
        errno = ENOENT;
        return nullptr;
    }
    // With nothrow, a failed allocation becomes ENOMEM instead of an exception.
    Handle* h = new (std::nothrow) Handle{sim, board, {}};
    if (!h) {
        errno = ENOMEM;
        return nullptr;
    }
    sim->drivers[board]->OpenSession(h->session);
    return h;
}

void Close(void* handle) {
    Handle* h = static_cast<Handle*>(handle);
    // The session is closed on the same driver that opened it; the handle is invalid afterwards.
    h->simulation->drivers[h->board]->CloseSession(h->session);
    delete h;
}

// The frame as the socket carries it: the input pieces in a row, the answer
// spread over the output pieces.
int Request(void* handle, uint32_t code, const Vq9SimBytes* in, uint32_t inCount,
            const Vq9SimBytes* out, uint32_t outCount, uint32_t* returned, uint32_t* error) {
    Handle* h = static_cast<Handle*>(handle);
    vq9sim::Driver& driver = *h->simulation->drivers[h->board];
    *returned = 0;
    // A single input piece is used in place. Several pieces are copied one after another, so
    // pieces of 4 and 8 bytes give a 12-byte input.
    const uint8_t* input = inCount ? static_cast<const uint8_t*>(in[0].data) : nullptr;
    uint32_t inputSize = inCount ? in[0].size : 0;
    std::vector<uint8_t> joined;
    if (inCount > 1) {
        try {
            for (uint32_t i = 0; i < inCount; ++i) {
                const uint8_t* piece = static_cast<const uint8_t*>(in[i].data);
                joined.insert(joined.end(), piece, piece + in[i].size);
            }
        } catch (const std::bad_alloc&) {
            *error = ENOMEM;
            return 0;
        }
        input = joined.data();
        inputSize = static_cast<uint32_t>(joined.size());
    }
    size_t capacity = 0;
    // The capacity passed to the driver is the total size of all output pieces.
    for (uint32_t i = 0; i < outCount; ++i) capacity += out[i].size;
    vq9sim::Answer a =
        driver.HandleFrame(h->session, code, input, inputSize, static_cast<uint32_t>(capacity));
    size_t done = 0;
    // An answer longer than the capacity is truncated. For example, output pieces of 4 and 8 bytes
    // and a 10-byte answer put 4 bytes in the first piece and 6 in the second, and returned is 10.
    const size_t n = std::min(a.out.size(), capacity);
    for (uint32_t i = 0; i < outCount && done < n; ++i) {
        const size_t piece = std::min<size_t>(out[i].size, n - done);
        if (piece) std::memcpy(out[i].data, a.out.data() + done, piece);
        done += piece;
    }
    *returned = static_cast<uint32_t>(n);
    *error = a.success ? 0 : (a.error ? a.error : EIO);
    return a.success ? 1 : 0;
}

// Aggregate initialisation, so the entries must follow the field order of Vq9SimulatorModule, with
// the version first.
const Vq9SimulatorModule kModule = {
    vq9platform::kSimulatorModuleVersion,
    Create,
    Destroy,
    BoardCount,
    BoardInfo,
    Open,
    Close,
    Request,
};

}  // namespace

#ifdef _WIN32
// Makes the two extern "C" entry points visible outside the shared library.
#define VQ9SIM_MODULE_EXPORT __declspec(dllexport)
#else
#define VQ9SIM_MODULE_EXPORT __attribute__((visibility("default")))
#endif

// The entry point a loader of this module looks up; it returns the static function table.
extern "C" VQ9SIM_MODULE_EXPORT const Vq9SimulatorModule* vq9sim_module() {
    return &kModule;
}

// Null when no simulation is live or when the latest one has been destroyed.
extern "C" VQ9SIM_MODULE_EXPORT void* vq9sim_latest() {
    return g_latest.load();
}
