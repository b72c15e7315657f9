// Where boards served by a driver daemon appear on POSIX systems, shared by
// the platform layer and the daemon.
//
// Layout of the device directory:
//   <dir>/<class GUID in braces>/board<N>        Unix-domain socket of board N
//   <dir>/<class GUID in braces>/board<N>.info   optional: "FriendlyName=..."
//                                                and "DeviceDesc=..." lines
//   <dir>/control                                the daemon's control socket
// Boards are listed in ascending N.
#ifndef VQ9_PLATFORM_DEVICE_DIRECTORY_H
#define VQ9_PLATFORM_DEVICE_DIRECTORY_H

#include <string>

#include "platform.h"

namespace vq9platform {

// The environment variable that names the device directory. It stands where
// the system's device registry stands on other systems.
constexpr char kDeviceDirVariable[] = "VQ9DRV_DEVICE_DIR";

// The device directory: $VQ9DRV_DEVICE_DIR if set and not empty, otherwise a
// per-user runtime directory ($XDG_RUNTIME_DIR/vq9drv, or /tmp/vq9drv-<uid>)
// that is created with mode 0700 and refused (EPERM) if another user owns
// it or it is not a directory. Returns false with errno set on failure.
bool ResolveDeviceDirectory(std::string* dir);

// "{4D36E96C-E325-11CE-BFC1-08002BE10318}" for that class.
std::string ClassDirectoryName(const Guid& guid);

std::string BoardSocketName(unsigned index);
std::string BoardInfoName(unsigned index);
constexpr char kControlSocketName[] = "control";
constexpr char kFriendlyNameKey[] = "FriendlyName";
constexpr char kDescriptionKey[] = "DeviceDesc";

}  // namespace vq9platform

#endif
