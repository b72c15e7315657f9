// A board's ADC lock: held by one thread from the start of a scan to the end
// of its wait, possibly across two calls of the application (VQ9_StartADC,
// then VQ9_WaitDoneADC). It is recursive, like the board's other locks.
//
// Unlike a mutex it can be given up on behalf of its owner. A scan started
// on a board that is then closed may never be waited for, since the
// application's VQ9_WaitDoneADC finds no board any more; the close gives the
// lock up instead, so that a scan of another thread that found the board
// before the close, and the board's destruction after it, wait for nothing.
#ifndef VQ9_DRIVER_ADC_LOCK_H
#define VQ9_DRIVER_ADC_LOCK_H

#include <condition_variable>
#include <mutex>
#include <thread>

class AdcLock {
  public:
    void Lock() {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(lock_);
        freed_.wait(guard, [&] { return depth_ == 0 || owner_ == self; });
        owner_ = self;
        ++depth_;
    }

    // A thread that does not hold the lock (it was given up for it) changes
    // nothing.
    void Unlock() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
            if (--depth_ != 0) return;
            owner_ = std::thread::id();
            parked_ = false;
        }
        freed_.notify_all();
    }

    bool HeldHere() const {
        std::lock_guard<std::mutex> guard(lock_);
        return depth_ != 0 && owner_ == std::this_thread::get_id();
    }

    // Marks the lock as held across calls by its owner (a scan started and
    // not yet waited for), or not.
    void SetParked(bool parked) {
        std::lock_guard<std::mutex> guard(lock_);
        if (depth_ != 0 && owner_ == std::this_thread::get_id()) parked_ = parked;
    }

    // Gives the lock up if it is held across calls; true if it was.
    bool ReleaseParked() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (depth_ == 0 || !parked_) return false;
            depth_ = 0;
            parked_ = false;
            owner_ = std::thread::id();
        }
        freed_.notify_all();
        return true;
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable freed_;
    std::thread::id owner_;
    unsigned depth_ = 0;
    bool parked_ = false;
};

#endif
