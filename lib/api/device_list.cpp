/*
 * Keeps the process's one list of installed boards: Instance makes it on first use, Destroy
 * deletes it so the next Instance starts empty, and EnumerateDevices replaces every entry with
 * what the platform reports.
 */
#include "device_list.h"

#include <ace/Guard_T.h>
#include <ace/Object_Manager.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <new>

namespace {

// Display names longer than this are cut, as the name buffer holds 255
// characters and a terminator.
constexpr size_t kMaxDisplayName = 255;

DeviceList* g_list = nullptr;

}  // namespace

DeviceList* DeviceList::Instance() {
    if (g_list) return g_list;
    // During ACE start-up or shutdown the list is made without the singleton lock; a failed
    // allocation returns null and is retried on the next call.
    if (ACE_Object_Manager::starting_up() || ACE_Object_Manager::shutting_down()) {
        g_list = new (std::nothrow) DeviceList;
        return g_list;
    }
    ACE_Recursive_Thread_Mutex* lock = nullptr;
    if (ACE_Object_Manager::get_singleton_lock(lock) != 0 || !lock) return nullptr;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*lock);
    if (!g_list) g_list = new (std::nothrow) DeviceList;
    return g_list;
}

void DeviceList::Destroy() {
    delete g_list;
    g_list = nullptr;
}

uint32_t DeviceList::EnumerateDevices(const vq9platform::Guid& guid) {
    guid_ = guid;
    entries_.clear();
    std::vector<vq9platform::DeviceInterface> found;
    if (!vq9platform::EnumerateInterfaces(guid, &found)) return 0;
    for (vq9platform::DeviceInterface& d : found) {
        // Name order: friendly name, else description, else the path cut to 255 characters.
        std::string name = d.friendlyName  ? *d.friendlyName
                           : d.description ? *d.description
                                           : d.path.substr(0, kMaxDisplayName);
        entries_.push_back(DeviceEntry{std::move(d.path), std::move(name)});
    }
    return Count();
}
