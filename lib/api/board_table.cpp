#include "board_table.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <boost/format.hpp>
#include <cerrno>
#include <new>

#include "device_list.h"
#include "driver_log.h"
#include "driver_protocol.h"
#include "lock_failure_log.h"

namespace {

using ListGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

// How long the unload waits for a release thread to park.
constexpr uint32_t kUnloadParkMs = 5000 * vq9platform::kSlowBuildFactor;

// The innermost call of a board on this thread.
thread_local BoardTable::InCall* t_innermost = nullptr;

// Opens the device and makes its board object, without any lock of the
// table; null (logged) when either fails.
std::unique_ptr<ClsQ9drv> StartBoard(const DeviceEntry& entry, VQ9_IsrFunction isr,
                                     int32_t priority) {
    std::unique_ptr<ClsQ9drv> board;
    const vq9platform::DeviceHandle device = vq9platform::OpenDevice(entry.path);
    if (device == vq9platform::kInvalidDevice) {
        LogDriverError("VQ9_OpenBoard: CreateFile", vq9platform::LastError());
        return board;
    }
    // Any failure to make the board object, an exception from its
    // constructor as much as no memory for it, is the allocation failure.
    try {
        board.reset(new (std::nothrow) ClsQ9drv(device, entry, isr, priority));
    } catch (...) {
    }
    if (!board) {
        // The object would have owned the handle; without it nothing else will close it.
        vq9platform::CloseDevice(device);
        errno = ENOMEM;
        LogDriverError("VQ9_OpenBoard: ClsQ9drv alloc failure", 0);
    }
    return board;
}

}  // namespace

void BoardRef::Drop() {
    if (!shared_ || shared_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const ClsQ9drv* board = shared_->board;
    delete shared_->board;
    shared_->table->Gone(board, shared_->handle);
    delete shared_;
}

BoardTable::InCall::InCall(const ClsQ9drv* board) : board_(board), outer_(t_innermost) {
    t_innermost = this;
}

BoardTable::InCall::~InCall() {
    t_innermost = outer_;
}

BoardTable::~BoardTable() {
    CloseAll();
}

std::vector<const ClsQ9drv*> BoardTable::BoardsOfThisThread() {
    std::vector<const ClsQ9drv*> boards;
    for (const InCall* call = t_innermost; call; call = call->outer_)
        boards.push_back(call->board_);
    if (const ClsQ9drv* own = ClsQ9drv::NotifyThreadBoard()) boards.push_back(own);
    return boards;
}

bool BoardTable::InsideHere(const ClsQ9drv* board) {
    for (const InCall* call = t_innermost; call; call = call->outer_) {
        if (call->board_ == board) return true;
    }
    return ClsQ9drv::NotifyThreadBoard() == board;
}

bool BoardTable::MustAwaitClosed(const Slot& slot) const {
    return std::any_of(slot.closed.begin(), slot.closed.end(),
                       [](const ClsQ9drv* board) { return !InsideHere(board); });
}

// A waiter waits for the opening thread of its slot, or for the threads in a
// call of the closed boards it awaits. Only threads that wait themselves can
// close a cycle: the others return in time.
bool BoardTable::ClosesCycle(const Waiter& start) const {
    auto blockedBy = [this](const Waiter& w, const Waiter& x) {
        const Slot& slot = slots_[w.handle];
        if (w.forOpen) return slot.state == SlotState::Opening && slot.opener == x.thread;
        auto has = [](const std::vector<const ClsQ9drv*>& boards, const ClsQ9drv* b) {
            return std::find(boards.begin(), boards.end(), b) != boards.end();
        };
        return std::any_of(slot.closed.begin(), slot.closed.end(), [&](const ClsQ9drv* b) {
            return !has(w.inside, b) && has(x.inside, b);
        });
    };
    std::vector<const Waiter*> todo{&start};
    std::vector<const Waiter*> seen{&start};
    while (!todo.empty()) {
        const Waiter& w = *todo.back();
        todo.pop_back();
        if (&w != &start && blockedBy(w, start)) return true;
        for (const Waiter* x : waiters_) {
            if (std::find(seen.begin(), seen.end(), x) != seen.end() || !blockedBy(w, *x)) continue;
            seen.push_back(x);
            todo.push_back(x);
        }
    }
    return false;
}

bool BoardTable::WaitForChange(std::unique_lock<std::mutex>& guard, uint32_t handle, bool forOpen) {
    const Waiter self{std::this_thread::get_id(), BoardsOfThisThread(), handle, forOpen};
    if (ClosesCycle(self)) return false;
    waiters_.push_back(&self);
    changed_.wait(guard);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    return true;
}

BoardRef BoardTable::Find(uint32_t handle) {
    if (handle >= kSlots) return BoardRef();
    Slot& slot = slots_[handle];
    {
        std::lock_guard<std::mutex> ref(slot.refLock);
        if (!slot.board.null()) {
            return slot.board;
        }
    }
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (slot.state == SlotState::Open) {
            std::lock_guard<std::mutex> ref(slot.refLock);
            return slot.board;
        }
        if (slot.state != SlotState::Opening || slot.opener == std::this_thread::get_id())
            return BoardRef();
        if (!WaitForChange(guard, handle, true)) return BoardRef();
    }
}

