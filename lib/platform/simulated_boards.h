// Simulated boards served inside the application by the simulator module,
// when VQ9DRV_SIMULATE asks for them: enumeration finds them instead of the
// boards in the device directory, and their devices answer requests by
// calling the module.
#ifndef VQ9_PLATFORM_SIMULATED_BOARDS_H
#define VQ9_PLATFORM_SIMULATED_BOARDS_H

#include <memory>
#include <string>
#include <vector>

#include "platform.h"

namespace vq9platform {

class Simulation;

// An open simulated device; keeps its simulation alive.
struct SimulatedDevice {
    std::shared_ptr<Simulation> simulation;
    void* handle;
};

// True when VQ9DRV_SIMULATE is set and not empty.
bool SimulationRequested();

// The boards of the simulation VQ9DRV_SIMULATE describes, made when first
// asked for (loading the module) and kept while the text stays the same.
// False with errno set when the module cannot be loaded or refuses the text;
// the reason is written to standard error once.
bool EnumerateSimulatedBoards(std::vector<DeviceInterface>* out);

// True for a path that EnumerateSimulatedBoards handed out.
bool IsSimulatedPath(const std::string& path);

// Null with errno set on failure.
SimulatedDevice* OpenSimulatedDevice(const std::string& path);
void CloseSimulatedDevice(SimulatedDevice* device);
bool SendSimulatedRequest(SimulatedDevice& device, uint32_t code, const void* in, uint32_t inSize,
                          void* out, uint32_t outSize, uint32_t* returned);
bool FetchSimulatedEntries(SimulatedDevice& device, uint32_t irqId, uint32_t slots,
                           uint32_t entrySize, void* entries, uint32_t* returned);

}  // namespace vq9platform

#endif
