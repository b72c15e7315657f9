#include "board_release.h"

namespace {

// How long the unload waits for the release thread to park.
constexpr uint32_t kUnloadParkMs = 5000 * vq9platform::kSlowBuildFactor;

}  // namespace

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
        if (queue_.empty()) {
            lock.unlock();
            threadExit_.AtEnd();
            return;
        }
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

// A board that cannot be destroyed safely is kept for the rest of the
// process: its reference is never dropped.
void BoardReleaser::ReleaseAtUnload(BoardRef& board) {
    if (board.null()) return;
    if (vq9platform::kUnloadWaitsForThreads) {
        Release(board);
        return;
    }
    if (vq9platform::ProcessEnding() || !board->ParkIntrNotifyThrd()) new BoardRef(board);
    board.reset();
}

void BoardReleaser::FinishAtUnload() {
    if (vq9platform::kUnloadWaitsForThreads) {
        Finish();
        return;
    }
    std::deque<BoardRef> queued;
    if (!vq9platform::ProcessEnding()) {
        threadExit_.Claim();
        std::lock_guard<std::mutex> lock(lock_);
        finishing_ = true;
        queued.swap(queue_);
    }
    queued_.notify_one();
    if (thread_.joinable()) {
        // At most the release of one board is under way, as long as a stop.
        if (!vq9platform::ProcessEnding()) threadExit_.Park(0, kUnloadParkMs);
        thread_.detach();
    }
    for (BoardRef& board : queued) ReleaseAtUnload(board);
}
