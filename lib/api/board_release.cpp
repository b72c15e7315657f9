#include "board_release.h"

void BoardReleaser::Release(BoardRef& board) {
    if (board.null()) return;
    if (!ClsQ9drv::OnAnyNotifyThread()) {
        board->StopIntrNotifyThrd();
        board.reset();
        return;
    }
    board->RequestNotifyStop();
    std::lock_guard<std::mutex> lock(lock_);
    queue_.push_back(board);
    board.reset();
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    queued_.notify_one();
}

void BoardReleaser::Run() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        queued_.wait(lock, [this] { return finishing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        BoardRef board = queue_.front();
        queue_.pop_front();
        lock.unlock();
        board->StopIntrNotifyThrd();
        board.reset();
        lock.lock();
    }
}

void BoardReleaser::Finish() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        finishing_ = true;
    }
    queued_.notify_one();
    if (thread_.joinable()) thread_.join();
}
