// Whom the library lets serve its boards: the process at the other end of a
// board's socket must run as the application's own user or as root. Anyone
// else could have put a socket in the way to read and answer every request.
#ifndef VQ9_PLATFORM_SERVER_CREDENTIALS_H
#define VQ9_PLATFORM_SERVER_CREDENTIALS_H

#include <sys/types.h>

namespace vq9platform {

// True when the server of the connected Unix-domain socket `fd` is trusted;
// false with errno EACCES when it runs as another user, or the error of the
// credential query.
bool ServerTrusted(int fd);

// Where ServerTrusted learns the server's user: the socket's peer
// credentials. Tests put another reader in its place to play a server of
// another user; nullptr puts the real one back.
using PeerUserReader = bool (*)(int fd, uid_t* uid);
void SetPeerUserReader(PeerUserReader reader);

}  // namespace vq9platform

#endif
