/*
 * Finds the directory where a driver daemon's board sockets live, and builds the names used inside
 * it. ResolveDeviceDirectory takes the directory named by the environment variable, or else a
 * per-user runtime directory that it creates with mode 0700. Each candidate is checked through
 * OpenTrustedDirectory, which opens it without following a final symbolic link and then checks
 * owner and write bits on the opened descriptor, so the checks apply to the directory actually
 * opened. PathThrough reaches a socket through that descriptor.
 */
#include "device_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vq9platform {

namespace {

bool Trusted(const std::string& dir, DirectoryOwner owner) {
    // Opens the directory only to run the checks, then closes it again.
    const int fd = OpenTrustedDirectory(AT_FDCWD, dir, owner);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A runtime directory of this user only: created 0700 when missing, refused
// when it is something else, belongs to someone else or others may write it.
bool UsePrivateDirectory(const std::string& dir) {
    // An existing directory is not an error here: it is accepted only if it passes the owner and
    // mode checks.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return Trusted(dir, DirectoryOwner::Self);
}

}  // namespace

int OpenTrustedDirectory(int parent, const std::string& name, DirectoryOwner owner) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW makes a symbolic link fail with ELOOP; both that case and a non-directory are
        // reported as EPERM.
        if (errno == ELOOP || errno == ENOTDIR) errno = EPERM;  // a link or not a directory
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    const bool ownerOk =
        st.st_uid == ::geteuid() || (owner == DirectoryOwner::SelfOrRoot && st.st_uid == 0);
    if (!ownerOk || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

std::string PathThrough(int dirFd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

bool ResolveDeviceDirectory(std::string* dir) {
    const char* configured = std::getenv(kDeviceDirVariable);
    if (configured && *configured) {
        struct stat st;
        // A configured path that does not exist yet fails lstat and is accepted without checks; an
        // existing one must pass them with root allowed as owner.
        if (::lstat(configured, &st) == 0 && !Trusted(configured, DirectoryOwner::SelfOrRoot)) {
            return false;
        }
        *dir = configured;
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is an absolute path; otherwise the fallback is named by
    // effective uid, e.g. uid 1000 gives /tmp/vq9drv-1000.
    std::string candidate = (runtime && runtime[0] == '/')
                                ? std::string(runtime) + "/vq9drv"
                                : "/tmp/vq9drv-" + std::to_string(::geteuid());
    if (!UsePrivateDirectory(candidate)) return false;
    *dir = std::move(candidate);
    return true;
}

std::string ClassDirectoryName(const Guid& g) {
    // The braced form is 38 characters, so 40 bytes hold it with its terminating NUL.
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
