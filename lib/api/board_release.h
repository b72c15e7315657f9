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
//
// At the library's unload on Windows no thread's end can be waited for (it
// needs the loader lock that the unload holds): the threads are parked
// there, outside the library's code, and the boards shut down without them.
#ifndef VQ9_API_BOARD_RELEASE_H
#define VQ9_API_BOARD_RELEASE_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "board_ref.h"
#include "platform.h"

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

    // Release and Finish for the library's unload. Where the unload may not
    // wait for a thread to end (vq9platform::kUnloadWaitsForThreads), the
    // notification threads and the release thread are parked instead of
    // ended, and each board is then shut down and destroyed here; a board
    // whose thread does not park in time, and every board when the process
    // is ending, is left as it is (the system closes its device).
    void ReleaseAtUnload(BoardRef& board);
    void FinishAtUnload();

  private:
    void Run();

    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<BoardRef> queue_;
    bool finishing_ = false;
    std::thread thread_;
    vq9platform::ThreadExit threadExit_;
};

#endif
