/*
 * Keeps, under one mutex, the boards closed but not yet destroyed and the handles being opened,
 * each with its opening thread. Finished and EndOpen remove entries and wake every waiter, and
 * Await then rechecks MustAwaitLocked, which MustAwait also answers without waiting. InsideBoard
 * chains per-thread marks through outer_, so that MustAwaitLocked can let a thread that is inside
 * a closed board pass. BeginOpen and EndOpen must be called on the same thread.
 */
#include "board_changes.h"

#include <algorithm>

namespace {

// The innermost call of a board on this thread; calls nest through error
// callbacks and interrupt functions.
thread_local InsideBoard* t_innermost = nullptr;

}  // namespace

void BoardChanges::Closed(uint32_t handle, const ClsQ9drv* board) {
    std::lock_guard<std::mutex> guard(lock_);
    closed_.push_back(Closing{handle, board});
}

void BoardChanges::Finished(const ClsQ9drv* board) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_.erase(std::remove_if(closed_.begin(), closed_.end(),
                                     [board](const Closing& c) { return c.board == board; }),
                      closed_.end());
    }
    changed_.notify_all();
}

void BoardChanges::BeginOpen(uint32_t handle) {
    std::lock_guard<std::mutex> guard(lock_);
    opening_.push_back(Opening{handle, std::this_thread::get_id()});
}

void BoardChanges::EndOpen(uint32_t handle) {
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto mine = std::find_if(opening_.begin(), opening_.end(), [&](const Opening& o) {
            return o.handle == handle && o.thread == self;
        });
        // Only the first matching entry goes, so each BeginOpen needs its own EndOpen. Waiters are
        // woken even when nothing matched.
        if (mine != opening_.end()) opening_.erase(mine);
    }
    changed_.notify_all();
}

bool BoardChanges::OpeningHere(uint32_t handle) {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(lock_);
    return std::any_of(opening_.begin(), opening_.end(),
                       [&](const Opening& o) { return o.handle == handle && o.thread == self; });
}

void BoardChanges::Await(uint32_t handle) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this, handle] { return !MustAwaitLocked(handle); });
}

bool BoardChanges::MustAwait(uint32_t handle) {
    std::lock_guard<std::mutex> guard(lock_);
    return MustAwaitLocked(handle);
}

bool BoardChanges::MustAwaitLocked(uint32_t handle) const {
    // An opening thread waits for nothing that a waiter may hold.
    const std::thread::id self = std::this_thread::get_id();
    for (const Opening& o : opening_) {
        // An open of this handle by the calling thread itself never blocks it.
        if (o.handle == handle && o.thread != self) return true;
    }
    bool pending = false;
    for (const Closing& c : closed_) {
        // A closed board that this thread is inside, or notifies for, makes the answer false for
        // every handle. For example, a thread inside closed board A of handle 1 also skips waiting
        // for closed board B of handle 2.
        if (InsideBoard::Inside(c.board) || c.board == ClsQ9drv::NotifyThreadBoard()) return false;
        pending = pending || c.handle == handle;
    }
    return pending;
}

InsideBoard::InsideBoard(const ClsQ9drv* board) : board_(board), outer_(t_innermost) {
    t_innermost = this;
}

InsideBoard::~InsideBoard() {
    t_innermost = outer_;
}

bool InsideBoard::Inside(const ClsQ9drv* board) {
    for (const InsideBoard* mark = t_innermost; mark; mark = mark->outer_) {
        if (mark->board_ == board) return true;
    }
    return false;
}
