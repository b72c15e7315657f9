// The transport to boards served by a driver daemon over Unix-domain sockets
// in the device directory: one connection per device, one frame
// (socket_frame.h) per request.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "device_directory.h"
#include "server_credentials.h"
#include "socket_frame.h"
#include "socket_io.h"
#include "transport.h"

namespace vq9platform {

namespace {

static_assert(wire::kMaxPayload == kMaxRequestBytes);

struct Connection {
    int fd;
};

// A transport failure or an answer out of step: the connection is done.
bool Lost(int error) {
    errno = error;
    return false;
}

// Sends one frame, its header and input in one piece, and receives the
// answer into `out` (up to `outCount` buffers filled in order, together
// `outCapacity` bytes) with its header, in one system call when it is all
// there. *reply gets the answer's header; the answer's bytes are checked to
// fit.
bool Transact(Connection& dev, uint32_t code, iovec* in, int inCount, iovec* out, int outCount,
              uint32_t outCapacity, bool untimed, wire::ReplyHeader* reply) {
    uint64_t inLength = 0;
    for (int i = 0; i < inCount; ++i) inLength += in[i].iov_len;
    wire::RequestHeader header{code, static_cast<uint32_t>(inLength), outCapacity};
    iovec request[4] = {{&header, sizeof header}};
    for (int i = 0; i < inCount; ++i) request[1 + i] = in[i];
    if (!WriteAllV(dev.fd, request, 1 + inCount)) return Lost(errno);

    iovec answer[4] = {{reply, sizeof *reply}};
    for (int i = 0; i < outCount; ++i) answer[1 + i] = out[i];
    size_t got = 0;
    if (!ReadAtLeast(dev.fd, answer, 1 + outCount, sizeof *reply, &got, untimed)) {
        return Lost(errno);
    }
    if (reply->returned > outCapacity) return Lost(EPROTO);
    const size_t total = sizeof *reply + reply->returned;
    if (got > total) return Lost(EPROTO);
    // The rest of a long answer.
    if (got < total) {
        size_t skip = got - sizeof *reply;
        for (int i = 0; i < outCount && got < total; ++i) {
            const size_t len = out[i].iov_len;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            const size_t want = std::min(len - skip, total - got);
            if (!ReadAll(dev.fd, static_cast<char*>(out[i].iov_base) + skip, want)) {
                return Lost(errno);
            }
            got += want;
            skip = 0;
        }
    }
    return true;
}

bool Exchange(void* connection, const vq9protocol::RequestFrame& frame, Reply* reply) {
    Connection& dev = *static_cast<Connection*>(connection);
    iovec in[2];
    for (int i = 0; i < frame.inCount; ++i) in[i] = {frame.in[i].data, frame.in[i].size};
    iovec out[2];
    for (int i = 0; i < frame.outCount; ++i) out[i] = {frame.out[i].data, frame.out[i].size};
    wire::ReplyHeader header;
    if (!Transact(dev, frame.code, in, frame.inCount, out, frame.outCount,
                  static_cast<uint32_t>(frame.OutCapacity()), frame.untimed, &header)) {
        return false;
    }
    *reply = Reply{header.success != 0, header.error ? header.error : EIO, header.returned};
    return true;
}

std::optional<std::string> InfoValue(const std::string& text, const char* key) {
    const std::string prefix = std::string(key) + "=";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (text.compare(pos, prefix.size(), prefix) == 0) {
            return text.substr(pos + prefix.size(), end - pos - prefix.size());
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// The text of an info file, at most 4 KiB of it; empty when there is none
// or it is no plain file.
std::string ReadInfo(int dirFd, const std::string& name) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) text.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// "board<N>" with N decimal and nothing after it.
bool ParseBoardName(const char* name, unsigned* index) {
    static const char kPrefix[] = "board";
    if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char* digits = name + sizeof kPrefix - 1;
    if (!*digits || std::strlen(digits) > 6) return false;
    unsigned n = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    *index = n;
    return true;
}

bool Enumerate(const Guid& guid, std::vector<DeviceInterface>* out) {
    out->clear();
    std::string root;
    if (!ResolveDeviceDirectory(&root)) return false;
    // Only directories that no other user could have planted anything in.
    const int rootFd = OpenTrustedDirectory(AT_FDCWD, root, DirectoryOwner::SelfOrRoot);
    if (rootFd < 0) return errno == ENOENT;  // no daemon ever served here
    const std::string className = ClassDirectoryName(guid);
    const int classFd = OpenTrustedDirectory(rootFd, className, DirectoryOwner::SelfOrRoot);
    const int classError = errno;
    ::close(rootFd);
    if (classFd < 0) return classError == ENOENT;  // no board of the class was ever served here
    // Both are closed however this ends: an allocation below may throw.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } classGuard{classFd};
    std::vector<std::pair<unsigned, std::string>> boards;
    {
        const int listFd = ::dup(classFd);
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(listFd >= 0 ? ::fdopendir(listFd) : nullptr,
                                                      ::closedir);
        if (!dir) {
            const int error = errno;
            if (listFd >= 0) ::close(listFd);
            errno = error;
            return false;
        }
        while (const dirent* e = ::readdir(dir.get())) {
            unsigned index = 0;
            if (ParseBoardName(e->d_name, &index)) boards.emplace_back(index, e->d_name);
        }
    }
    std::sort(boards.begin(), boards.end());

    const std::string classDir = root + "/" + className;
    for (const auto& [index, name] : boards) {
        struct stat st;
        if (::fstatat(classFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(st.st_mode)) {
            continue;
        }
        DeviceInterface entry;
        entry.path = classDir + "/" + name;
        const std::string text = ReadInfo(classFd, BoardInfoName(index));
        entry.friendlyName = InfoValue(text, kFriendlyNameKey);
        entry.description = InfoValue(text, kDescriptionKey);
        out->push_back(std::move(entry));
    }
    return true;
}

void* Open(const std::string& path) {
    sockaddr_un addr;
    size_t addrLen = 0;
    if (!FillUnixAddress(path, &addr, &addrLen)) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // Every send and receive on the connection, the grant below included,
    // fails once the daemon has taken or sent nothing for this long.
    const timeval limit{kRequestTimeoutMs / 1000, (kRequestTimeoutMs % 1000) * 1000};
    wire::OpenReply granted{0};
    int error = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(addrLen)) != 0 ||
        !ServerTrusted(fd) || !ReadAll(fd, &granted, sizeof granted)) {
        error = errno;
    } else if (granted.error != 0) {
        error = static_cast<int>(granted.error);
    }
    if (error == 0) {
        Connection* dev = new (std::nothrow) Connection{fd};
        if (dev) return dev;
        error = ENOMEM;
    }
    ::close(fd);
    errno = error;
    return nullptr;
}

// The descriptor stays open, so that it cannot be reused under a waiting
// request.
void Disconnect(void* connection) {
    ::shutdown(static_cast<Connection*>(connection)->fd, SHUT_RDWR);
}

bool Close(void* connection) {
    Connection* dev = static_cast<Connection*>(connection);
    const int rc = ::close(dev->fd);
    const int error = errno;
    delete dev;
    errno = error;
    return rc == 0;
}

}  // namespace

const Transport kSystemTransport = {false, true, Enumerate, Open, Exchange, Disconnect, Close};

}  // namespace vq9platform
