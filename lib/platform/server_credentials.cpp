/*
 * Decides whether the peer of a Unix-domain socket may serve boards: the user its reader reports,
 * held in an atomic so it can be swapped, must be this process's effective user or root.
 */
#include "server_credentials.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace vq9platform {

namespace {

bool PeerCredentialsUser(int fd, uid_t* uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *uid = cred.uid;
    return true;
}

std::atomic<PeerUserReader> reader{PeerCredentialsUser};

}  // namespace

bool ServerTrusted(int fd) {
    uid_t uid = 0;
    if (!reader.load()(fd, &uid)) return false;
    if (uid == ::geteuid() || uid == 0) return true;
    errno = EACCES;
    return false;
}

void SetPeerUserReader(PeerUserReader replacement) {
    // A null replacement restores the peer-credential reader.
    reader = replacement ? replacement : PeerCredentialsUser;
}

}  // namespace vq9platform
