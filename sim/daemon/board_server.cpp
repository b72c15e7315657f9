/*
 * Serves simulated boards to clients over Unix-domain sockets. Start creates a private directory
 * and its class subdirectory through descriptors, then a listening socket and info file per board,
 * a control socket, a wake pipe and a spare descriptor, and only then the acceptor thread. The
 * acceptor polls all listeners. Each connection that passes the peer uid check, the connection cap
 * and, for a board, the ownership check runs on its own thread, and the acceptor reaps finished
 * ones. lock_ guards connections_ and each board's handle count. Stop wakes and joins the
 * acceptor, shuts down and joins connections, removes the files and closes every descriptor.
 */
#include "board_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "control_channel.h"
#include "device_directory.h"
#include "driver_protocol.h"
#include "request_loop.h"
#include "socket_frame.h"
#include "socket_io.h"

namespace vq9sim {

namespace wire = vq9platform::wire;

namespace {

// A control request longer than this is never answered: ReadLine fails and the connection is shut
// down.
constexpr size_t kMaxControlLine = 1 << 16;
// While no descriptor can be had, the acceptor waits this long between tries.
constexpr int kAcceptBackoffMs = 100;

// Adapts a connected descriptor to the FrameStream that ServeRequests reads and writes.
class SocketStream : public FrameStream {
  public:
    explicit SocketStream(int fd) : fd_(fd) {}
    bool ReadAtLeast(iovec* parts, int count, size_t need, size_t* got) override {
        return vq9platform::ReadAtLeast(fd_, parts, count, need, got);
    }
    bool WriteAll(iovec* parts, int count) override {
        return vq9platform::WriteAllV(fd_, parts, count);
    }

  private:
    int fd_;
};

// Tells a client that it is not served, in its socket's own format: a
// board's open reply with the errno value, or the control channel's failure
// line (board -1).
void Refuse(int fd, int board, int error) {
    // Board -1 is the control socket, whose clients expect a text line rather than a binary
    // OpenReply.
    if (board < 0) {
        const std::string line =
            ControlFailure(std::string("the daemon cannot serve this client: ") +
                           std::strerror(error)) +
            "\n";
        vq9platform::WriteAll(fd, line.data(), line.size());
    } else {
        const wire::OpenReply refused{static_cast<uint32_t>(error)};
        vq9platform::WriteAll(fd, &refused, sizeof refused);
    }
    ::close(fd);
}

int OpenReserveDescriptor() {
    // Held open so that one descriptor can be freed when the process runs out of them (see
    // Accept).
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Creates `name` in `parent` (mode 0700) unless it exists, and opens it if
// it is a directory of this user that no one else may write: anything put in
// it could redirect the files the server creates.
int MakeTrustedDirectory(int parent, const std::string& name, const std::string& shown,
                         std::string* error) {
    // An existing entry is accepted here but must still pass the ownership and permission check
    // below.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = Errno("cannot create " + shown);
        return -1;
    }
    const int fd =
        vq9platform::OpenTrustedDirectory(parent, name, vq9platform::DirectoryOwner::Self);
    if (fd < 0) {
        *error = errno == EPERM ? shown +
                                      " must be a directory of this user that its group and "
                                      "others cannot write (not a link)"
                                : Errno("cannot open " + shown);
    }
    return fd;
}

// True when a server answers on the socket at `path`.
bool Answers(const std::string& path) {
    sockaddr_un addr;
    size_t len = 0;
    // A connect succeeds only while some process listens. This tells a live socket from one left
    // by a dead server.
    if (!vq9platform::FillUnixAddress(path, &addr, &len)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return live;
}

bool PeerCredentials(int fd, ucred* cred) {
    socklen_t len = sizeof *cred;
    // SO_PEERCRED yields the connecting process's pid and uid as of its connect.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0;
}

bool ReadLine(int fd, std::string* line) {
    char c;
    // Reads one byte at a time so nothing past the newline is taken from the socket. EINTR is
    // retried; end of stream, an error or an over-long line gives false.
    while (line->size() < kMaxControlLine) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
    return false;
}

}  // namespace

BoardServer::BoardServer(std::string dir, std::vector<ServedBoard> boards) : dir_(std::move(dir)) {
    for (ServedBoard& b : boards) {
        BoardSlot slot;
        // The driver is built from b before b is moved into the slot; the reverse order would read
        // a moved-from record.
        slot.driver = std::make_unique<Driver>(*b.board, b.address);
        slot.served = std::move(b);
        boards_.push_back(std::move(slot));
    }
}

BoardServer::~BoardServer() {
    // Stop joins every thread, so none outlives the server.
    Stop();
}

std::string BoardServer::ClassDirectory() const {
    return dir_ + "/" + vq9platform::ClassDirectoryName(drvreq::kInterfaceClass);
}

std::string BoardServer::BoardPath(unsigned board) const {
    return ClassDirectory() + "/" + vq9platform::BoardSocketName(board);
}

std::string BoardServer::ControlPath() const {
    return dir_ + "/" + vq9platform::kControlSocketName;
}

// Every name is taken relative to the directory's descriptor and never
// followed as a link; the directory is the server's alone, so nothing can
// be swapped in between.
bool BoardServer::Listen(int dirFd, const std::string& name, const std::string& path, int* fd,
                         std::string* error) {
    const std::string through = vq9platform::PathThrough(dirFd, name);
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a link is examined itself and so rejected as not a socket.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return false;
        }
        // A socket is removed only when nothing answers on it; a live server's socket is left
        // alone.
        if (Answers(through)) {
            *error = path + " is served by another running server";
            return false;
        }
        ::unlinkat(dirFd, name.c_str(), 0);  // stale: its server is gone
    }
    sockaddr_un addr;
    size_t len = 0;
    if (!vq9platform::FillUnixAddress(through, &addr, &len)) {
        *error = Errno(path);
        return false;
    }
    *fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*fd < 0) {
        *error = Errno("socket");
        return false;
    }
    // The socket is restricted to its owner (0600) before listen, with a backlog of 16.
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::fchmodat(dirFd, name.c_str(), 0600, 0) != 0 || ::listen(*fd, 16) != 0) {
        *error = Errno("cannot listen on " + path);
        return false;
    }
    return true;
}

