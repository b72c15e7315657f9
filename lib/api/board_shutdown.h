// Boards closed whose shutdown has not finished yet. A closed board goes
// when its last reference goes, which may be long after the close: another
// thread may still be in a call on it. Its shutdown switches the board's
// interrupt, watchdog and sequencer off, and would do so under a board
// object opened meanwhile on the same handle. So an open of a handle waits
// until the closed boards of that handle are gone.
//
// A thread that is itself in a call of a closed board (an error callback
// runs inside one) or is the notification thread of one (running its
// interrupt function) does not wait: that board cannot go before the
// thread returns, and two such threads could wait for each other.
#ifndef VQ9_API_BOARD_SHUTDOWN_H
#define VQ9_API_BOARD_SHUTDOWN_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "clsq9drv.h"

class ClosedBoards {
  public:
    // `board` was taken out of slot `handle` and has not gone yet.
    void Add(uint32_t handle, const ClsQ9drv* board);
    // `board` has been destroyed (its address is only compared).
    void Finished(const ClsQ9drv* board);
    // Returns once no board closed on `handle` remains, or at once on a
    // thread that must not wait (above).
    void AwaitShutdown(uint32_t handle);
    // The calling thread would have to wait for a board closed on `handle`.
    bool MustAwait(uint32_t handle);

  private:
    struct Closed {
        uint32_t handle;
        const ClsQ9drv* board;
    };

    bool MustAwaitLocked(uint32_t handle) const;

    std::mutex lock_;
    std::condition_variable finished_;
    std::vector<Closed> closed_;
};

// Marks the calling thread as in a call of `board` while the mark lives.
class InsideBoard {
  public:
    explicit InsideBoard(const ClsQ9drv* board);
    ~InsideBoard();
    InsideBoard(const InsideBoard&) = delete;
    InsideBoard& operator=(const InsideBoard&) = delete;

    static bool Inside(const ClsQ9drv* board);

  private:
    const ClsQ9drv* board_;
    InsideBoard* outer_;
};

#endif
