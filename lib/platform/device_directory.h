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
// that is created with mode 0700. Either is refused (EPERM) when it exists
// and is not a trusted directory (below); a named one that does not exist yet
// is not created here. Returns false with errno set on failure.
bool ResolveDeviceDirectory(std::string* dir);

// Who may own a directory that is trusted: whoever serves boards from it
// could take every request of the applications that look there.
enum class DirectoryOwner { Self, SelfOrRoot };

// Opens the directory `name` relative to directory `parent` (AT_FDCWD for a
// path) without following a symbolic link in its last component, and checks
// that it is a directory of `owner` that neither its group nor others may
// write. Returns the descriptor, or -1 with errno set (EPERM when the checks
// fail).
int OpenTrustedDirectory(int parent, const std::string& name, DirectoryOwner owner);

// The name by which a socket in the directory open as `dirFd` is bound or
// reached: it goes through the descriptor, so no component of the
// directory's path can be swapped meanwhile, and it fits a socket address
// however long the path is.
std::string PathThrough(int dirFd, const std::string& name);

// "{4D36E96C-E325-11CE-BFC1-08002BE10318}" for that class.
std::string ClassDirectoryName(const Guid& guid);

std::string BoardSocketName(unsigned index);
std::string BoardInfoName(unsigned index);
constexpr char kControlSocketName[] = "control";
constexpr char kFriendlyNameKey[] = "FriendlyName";
constexpr char kDescriptionKey[] = "DeviceDesc";

}  // namespace vq9platform

#endif