bool BoardServer::WriteInfo(unsigned board, std::string* error) {
    const std::string name = vq9platform::BoardInfoName(board);
    const ServedBoard& s = boards_[board].served;
    std::string text;
    // Each key is written only when set, so a board with neither gets an empty info file.
    if (s.friendlyName)
        text += std::string(vq9platform::kFriendlyNameKey) + '=' + *s.friendlyName + '\n';
    if (s.description)
        text += std::string(vq9platform::kDescriptionKey) + '=' + *s.description + '\n';
    ::unlinkat(classFd_, name.c_str(), 0);  // a stale one, or whatever was put in its place
    // O_EXCL with O_NOFOLLOW makes the open fail if a name reappears after the unlink, instead of
    // writing through it.
    const int fd = ::openat(classFd_, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A short write counts as failure.
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!written) *error = Errno("cannot write " + ClassDirectory() + "/" + name);
    if (fd >= 0) ::close(fd);
    return written;
}

bool BoardServer::Start(std::string* error) {
    if (started_) return true;
    // Set before anything is made, so each failing step below can call Stop to release what
    // already exists.
    started_ = true;  // from here on Stop() undoes what was made
    dirFd_ = MakeTrustedDirectory(AT_FDCWD, dir_, dir_, error);
    const std::string className = vq9platform::ClassDirectoryName(drvreq::kInterfaceClass);
    // The class directory is opened only when the top one was, so one check on classFd_ covers
    // both.
    if (dirFd_ >= 0) classFd_ = MakeTrustedDirectory(dirFd_, className, ClassDirectory(), error);
    if (classFd_ < 0) {
        Stop();
        return false;
    }
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        *error = Errno("pipe");
        Stop();
        return false;
    }
    for (unsigned i = 0; i < boards_.size(); ++i) {
        // Board i listens on BoardSocketName(i); AcceptLoop maps it back through its poll index.
        if (!Listen(classFd_, vq9platform::BoardSocketName(i), BoardPath(i), &boards_[i].listenFd,
                    error) ||
            !WriteInfo(i, error)) {
            Stop();
            return false;
        }
    }
    if (!Listen(dirFd_, vq9platform::kControlSocketName, ControlPath(), &controlFd_, error)) {
        Stop();
        return false;
    }
    // A failure here is tolerated: Accept checks for a negative reserve.
    reserveFd_ = OpenReserveDescriptor();
    // The acceptor copies the listening descriptors once at its start, so every listener must
    // exist first.
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void BoardServer::Stop() {
    if (!started_) return;
    started_ = false;
    if (acceptor_.joinable()) {
        // The byte on the wake pipe makes the acceptor's poll return and the loop exit. It must
        // stop before connections_ is walked, since the acceptor adds and reaps entries.
        const char wake = 1;
        (void)!::write(wakePipe_[1], &wake, 1);
        acceptor_.join();
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Shutting each socket down unblocks its thread's reads, and ServeBoard's hang-up check
        // sees it.
        for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
    }
    // Joined outside the lock, because a finishing ServeBoard takes lock_ to drop its handle
    // count.
    for (Connection& c : connections_) {
        c.thread.join();
        ::close(c.fd);
    }
    connections_.clear();
    // Runs while listenFd is still set, since it removes only the files whose sockets this server
    // created.
    RemoveFiles();
    for (BoardSlot& b : boards_) {
        if (b.listenFd >= 0) ::close(b.listenFd);
        b.listenFd = -1;
    }
    if (controlFd_ >= 0) ::close(controlFd_);
    controlFd_ = -1;
    if (reserveFd_ >= 0) ::close(reserveFd_);
    reserveFd_ = -1;
    for (int* fd : {&classFd_, &dirFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    for (int& fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void BoardServer::RemoveFiles() {
    if (classFd_ >= 0) {
        for (unsigned i = 0; i < boards_.size(); ++i) {
            if (boards_[i].listenFd < 0) continue;  // never ours
            ::unlinkat(classFd_, vq9platform::BoardSocketName(i).c_str(), 0);
            ::unlinkat(classFd_, vq9platform::BoardInfoName(i).c_str(), 0);
        }
    }
    if (dirFd_ >= 0) {
        if (controlFd_ >= 0) ::unlinkat(dirFd_, vq9platform::kControlSocketName, 0);
        // Only succeeds when no other server uses it.
        const std::string className = vq9platform::ClassDirectoryName(drvreq::kInterfaceClass);
        ::unlinkat(dirFd_, className.c_str(), AT_REMOVEDIR);
    }
}

unsigned BoardServer::OpenHandles(unsigned board) const {
    std::lock_guard<std::mutex> lock(lock_);
    return boards_.at(board).openHandles;
}

void BoardServer::AcceptLoop() {
    std::vector<pollfd> fds;
    // Index 0 is the wake pipe, 1 the control socket and 2 + b board b. Accept is given i - 2, so
    // the control socket maps to board -1.
    fds.push_back({wakePipe_[0], POLLIN, 0});
    fds.push_back({controlFd_, POLLIN, 0});
    for (const BoardSlot& b : boards_) fds.push_back({b.listenFd, POLLIN, 0});
    bool backOff = false;
    for (;;) {
        // Backing off, only the wake pipe is watched until the pause ends.
        const int ready =
            ::poll(fds.data(), backOff ? 1 : fds.size(), backOff ? kAcceptBackoffMs : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Any poll error but EINTR ends the acceptor.
            return;
        }
        // Any event on the wake pipe means Stop was called.
        if (fds[0].revents) return;
        backOff = false;
        // Finished threads are reaped only when poll returns, so their records wait for the next
        // connection or wake-up.
        ReapFinished();
        for (size_t i = 1; i < fds.size() && !backOff; ++i) {
            // A failed Accept stops the scan. The next poll then watches only the wake pipe for
            // 100 ms.
            if (fds[i].revents & POLLIN) backOff = !Accept(fds[i].fd, static_cast<int>(i) - 2);
        }
    }
}

bool BoardServer::Accept(int listenFd, int board) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // Other accept errors, such as a client that already left, are skipped.
        if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return true;
        // Out of descriptors: the reserve one makes room to take the client
        // and tell it, instead of leaving it waiting while poll spins.
        if (reserveFd_ < 0) return false;
        ::close(reserveFd_);
        // The freed slot takes the client, which is told EMFILE. Then the reserve is reopened.
        // False means even this failed, and the acceptor backs off.
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) Refuse(fd, board, EMFILE);
        reserveFd_ = OpenReserveDescriptor();
        return fd >= 0;
    }
    ucred cred{};
    // Only processes with the server's effective uid are served.
    if (!PeerCredentials(fd, &cred) || cred.uid != ::geteuid()) {
        Refuse(fd, board, EACCES);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Beyond kMaxConnections live connections, a client is refused with EAGAIN rather than
        // queued.
        if (connections_.size() >= kMaxConnections) {
            Refuse(fd, board, EAGAIN);
            return true;
        }
    }
    if (board < 0) {
        Spawn(
            fd, board, [this](Connection& c) { ServeControl(c); }, nullptr);
        return true;
    }
    BoardSlot& slot = boards_[board];
    {
        std::lock_guard<std::mutex> lock(lock_);
        // One process at a time owns a board, though it may open several handles. Once the count
        // drops to 0, any process may take it over.
        if (slot.openHandles > 0 && slot.owner != cred.pid) {
            Refuse(fd, board, EBUSY);
            return true;
        }
        // The handle is counted before its thread exists. The undo lambda reverses this if the
        // thread cannot start, and ServeBoard reverses it once serving ends.
        ++slot.openHandles;
        slot.owner = cred.pid;
    }
    Spawn(
        fd, board, [this, board](Connection& c) { ServeBoard(c, static_cast<unsigned>(board)); },
        [this, &slot] {
            std::lock_guard<std::mutex> lock(lock_);
            --slot.openHandles;
        });
    return true;
}

void BoardServer::FailThreadStarts(bool on) {
    failThreadStarts_ = on;
}

void BoardServer::Spawn(int fd, int board, std::function<void(Connection&)> body,
                        const std::function<void()>& undo) {
    std::unique_lock<std::mutex> lock(lock_);
    try {
        Connection& conn = connections_.emplace_back();
        conn.fd = fd;
        // Test switch: fails the start as std::thread would when out of threads.
        if (failThreadStarts_) throw std::system_error(EAGAIN, std::generic_category());
        conn.thread = std::thread([&conn, body = std::move(body)] {
            body(conn);
            // ReapFinished joins only threads that set done, so a running one is never joined from
            // the acceptor.
            conn.done = true;
        });
        return;
    } catch (const std::exception& e) {
        // No thread (or no memory for its record): this client is told and
        // dropped, the others are served on.
        if (!connections_.empty() && connections_.back().fd == fd &&
            !connections_.back().thread.joinable()) {
            connections_.pop_back();
        }
        lock.unlock();
        const auto* failure = dynamic_cast<const std::system_error*>(&e);
        // The errno of a system_error, or ENOMEM for anything else such as bad_alloc.
        Refuse(fd, board, failure && failure->code().value() ? failure->code().value() : ENOMEM);
        // Runs after the lock is released, since undo takes lock_ itself.
        if (undo) undo();
    }
}

void BoardServer::ReapFinished() {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
            // The body has returned, so the join does not block.
            it->thread.join();
            ::close(it->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void BoardServer::ServeBoard(Connection& conn, unsigned board) {
    BoardSlot& slot = boards_[board];
    Session session;
    // The application closed the handle, or Stop shut the connection down.
    session.hungUp = [fd = conn.fd] {
        // A zero-timeout poll: POLLRDHUP means the peer closed its side, and POLLHUP or POLLERR
        // follow a shutdown.
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    // The session is opened before the grant reaches the client. CloseSession below runs on every
    // path, including a failed grant write.
    slot.driver->OpenSession(session);
    const wire::OpenReply granted{0};
    if (vq9platform::WriteAll(conn.fd, &granted, sizeof granted)) {
        SocketStream stream(conn.fd);
        try {
            // hook_, when set, is called with the board number through ServeRequests' callback.
            ServeRequests(stream, *slot.driver, session, [this, board] {
                if (hook_) hook_(board);
            });
        } catch (const std::exception&) {
            // Whatever failed, this connection ends and the board serves on.
        }
    }
    slot.driver->CloseSession(session);
    ::shutdown(conn.fd, SHUT_RDWR);  // the descriptor is closed when the thread is reaped
    std::lock_guard<std::mutex> lock(lock_);
    // Matches the count taken in Accept.
    --slot.openHandles;
}

void BoardServer::ServeControl(Connection& conn) {
    std::string request;
    if (ReadLine(conn.fd, &request)) {
        // Without a control_ handler every request gets "{}". The newline ends the reply line.
        const std::string reply = (control_ ? control_(request) : std::string("{}")) + "\n";
        vq9platform::WriteAll(conn.fd, reply.data(), reply.size());
    }
    ::shutdown(conn.fd, SHUT_RDWR);
}

}  // namespace vq9sim
