// Handles whose board is changing: boards closed whose shutdown has not
// finished yet, and opens under way.
//
// A closed board goes when its last reference goes, which may be long after
// the close: another thread may still be in a call on it. Its shutdown
// switches the board's interrupt, watchdog and sequencer off, and would do
// so under a board object opened meanwhile on the same handle. So an open
// of a handle waits until the closed boards of that handle are gone.
// A thread that is itself in a call of a closed board (an error callback
// runs inside one) or is the notification thread of one (running its
// interrupt function) does not wait: that board cannot go before the
// thread returns, and two such threads could wait for each other.
//
// A board starts up (and its device is opened) without the board-list
// mutex, so that an open that meets a slow or stopped driver holds up no
// open or close of another handle, and the list mutex is never held while a
// board's own locks are taken. The handle is marked as being opened
// meanwhile; another open of it waits for the mark to go, which waits for
// no lock, and an open of it nested on the opening thread does nothing.
#ifndef VQ9_API_BOARD_CHANGES_H
#define VQ9_API_BOARD_CHANGES_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "clsq9drv.h"

class BoardChanges {
  public:
    // `board` was taken out of slot `handle` and has not gone yet.
    void Closed(uint32_t handle, const ClsQ9drv* board);
    // `board` has been destroyed (its address is only compared).
    void Finished(const ClsQ9drv* board);
    // The calling thread opens `handle` until it calls EndOpen.
    void BeginOpen(uint32_t handle);
    void EndOpen(uint32_t handle);
    // True when the calling thread is opening `handle` already.
    bool OpeningHere(uint32_t handle);
    // Returns once no board closed on `handle` remains and no other thread
    // opens it, or at once where waiting is not allowed (above).
    void Await(uint32_t handle);
    // The calling thread would have to wait for a change of `handle`.
    bool MustAwait(uint32_t handle);

  private:
    struct Closing {
        uint32_t handle;
        const ClsQ9drv* board;
    };
    struct Opening {
        uint32_t handle;
        std::thread::id thread;
    };

    bool MustAwaitLocked(uint32_t handle) const;

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Closing> closed_;
    std::vector<Opening> opening_;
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
