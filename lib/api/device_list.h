// The installed boards: entry n is the board of handle n.
#ifndef VQ9_API_DEVICE_LIST_H
#define VQ9_API_DEVICE_LIST_H

#include <cstdint>
#include <vector>

#include "device_entry.h"
#include "platform.h"

class DeviceList {
  public:
    // The process's list, created empty on first use; null if it cannot be
    // created. Use and destroy only while holding the board-list mutex.
    static DeviceList* Instance();
    // Destroys the list; the next Instance() creates a new, empty one.
    static void Destroy();

    // Forgets all entries and lists the present boards of class `guid`
    // again. Returns the number of entries.
    uint32_t EnumerateDevices(const vq9platform::Guid& guid);

    uint32_t Count() const { return static_cast<uint32_t>(entries_.size()); }
    const DeviceEntry& Entry(uint32_t index) const { return entries_.at(index); }

  private:
    DeviceList() = default;

    vq9platform::Guid guid_{};
    std::vector<DeviceEntry> entries_;
};

#endif
