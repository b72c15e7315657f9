/*
 * Tracks, per handle and under one mutex, the boards closed but not yet destroyed. Finished
 * removes a board and wakes AwaitShutdown, which rechecks through MustAwaitLocked. InsideBoard
 * links per-thread marks into a stack, so MustAwaitLocked can skip waiting when the thread is
 * inside a closed board.
 */
#include "board_shutdown.h"

#include <algorithm>

namespace {

// The innermost call of a board on this thread; calls nest through error
// callbacks and interrupt functions.
thread_local InsideBoard* t_innermost = nullptr;

}  // namespace

void ClosedBoards::Add(uint32_t handle, const ClsQ9drv* board) {
    std::lock_guard<std::mutex> guard(lock_);
    closed_.push_back(Closed{handle, board});
}

void ClosedBoards::Finished(const ClsQ9drv* board) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_.erase(std::remove_if(closed_.begin(), closed_.end(),
                                     [board](const Closed& c) { return c.board == board; }),
                      closed_.end());
    }
    finished_.notify_all();
}

void ClosedBoards::AwaitShutdown(uint32_t handle) {
    std::unique_lock<std::mutex> guard(lock_);
    finished_.wait(guard, [this, handle] { return !MustAwaitLocked(handle); });
}

bool ClosedBoards::MustAwait(uint32_t handle) {
    std::lock_guard<std::mutex> guard(lock_);
    return MustAwaitLocked(handle);
}

bool ClosedBoards::MustAwaitLocked(uint32_t handle) const {
    bool pending = false;
    for (const Closed& c : closed_) {
        // Any closed board that this thread is inside, or whose notification thread this is, ends
        // the check with false, whatever its handle.
        if (InsideBoard::Inside(c.board) || c.board == ClsQ9drv::NotifyThreadBoard()) return false;
        pending = pending || c.handle == handle;
    }
    return pending;
}

InsideBoard::InsideBoard(const ClsQ9drv* board) : board_(board), outer_(t_innermost) {
    t_innermost = this;
}

InsideBoard::~InsideBoard() {
    // Restores the enclosing mark, so marks must end in the reverse order of their creation.
    t_innermost = outer_;
}

bool InsideBoard::Inside(const ClsQ9drv* board) {
    for (const InsideBoard* mark = t_innermost; mark; mark = mark->outer_) {
        if (mark->board_ == board) return true;
    }
    return false;
}
