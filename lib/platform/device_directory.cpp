#include "device_directory.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vq9platform {

namespace {

// A runtime directory of this user only: created 0700 when missing, refused
// when it is something else or belongs to someone else.
bool UsePrivateDirectory(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    return true;
}

}  // namespace

bool ResolveDeviceDirectory(std::string* dir) {
    const char* configured = std::getenv(kDeviceDirVariable);
    if (configured && *configured) {
        *dir = configured;
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string candidate = (runtime && runtime[0] == '/')
                                ? std::string(runtime) + "/vq9drv"
                                : "/tmp/vq9drv-" + std::to_string(::geteuid());
    if (!UsePrivateDirectory(candidate)) return false;
    *dir = std::move(candidate);
    return true;
}

std::string ClassDirectoryName(const Guid& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

std::string BoardSocketName(unsigned index) {
    return "board" + std::to_string(index);
}

std::string BoardInfoName(unsigned index) {
    return BoardSocketName(index) + ".info";
}

}  // namespace vq9platform
