// A counted reference to a board object: the board table's slots hold one
// each, and every running export one more for the length of its call. The
// last reference to go destroys the board, on whichever thread drops it.
//
// The count is atomic and sits in a block of its own on a cache line of its
// own, so that exports on different boards, taking and dropping their
// references at the same time, never write to the same cache line.
#ifndef VQ9_API_BOARD_REF_H
#define VQ9_API_BOARD_REF_H

#include <atomic>

#include "clsq9drv.h"

class BoardRef {
  public:
    BoardRef() = default;
    BoardRef(const BoardRef& other) : shared_(other.shared_) { Take(); }
    BoardRef& operator=(const BoardRef& other) {
        if (shared_ != other.shared_) {
            BoardRef copy(other);
            Swap(copy);
        }
        return *this;
    }
    ~BoardRef() { Drop(); }

    // Called with the board's address once the last reference has destroyed
    // it; only the address is left then.
    using GoneFunction = void (*)(const ClsQ9drv* board);

    // Takes ownership of `board`. When the count cannot be had it throws
    // std::bad_alloc and the caller keeps the board.
    void reset(ClsQ9drv* board, GoneFunction gone = nullptr) {
        Shared* fresh = new Shared{{1}, board, gone};
        Drop();
        shared_ = fresh;
    }
    void reset() {
        Drop();
        shared_ = nullptr;
    }

    bool null() const { return shared_ == nullptr; }
    ClsQ9drv* operator->() const { return shared_->board; }
    ClsQ9drv& operator*() const { return *shared_->board; }

  private:
    struct alignas(64) Shared {
        std::atomic<long> refs;
        ClsQ9drv* board;
        GoneFunction gone;
    };

    void Take() {
        if (shared_) shared_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    void Drop() {
        if (!shared_ || shared_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        delete shared_->board;
        if (shared_->gone) shared_->gone(shared_->board);
        delete shared_;
    }
    void Swap(BoardRef& other) {
        Shared* s = shared_;
        shared_ = other.shared_;
        other.shared_ = s;
    }

    Shared* shared_ = nullptr;
};

#endif