// Waits until the handle is free to be opened by this thread and marks it
// Opening; false when there is nothing to open (it is open, being opened
// here already, or the library unloads).
bool BoardTable::ReserveForOpen(uint32_t handle) {
    Slot& slot = slots_[handle];
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (unloading_ || slot.state == SlotState::Open) return false;
        if (slot.state == SlotState::Opening) {
            if (slot.opener == std::this_thread::get_id()) return false;
            if (!WaitForChange(guard, handle, true)) return false;
            continue;
        }
        if (MustAwaitClosed(slot) && WaitForChange(guard, handle, false)) continue;
        break;
    }
    slot.state = SlotState::Opening;
    slot.opener = std::this_thread::get_id();
    slot.closeWhenOpened = false;
    return true;
}

bool BoardTable::EntryOfList(uint32_t handle, uint32_t line, DeviceEntry* entry) {
    ListGuard guard(listMutex_);
    if (!guard.locked()) {
        LogLockFailure(line);
        return false;
    }
    DeviceList* list = DeviceList::Instance();
    if (list && list->Count() == 0) list->EnumerateDevices(drvreq::kInterfaceClass);
    const uint32_t count = list ? list->Count() : 0;
    if (handle >= count) {
        const uint32_t error = vq9platform::LastError();
        LogDriverError((boost::format("VQ9_OpenBoard: Invalid Board Handle=0x%0X, Max Hnd=0x%0X") %
                        handle % (count - 1u))
                           .str(),
                       error);
        return false;
    }
    // A copy: the list goes when the last open board closes.
    *entry = list->Entry(handle);
    return true;
}

void BoardTable::EndOpenWithoutBoard(uint32_t handle) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        Slot& slot = slots_[handle];
        slot.state = slot.closed.empty() ? SlotState::Empty : SlotState::Closing;
        slot.opener = std::thread::id();
    }
    changed_.notify_all();
}

// A board that cannot stay (the library unloads, or the opening thread
// closed the handle meanwhile) is released again at once.
void BoardTable::PlaceOrRelease(uint32_t handle, std::unique_ptr<ClsQ9drv> board) {
    BoardRef placed;
    try {
        placed = BoardRef(board.get(), this, handle);
        board.release();
    } catch (const std::bad_alloc&) {
        EndOpenWithoutBoard(handle);
        throw;  // the board object goes with `board`
    }
    BoardRef released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Slot& slot = slots_[handle];
        slot.opener = std::thread::id();
        if (unloading_ || slot.closeWhenOpened) {
            slot.closed.push_back(&*placed);
            slot.state = SlotState::Closing;
            released = placed;
        } else {
            std::lock_guard<std::mutex> ref(slot.refLock);
            slot.board = placed;
            slot.state = SlotState::Open;
        }
    }
    changed_.notify_all();
    placed.reset();
    Release(released);
}

void BoardTable::Open(uint32_t handle, VQ9_IsrFunction isr, int32_t priority, uint32_t line) {
    if (handle >= kSlots || !ReserveForOpen(handle)) return;
    try {
        DeviceEntry entry;
        std::unique_ptr<ClsQ9drv> board;
        if (EntryOfList(handle, line, &entry)) board = StartBoard(entry, isr, priority);
        if (!board) {
            // The list stays as it is: it is refreshed only once no board is open.
            EndOpenWithoutBoard(handle);
            return;
        }
        PlaceOrRelease(handle, std::move(board));
    } catch (...) {
        // Failures that happen before the board is placed leave the slot as it was.
        std::unique_lock<std::mutex> guard(lock_);
        const bool mine = slots_[handle].state == SlotState::Opening &&
                          slots_[handle].opener == std::this_thread::get_id();
        guard.unlock();
        if (mine) EndOpenWithoutBoard(handle);
        throw;
    }
}

BoardRef BoardTable::TakeOut(uint32_t handle) {
    Slot& slot = slots_[handle];
    BoardRef out;
    {
        std::lock_guard<std::mutex> ref(slot.refLock);
        std::swap(out.shared_, slot.board.shared_);
    }
    slot.closed.push_back(&*out);
    slot.state = SlotState::Closing;
    return out;
}

