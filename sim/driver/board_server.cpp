/*
 * Serves each simulated board on its own Unix stream socket in a class directory under dir_, plus
 * one control socket that answers a single JSON line per connection. Start makes the directories,
 * a wake pipe, the listening sockets and per-board info files, then one acceptor thread polls them
 * all; each accepted connection gets its own thread in connections_, reaped once its body returns.
 * Peers of another effective user are refused, and while a board has open handles only the process
 * holding them may open more. A board connection opens a driver Session, then passes request
 * frames to the board's Driver until the peer goes; Stop undoes all of it in order.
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
#include <fstream>

#include "device_directory.h"
#include "driver_protocol.h"
#include "socket_frame.h"
#include "socket_io.h"

namespace vq9sim {

namespace wire = vq9platform::wire;

namespace {

// A control request that reaches this many bytes (64 KiB) without a newline makes ReadLine fail,
// and the connection is shut with no answer.
constexpr size_t kMaxControlLine = 1 << 16;
// Room for the input of every request but the largest DMA writes and fetches.
constexpr size_t kFrameBuffer = 1 << 13;

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool MakeDirectory(const std::string& path, std::string* error) {
    // An existing path counts as success, so a second Start or another server sharing dir_ goes
    // on; mode 0700 applies only to a directory made here.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    *error = Errno("cannot create " + path);
    return false;
}

// True when a server answers on the socket at `path`.
bool Answers(const std::string& path) {
    sockaddr_un addr;
    size_t len = 0;
    if (!vq9platform::FillUnixAddress(path, &addr, &len)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Only a listening server accepts the connect; a socket file left by a dead server refuses it,
    // and Listen then treats the file as stale.
    const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return live;
}

bool PeerCredentials(int fd, ucred* cred) {
    socklen_t len = sizeof *cred;
    // The peer's pid, uid and gid as of its connect; Accept uses the uid to refuse other users and
    // the pid to tie a board to one process.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0;
}

// One byte per recv, so nothing past the newline is consumed; the newline itself is not stored,
// and EOF, an error or an overlong line gives false.
bool ReadLine(int fd, std::string* line) {
    char c;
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

// Boards sit 64 KiB apart in bus address: index 2 gives 0xF7020000.
ServedBoard DefaultServedBoard(Board* board, unsigned index) {
    return ServedBoard{board, 0xF7000000u + index * 0x10000u,
                       "Vortalis Q9 data-acquisition board " + std::to_string(index),
                       "Vortalis Q9 PCI multifunction board (simulated)"};
}

// A board's index in this vector is its board number in socket and info file names and in the poll
// set.
BoardServer::BoardServer(std::string dir, std::vector<ServedBoard> boards) : dir_(std::move(dir)) {
    for (ServedBoard& b : boards) {
        BoardSlot slot;
        slot.driver = std::make_unique<Driver>(*b.board, b.address);
        slot.served = std::move(b);
        boards_.push_back(std::move(slot));
    }
}

BoardServer::~BoardServer() {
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

// A path that is a socket with no live server is unlinked and reused; any other existing file, or
// a live server, is an error. If bind, chmod or listen fails, *fd is left open and set, so the
// Stop that Start calls closes it and RemoveFiles unlinks the path.
bool BoardServer::Listen(const std::string& path, int* fd, std::string* error) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return false;
        }
        if (Answers(path)) {
            *error = path + " is served by another running server";
            return false;
        }
        ::unlink(path.c_str());  // stale: its server is gone
    }
    sockaddr_un addr;
    size_t len = 0;
    if (!vq9platform::FillUnixAddress(path, &addr, &len)) {
        *error = Errno(path);
        return false;
    }
    *fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*fd < 0) {
        *error = Errno("socket");
        return false;
    }
    // The socket file exists only after bind, so the owner-only mode can be set only then.
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(*fd, 16) != 0) {
        *error = Errno("cannot listen on " + path);
        return false;
    }
    return true;
}

bool BoardServer::Start(std::string* error) {
    if (started_) return true;
    if (!MakeDirectory(dir_, error) || !MakeDirectory(ClassDirectory(), error)) return false;
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        *error = Errno("pipe");
        return false;
    }
    started_ = true;  // from here on Stop() undoes what was made
    for (unsigned i = 0; i < boards_.size(); ++i) {
        // A failure after earlier boards already listen lets Stop close those and remove their
        // files.
        if (!Listen(BoardPath(i), &boards_[i].listenFd, error)) {
            Stop();
            return false;
        }
        // Written once the board listens; it holds key=value lines only for the names that are
        // set, and is empty when neither is.
        std::ofstream info(ClassDirectory() + "/" + vq9platform::BoardInfoName(i));
        const ServedBoard& s = boards_[i].served;
        if (s.friendlyName) info << vq9platform::kFriendlyNameKey << '=' << *s.friendlyName << '\n';
        if (s.description) info << vq9platform::kDescriptionKey << '=' << *s.description << '\n';
    }
    if (!Listen(ControlPath(), &controlFd_, error)) {
        Stop();
        return false;
    }
    // Started last, because AcceptLoop builds its poll set once from the descriptors made above.
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// The order matters: the acceptor is woken through the wake pipe and joined first, so no
// connection is spawned after this; each connection is then shut down under lock_ so its blocking
// reads return, but joined outside lock_, since ServeBoard takes lock_ at its end. Files go before
// the descriptors close, because RemoveFiles uses listenFd >= 0 to know which paths were made
// here.
void BoardServer::Stop() {
    if (!started_) return;
    started_ = false;
    if (acceptor_.joinable()) {
        const char wake = 1;
        (void)!::write(wakePipe_[1], &wake, 1);
        acceptor_.join();
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (Connection& c : connections_) {
        c.thread.join();
        ::close(c.fd);
    }
    connections_.clear();
    RemoveFiles();
    for (BoardSlot& b : boards_) {
        if (b.listenFd >= 0) ::close(b.listenFd);
        b.listenFd = -1;
    }
    if (controlFd_ >= 0) ::close(controlFd_);
    controlFd_ = -1;
    for (int& fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void BoardServer::RemoveFiles() {
    for (unsigned i = 0; i < boards_.size(); ++i) {
        if (boards_[i].listenFd < 0) continue;  // never ours
        ::unlink(BoardPath(i).c_str());
        ::unlink((ClassDirectory() + "/" + vq9platform::BoardInfoName(i)).c_str());
    }
    if (controlFd_ >= 0) ::unlink(ControlPath().c_str());
    ::rmdir(ClassDirectory().c_str());  // only succeeds when no other server uses it
}

// Read under lock_, since Accept and the connection threads change the count.
unsigned BoardServer::OpenHandles(unsigned board) const {
    std::lock_guard<std::mutex> lock(lock_);
    return boards_.at(board).openHandles;
}

// Poll slot 0 is the wake pipe, 1 the control socket and 2 onward the boards, so i - 2 is the
// board number and -1 means control: slot 3 is board 1. Any wake-pipe event, or a poll error other
// than EINTR, ends the loop; finished connections are reaped only when poll returns.
void BoardServer::AcceptLoop() {
    std::vector<pollfd> fds;
    fds.push_back({wakePipe_[0], POLLIN, 0});
    fds.push_back({controlFd_, POLLIN, 0});
    for (const BoardSlot& b : boards_) fds.push_back({b.listenFd, POLLIN, 0});
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        ReapFinished();
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) Accept(fds[i].fd, static_cast<int>(i) - 2);
        }
    }
}

// Every socket, control included, passes the uid check; a refused peer gets an OpenReply carrying
// EACCES before the close.
void BoardServer::Accept(int listenFd, int board) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    if (!PeerCredentials(fd, &cred) || cred.uid != ::geteuid()) {
        const wire::OpenReply refused{EACCES};
        vq9platform::WriteAll(fd, &refused, sizeof refused);
        ::close(fd);
        return;
    }
    if (board < 0) {
        Spawn(fd, [this](Connection& c) { ServeControl(c); });
        return;
    }
    BoardSlot& slot = boards_[board];
    wire::OpenReply reply{0};
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A board with open handles takes more only from the same pid; once the count drops to
        // zero, any process may open it. The count rises here, before the serving thread starts,
        // and falls at the end of ServeBoard.
        if (slot.openHandles > 0 && slot.owner != cred.pid) {
            reply.error = EBUSY;
        } else {
            ++slot.openHandles;
            slot.owner = cred.pid;
        }
    }
    if (reply.error) {
        vq9platform::WriteAll(fd, &reply, sizeof reply);
        ::close(fd);
        return;
    }
    Spawn(fd, [this, board](Connection& c) { ServeBoard(c, static_cast<unsigned>(board)); });
}

// The thread captures a reference to its element of connections_, so that element has to stay in
// place while others are added and erased; done is set only after the body returns.
void BoardServer::Spawn(int fd, std::function<void(Connection&)> body) {
    std::lock_guard<std::mutex> lock(lock_);
    Connection& conn = connections_.emplace_back();
    conn.fd = fd;
    conn.thread = std::thread([&conn, body = std::move(body)] {
        body(conn);
        conn.done = true;
    });
}

// Joining a done thread returns at once; the descriptor is closed only here, because the serving
// bodies only shut it down.
void BoardServer::ReapFinished() {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
            it->thread.join();
            ::close(it->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// hungUp polls with zero timeout for a hang-up or error, so a driver request that blocks can
// notice that the application closed the handle or that Stop shut the socket.
void BoardServer::ServeBoard(Connection& conn, unsigned board) {
    BoardSlot& slot = boards_[board];
    Session session;
    // The application closed the handle, or Stop shut the connection down.
    session.hungUp = [fd = conn.fd] {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    slot.driver->OpenSession(session);
    const wire::OpenReply granted{0};
    // If this reply cannot be written, the loop is skipped but the session is still closed and the
    // handle count still drops.
    bool open = vq9platform::WriteAll(conn.fd, &granted, sizeof granted);
    // A frame's header and input come in one read when they are there; the
    // client sends the next frame only after this one's answer.
    std::vector<uint8_t> in(kFrameBuffer);
    // The header and whatever input is already there come in one read; the connection ends when
    // either length exceeds kMaxPayload or more input came than the header announced.
    while (open) {
        wire::RequestHeader req;
        iovec parts[2] = {{&req, sizeof req}, {in.data(), in.size()}};
        size_t got = 0;
        if (!vq9platform::ReadAtLeast(conn.fd, parts, 2, sizeof req, &got) ||
            req.inLength > wire::kMaxPayload || req.outCapacity > wire::kMaxPayload ||
            got - sizeof req > req.inLength) {
            break;
        }
        const size_t have = got - sizeof req;
        // The buffer grows for a large input and stays grown: with inLength 20000 and 8192 input
        // bytes in the first read, it is resized to 20000 and 11808 more are read.
        if (in.size() < req.inLength) in.resize(req.inLength);
        if (!vq9platform::ReadAll(conn.fd, in.data() + have, req.inLength - have)) break;
        Answer a;
        // A fetch-entries request goes to FetchFifoEntries with its decoded record; one too short
        // for the record gets EINVAL.
        if (req.code == wire::kFetchEntries) {
            wire::FetchEntriesRequest f;
            a = Take(in.data(), req.inLength, &f)
                    ? slot.driver->FetchFifoEntries(session, f.irqId, f.numSlots, f.entrySize)
                    : Failure(EINVAL);
        } else {
            a = slot.driver->Handle(session, req.code, in.data(), req.inLength, req.outCapacity);
        }
        // Output beyond the client's stated capacity is cut off.
        if (a.out.size() > req.outCapacity) a.out.resize(req.outCapacity);
        const wire::ReplyHeader reply{a.success ? 1u : 0u, a.error,
                                      static_cast<uint32_t>(a.out.size())};
        iovec answer[2] = {{const_cast<wire::ReplyHeader*>(&reply), sizeof reply},
                           {a.out.data(), a.out.size()}};
        open = vq9platform::WriteAllV(conn.fd, answer, 2);
        // Called after each answer, including one whose write failed.
        if (hook_) hook_(board);
    }
    // The handle count drops last, under lock_, so another process can open the board only after
    // this session is closed.
    slot.driver->CloseSession(session);
    ::shutdown(conn.fd, SHUT_RDWR);  // the descriptor is closed when the thread is reaped
    std::lock_guard<std::mutex> lock(lock_);
    --slot.openHandles;
}

// One request line per connection; the reply is control_'s answer, or "{}" with no handler, plus a
// newline, and the shutdown tells the client the reply is complete.
void BoardServer::ServeControl(Connection& conn) {
    std::string request;
    if (ReadLine(conn.fd, &request)) {
        const std::string reply = (control_ ? control_(request) : std::string("{}")) + "\n";
        vq9platform::WriteAll(conn.fd, reply.data(), reply.size());
    }
    ::shutdown(conn.fd, SHUT_RDWR);
}

}  // namespace vq9sim
