// The process's board table: one slot per handle, each in one of four
// states, and everything that moves a slot from one state to the next.
//
//   Empty ──open──▶ Opening ──board started──▶ Open ──close──▶ Closing ──board gone──▶ Empty
//                      └──────── start-up failed ───────────────────────────────────────┘
//
// Open: the slot holds the board, and each call takes a counted reference to
// it for its length (BoardRef). The board is destroyed when the last
// reference goes, which may be long after its close.
//
// Opening: the board starts up (its device is opened and the board
// initialised) without any lock that a call of another board needs, so an
// open that meets a slow or stopped driver holds up nothing else. Calls of
// the handle wait for the open, as do a second open and a close; the close
// then closes the board the open made. Calls made by the opening thread
// itself (its error callback runs during the start-up) find no board.
//
// Closing: the board is out of the slot but still in a call of another
// thread. Its shutdown switches the board's interrupt, watchdog and
// sequencer off, and would do so under a board opened meanwhile on the same
// device; so an open of the handle waits until the closed board has gone.
//
// A wait never closes a cycle: a thread does not wait for a board it is in a
// call of itself (an error callback or interrupt function that closes and
// reopens its board), nor for a thread that is, through other waits, waiting
// for it. Such an open goes ahead, and such a call finds no board.
//
// Lock order: the board-list mutex (the device list), then the table's own
// mutex (the slots' states), then a slot's reference lock. Calls of an open
// board take only the last, for the length of one copy, so calls of
// different boards share no lock.
#ifndef VQ9_API_BOARD_TABLE_H
#define VQ9_API_BOARD_TABLE_H

#include <ace/Recursive_Thread_Mutex.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clsq9drv.h"
#include "platform.h"
#include "vq9drv.h"

class BoardTable;

// A counted reference to a board object. The count is atomic and sits on a
// cache line of its own, so that calls of different boards, taking and
// dropping their references at the same time, never write to the same line.
class BoardRef {
  public:
    BoardRef() = default;
    BoardRef(const BoardRef& other) : shared_(other.shared_) { Take(); }
    BoardRef& operator=(const BoardRef& other) {
        if (shared_ != other.shared_) {
            BoardRef copy(other);
            std::swap(shared_, copy.shared_);
        }
        return *this;
    }
    ~BoardRef() { Drop(); }

    bool null() const { return shared_ == nullptr; }
    ClsQ9drv* operator->() const { return shared_->board; }
    ClsQ9drv& operator*() const { return *shared_->board; }
    void reset() {
        Drop();
        shared_ = nullptr;
    }

  private:
    friend class BoardTable;
    struct alignas(64) Shared {
        std::atomic<long> refs;
        ClsQ9drv* board;
        BoardTable* table;
        uint32_t handle;
    };

    // Takes ownership of `board`; throws std::bad_alloc, leaving the board
    // to the caller, when the count cannot be had.
    BoardRef(ClsQ9drv* board, BoardTable* table, uint32_t handle)
        : shared_(new Shared{{1}, board, table, handle}) {}
    void Take() {
        if (shared_) shared_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    void Drop();

    Shared* shared_ = nullptr;
};

class BoardTable {
  public:
    static constexpr uint32_t kSlots = 16;

    BoardTable() = default;
    ~BoardTable();
    BoardTable(const BoardTable&) = delete;
    BoardTable& operator=(const BoardTable&) = delete;

    // The board of `handle` for one call, waiting while another thread opens
    // the handle.
    BoardRef Find(uint32_t handle);

    // VQ9_OpenBoard and VQ9_CloseBoard. `line` is the export's source line
    // for the log of a board-list mutex that cannot be taken.
    void Open(uint32_t handle, VQ9_IsrFunction isr, int32_t priority, uint32_t line);
    void Close(uint32_t handle, uint32_t line);

    // The library unloads: the boards still open are closed and released,
    // and no board is opened any more. An interrupt function still running
    // meanwhile finds no board, returns, and its thread ends.
    void CloseAll();

    // Marks the calling thread as in a call of `board` while it lives; calls
    // nest through error callbacks and interrupt functions.
    class InCall {
      public:
        explicit InCall(const ClsQ9drv* board);
        ~InCall();
        InCall(const InCall&) = delete;
        InCall& operator=(const InCall&) = delete;

      private:
        friend class BoardTable;
        const ClsQ9drv* board_;
        InCall* outer_;
    };

  private:
    friend class BoardRef;
    enum class SlotState : uint8_t { Empty, Opening, Open, Closing };

    struct alignas(64) Slot {
        // Guards `board` for the calls' lookups.
        std::mutex refLock;
        BoardRef board;
        // The rest under lock_.
        SlotState state = SlotState::Empty;
        std::thread::id opener;
        bool closeWhenOpened = false;         // closed, on the opening thread, during its open
        std::vector<const ClsQ9drv*> closed;  // out of the slot, not yet gone
    };

    // A thread waiting for a change of a slot, with what it is in a call of,
    // so that a wait that would close a cycle can be refused.
    struct Waiter {
        std::thread::id thread;
        std::vector<const ClsQ9drv*> inside;
        uint32_t handle;
        bool forOpen;  // for the open of `handle`; else for its closed boards
    };

    static std::vector<const ClsQ9drv*> BoardsOfThisThread();
    static bool InsideHere(const ClsQ9drv* board);
    // Under lock_: the closed boards of `handle` that the calling thread
    // would have to wait for before it opens the handle.
    bool MustAwaitClosed(const Slot& slot) const;
    // Under lock_: waits for a change of the table unless the wait would
    // close a cycle; false when it did not wait.
    bool WaitForChange(std::unique_lock<std::mutex>& guard, uint32_t handle, bool forOpen);
    bool ClosesCycle(const Waiter& waiter) const;

    // Steps of the open.
    bool ReserveForOpen(uint32_t handle);
    bool EntryOfList(uint32_t handle, uint32_t line, DeviceEntry* entry);
    void PlaceOrRelease(uint32_t handle, std::unique_ptr<ClsQ9drv> board);
    void EndOpenWithoutBoard(uint32_t handle);

    // Takes the open board out of its slot (Closing), under lock_.
    BoardRef TakeOut(uint32_t handle);
    // The device list goes when no slot holds or is getting a board.
    void DropListIfUnused(uint32_t line);
    // Stops the board's notification thread and drops the reference; on a
    // notification thread, which must not wait for one, a thread of the
    // table does it once the interrupt function has returned.
    void Release(BoardRef& board);
    void Gone(const ClsQ9drv* board, uint32_t handle);

    ACE_Recursive_Thread_Mutex listMutex_;  // the board-list mutex
    std::mutex lock_;
    std::condition_variable changed_;
    Slot slots_[kSlots];
    std::vector<const Waiter*> waiters_;
    bool unloading_ = false;
    struct Releaser {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<vq9platform::ThreadExit> exit;  // parks it at an unload
    };
    std::mutex releaseLock_;
    std::vector<Releaser> releasers_;
};

#endif
