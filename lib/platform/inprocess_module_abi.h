// The interface between the library and the simulator module that serves
// simulated boards inside the application (VQ9DRV_SIMULATE). The library
// loads the module at run time and finds one entry in it,
// kSimulatorModuleEntry, which returns the table below; everything crosses
// as plain C types, so the module may be built apart from the library.
//
// A request is answered as the daemon answers a frame that arrives over a
// board's socket: the same simulated driver and board model, and the library
// frames it the same way (request_frame.h), so that the DMA copy requests
// come with the caller's bytes and a FIFO fetch comes described by its
// numbers.
#ifndef VQ9_PLATFORM_INPROCESS_MODULE_ABI_H
#define VQ9_PLATFORM_INPROCESS_MODULE_ABI_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct Vq9SimBoardInfo {
    char friendlyName[128];
    char description[128];
};

// One piece of a request's input, or of where its answer goes.
struct Vq9SimBytes {
    void* data;
    uint32_t size;
};

struct Vq9SimulatorModule {
    uint32_t version;  // kSimulatorModuleVersion

    // Simulated boards as `spec` asks for them: comma-separated items
    // "boards=N", "config=FILE" (the daemon's configuration file) and
    // "eeprom=FILE"; an item without "=" is a configuration file. The boards
    // run on the real-time clock from now on. Null with a message in `error`
    // when the text or a file is not usable.
    void* (*create)(const char* spec, char* error, size_t errorSize);
    // Ends the simulation. No handle of it may be open any more.
    void (*destroy)(void* simulation);
    uint32_t (*boardCount)(void* simulation);
    void (*boardInfo)(void* simulation, uint32_t board, Vq9SimBoardInfo* info);

    // A handle on a board; null with errno set when there is no such board.
    void* (*open)(void* simulation, uint32_t board);
    void (*close)(void* handle);

    // One request frame: its input is the `inCount` pieces in order, its
    // answer fills the `outCount` pieces in order and *returned gets the
    // number of answer bytes; a failure gives the errno value or driver
    // status in *error (and may carry answer bytes). Returns 1 on success,
    // 0 on failure.
    int (*request)(void* handle, uint32_t code, const Vq9SimBytes* in, uint32_t inCount,
                   const Vq9SimBytes* out, uint32_t outCount, uint32_t* returned, uint32_t* error);
};

}  // extern "C"

namespace vq9platform {

constexpr uint32_t kSimulatorModuleVersion = 2;
constexpr char kSimulatorModuleEntry[] = "vq9sim_module";
// Test side: a second entry, void* (*)(), returns the simulation the module
// made last and has not ended (null: none), so that a test reaches the
// boards through the table above after the library has let go of them.
constexpr char kLatestSimulationEntry[] = "vq9sim_latest";
#ifdef _WIN32
constexpr char kSimulatorModuleFile[] = "vq9sim-inprocess.dll";
#else
constexpr char kSimulatorModuleFile[] = "libvq9sim-inprocess.so";
#endif
// The environment variable that asks for simulated boards in process.
constexpr char kSimulateVariable[] = "VQ9DRV_SIMULATE";

}  // namespace vq9platform

#endif