void BoardTable::Close(uint32_t handle, uint32_t line) {
    if (handle >= kSlots) return;
    BoardRef closing;
    {
        std::unique_lock<std::mutex> guard(lock_);
        Slot& slot = slots_[handle];
        for (;;) {
            if (unloading_) return;
            if (slot.state == SlotState::Open) break;
            if (slot.state != SlotState::Opening) return;
            if (slot.opener == std::this_thread::get_id()) {
                slot.closeWhenOpened = true;
                return;
            }
            if (!WaitForChange(guard, handle, true)) return;
        }
        closing = TakeOut(handle);
    }
    changed_.notify_all();
    DropListIfUnused(line);
    // A scan started on the board and not yet waited for ends with the
    // close: its VQ9_WaitDoneADC would find no board. What it held back is
    // raised now, the last chance for the callback to hear of it.
    closing->ReleaseParkedAdcLock();
    closing->RaiseDeferredIfFree();
    Release(closing);
}

void BoardTable::DropListIfUnused(uint32_t line) {
    ListGuard list(listMutex_);
    if (!list.locked()) {
        LogLockFailure(line);
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (const Slot& slot : slots_) {
        if (slot.state == SlotState::Open || slot.state == SlotState::Opening) return;
    }
    DeviceList::Destroy();
}

// An interrupt function still running meanwhile calls exports: they find no
// board, it returns, and its thread ends. Unloading from inside an interrupt
// function cannot work (it would wait for itself) and is not supported.
//
// Where the unload may not wait for a thread's end (Windows, under the
// loader lock) the notification and release threads are parked instead
// (vq9platform::ThreadExit) and the boards shut down without them; a board
// whose thread does not park in time is left as it is, as is every board of
// a process that is ending: its other threads are gone and the locks they
// held stay held, so nothing is locked then either.
void BoardTable::CloseAll() {
    const bool ending = vq9platform::ProcessEnding();
    BoardRef open[kSlots];
    if (ending) {
        unloading_ = true;
        for (uint32_t h = 0; h < kSlots; ++h) std::swap(open[h].shared_, slots_[h].board.shared_);
    } else {
        {
            std::lock_guard<std::mutex> guard(lock_);
            unloading_ = true;
            for (uint32_t h = 0; h < kSlots; ++h) {
                if (slots_[h].state == SlotState::Open) open[h] = TakeOut(h);
            }
        }
        changed_.notify_all();
        ListGuard list(listMutex_);
        DeviceList::Destroy();
    }
    std::vector<Releaser> releasers;
    if (!ending) {
        std::lock_guard<std::mutex> guard(releaseLock_);
        releasers.swap(releasers_);
    }
    if (vq9platform::kUnloadWaitsForThreads) {
        for (BoardRef& board : open) {
            if (board.null()) continue;
            board->ReleaseParkedAdcLock();
            Release(board);
        }
        for (Releaser& r : releasers) r.thread.join();
        return;
    }
    for (Releaser& r : releasers) {
        // At most the release of one board is under way, as long as a stop.
        r.exit->Park(0, kUnloadParkMs);
        r.thread.detach();
    }
    for (BoardRef& board : open) {
        if (board.null()) continue;
        if (ending || !board->ParkIntrNotifyThrd()) {
            new BoardRef(board);  // kept for the rest of the process
        }
        board.reset();
    }
}

void BoardTable::Release(BoardRef& board) {
    if (board.null()) return;
    if (!ClsQ9drv::OnAnyNotifyThread()) {
        board->StopIntrNotifyThrd();
        board.reset();
        return;
    }
    // One thread per board, so that no board's release waits behind another
    // board's interrupt function.
    board->RequestNotifyStop();
    BoardRef handed = board;
    board.reset();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto exit = std::make_shared<vq9platform::ThreadExit>();
    std::lock_guard<std::mutex> guard(releaseLock_);
    // Threads of earlier releases that have ended are joined here.
    releasers_.erase(std::remove_if(releasers_.begin(), releasers_.end(),
                                    [](Releaser& r) {
                                        if (!*r.done) return false;
                                        r.thread.join();
                                        return true;
                                    }),
                     releasers_.end());
    releasers_.push_back(Releaser{std::thread([handed, done, exit]() mutable {
                                      handed->StopIntrNotifyThrd();
                                      handed.reset();
                                      *done = true;
                                      exit->AtEnd();
                                  }),
                                  done, exit});
}

void BoardTable::Gone(const ClsQ9drv* board, uint32_t handle) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        Slot& slot = slots_[handle];
        slot.closed.erase(std::remove(slot.closed.begin(), slot.closed.end(), board),
                          slot.closed.end());
        if (slot.state == SlotState::Closing && slot.closed.empty()) slot.state = SlotState::Empty;
    }
    changed_.notify_all();
}
