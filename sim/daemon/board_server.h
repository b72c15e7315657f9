// Serves simulated boards to other processes (and to threads of this one)
// over Unix-domain sockets in a device directory, one socket per board, in
// the layout the library's platform layer enumerates, plus a control socket
// for inspecting and changing the boards while they are open.
//
// Each connection to a board socket is one open handle, served by a thread
// of its own so that a request blocking in the driver does not hold up the
// others. At most kMaxConnections are served at once; a client beyond that,
// one whose thread cannot start, or one that comes while the process has no
// descriptor left is refused (EAGAIN, the thread's error, EMFILE) and the
// others are served on. The handles of one process may be open on a board together; while
// any is open, a connection from another process is refused with EBUSY.
#ifndef VQ9SIM_DAEMON_BOARD_SERVER_H
#define VQ9SIM_DAEMON_BOARD_SERVER_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "served_board.h"
#include "sim_driver.h"

namespace vq9sim {

class BoardServer {
  public:
    // Answers one control request line with one reply line.
    using ControlHandler = std::function<std::string(const std::string& request)>;
    // Called after each answered request of a board, on the serving thread.
    using RequestHook = std::function<void(unsigned board)>;

    static constexpr size_t kMaxConnections = 256;

    BoardServer(std::string dir, std::vector<ServedBoard> boards);
    ~BoardServer();
    BoardServer(const BoardServer&) = delete;
    BoardServer& operator=(const BoardServer&) = delete;

    // Both before Start.
    void SetControlHandler(ControlHandler handler) { control_ = std::move(handler); }
    void SetRequestHook(RequestHook hook) { hook_ = std::move(hook); }

    // Creates the directories (mode 0700 where created), the owner-only
    // sockets and the info files, replacing stale sockets that nothing
    // answers on, and starts serving. False with a message on failure, also
    // when a directory is a link, belongs to another user, or its group or
    // others may write it.
    bool Start(std::string* error);
    // Closes every connection, waits for the serving threads and removes
    // the sockets and info files. Also done by the destructor.
    void Stop();

    const std::string& Directory() const { return dir_; }
    std::string ClassDirectory() const;
    std::string BoardPath(unsigned board) const;
    std::string ControlPath() const;
    size_t BoardCount() const { return boards_.size(); }
    Driver& DriverOf(unsigned board) { return *boards_.at(board).driver; }
    // Handles open on the board now.
    unsigned OpenHandles(unsigned board) const;

    // ---- Test side ----
    // Makes the start of every later connection's thread fail (false: stop).
    void FailThreadStarts(bool on);

  private:
    struct BoardSlot {
        ServedBoard served;
        std::unique_ptr<Driver> driver;
        int listenFd = -1;
        unsigned openHandles = 0;
        pid_t owner = 0;
    };
    struct Connection {
        int fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    bool Listen(int dirFd, const std::string& name, const std::string& path, int* fd,
                std::string* error);
    bool WriteInfo(unsigned board, std::string* error);
    void AcceptLoop();
    // False when the acceptor should pause: no descriptor to be had.
    bool Accept(int listenFd, int board);
    void ServeBoard(Connection& conn, unsigned board);
    void ServeControl(Connection& conn);
    // Runs `body` on a thread of its own; if that fails, refuses the client
    // of `board` (-1: the control socket) and runs `undo`.
    void Spawn(int fd, int board, std::function<void(Connection&)> body,
               const std::function<void()>& undo);
    void ReapFinished();
    void RemoveFiles();

    std::string dir_;
    std::vector<BoardSlot> boards_;
    ControlHandler control_;
    RequestHook hook_;
    int dirFd_ = -1;
    int classFd_ = -1;
    int controlFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    int reserveFd_ = -1;  // given up to answer a client when descriptors run out
    std::atomic<bool> failThreadStarts_{false};
    std::thread acceptor_;
    bool started_ = false;
    mutable std::mutex lock_;  // guards the connections and the handle counts
    std::list<Connection> connections_;
};

}  // namespace vq9sim

#endif
