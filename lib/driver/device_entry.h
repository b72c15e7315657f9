// One installed board as discovery lists it.
#ifndef VQ9_DRIVER_DEVICE_ENTRY_H
#define VQ9_DRIVER_DEVICE_ENTRY_H

#include <string>

struct DeviceEntry {
    std::string path;         // device interface path, opened to reach the driver
    std::string displayName;  // friendly name, else description, else the path cut to 255
};

#endif
