// Giving up a reference that was taken out of the board table (a close, or
// the library's unload). The last reference destroys the board, and the
// destruction waits for the board's notification thread; so the thread is
// stopped first, by a thread that may wait for it, and only then is the
// reference dropped. A notification thread must not wait for one: for its
// own board it would wait for itself, and two interrupt functions closing
// each other's boards would wait for each other. There the board's thread is
// only asked to stop, and the reference goes to a release thread of the
// library, which stops the notification thread once its interrupt function
// has returned and then drops it.
//
// Callers hold no lock of the library when they release: in particular not
// the board-list mutex, which the interrupt function's exports may be
// waiting for.
#ifndef VQ9_API_BOARD_RELEASE_H
#define VQ9_API_BOARD_RELEASE_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "board_ref.h"

class BoardReleaser {
  public:
    BoardReleaser() = default;
    ~BoardReleaser() { Finish(); }
    BoardReleaser(const BoardReleaser&) = delete;
    BoardReleaser& operator=(const BoardReleaser&) = delete;

    // Stops the board's notification thread and drops `board` (left empty),
    // here or on the release thread.
    void Release(BoardRef& board);

    // Returns once every board handed to the release thread has been
    // released, and ends that thread. Before the library is unloaded,
    // nothing of it may still run.
    void Finish();

  private:
    void Run();

    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<BoardRef> queue_;
    bool finishing_ = false;
    std::thread thread_;
};

#endif
