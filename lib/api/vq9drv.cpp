// The exported functions: the board table, the frame every export runs,
// opening and closing boards, and the boards still open when the library
// is unloaded.
#include "vq9drv.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <boost/format.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>

#include "board_changes.h"
#include "board_release.h"
#include "clsq9drv.h"
#include "device_list.h"
#include "driver_log.h"
#include "driver_protocol.h"
#include "lock_failure_log.h"
#include "platform.h"

namespace {

constexpr char kSourceFile[] = "vq9drv.cpp";
constexpr uint32_t kBoardSlots = 16;

using ListGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

// One slot of the board table. An export finds its board under the slot's
// own lock, not under the board-list mutex, and takes its counted reference
// there (BoardRef: an atomic count on a cache line of its own). So the
// exports of different boards share no lock and no written cache line and
// run side by side on as many cores as there are boards; the lock of one
// slot is held only to copy one reference. Opening and closing change a slot
// while they hold the board-list mutex and then the slot's lock, so the
// board-list mutex still orders opens, closes and the board list.
struct alignas(64) TableSlot {
    ACE_Thread_Mutex lock;
    BoardRef board;
};

// Created when the library loads, in this order, and destroyed when it
// unloads, in the opposite order: the boards still open are released first
// (BoardsAtUnload), so that the table and the mutex go when no notification
// thread and no interrupt function can use them any more.
BoardChanges Changes;  // outlives every board of the table
TableSlot BoardTable[kBoardSlots];
ACE_Recursive_Thread_Mutex BoardListMutex;
BoardReleaser Releaser;
bool Unloading = false;  // under BoardListMutex: no board is opened or closed any more

struct BoardsAtUnload {
    BoardsAtUnload() = default;
    BoardsAtUnload(const BoardsAtUnload&) = delete;
    BoardsAtUnload& operator=(const BoardsAtUnload&) = delete;
    ~BoardsAtUnload();
} ReleaseAtUnload;

enum class Slot { Board, Empty, LockFailed };

// A counted reference to the board of `handle`, taken under the slot's
// lock; the lock is released again before the caller uses the board. A slot
// that cannot be locked is logged as the board-list mutex would be.
BoardRef FindBoard(uint32_t handle, uint32_t line, Slot* slot) {
    if (handle >= kBoardSlots) {
        *slot = Slot::Empty;
        return BoardRef();
    }
    TableSlot& entry = BoardTable[handle];
    ACE_Guard<ACE_Thread_Mutex> guard(entry.lock);
    if (!guard.locked()) {
        LogLockFailure(line);
        *slot = Slot::LockFailed;
        return BoardRef();
    }
    *slot = entry.board.null() ? Slot::Empty : Slot::Board;
    return entry.board;
}

// Puts `board` into the slot of `handle` (an empty one takes the board out).
// The caller holds the board-list mutex; the reference the slot held is
// handed back, to be dropped without any lock.
BoardRef SetSlot(uint32_t handle, BoardRef board) {
    TableSlot& entry = BoardTable[handle];
    ACE_Guard<ACE_Thread_Mutex> guard(entry.lock);
    BoardRef old = entry.board;
    entry.board = board;
    return old;
}

// An exception that reached a C caller would end its process. The export
// gives its operation up instead and logs why; the logging itself may fail
// for the same reason (no memory), and then the line is lost.
void LogExportException(uint32_t line, const char* what) noexcept {
    try {
        LogDriverError((boost::format("vq9drv: export failed, line=%u: %s") % line % what).str(),
                       0);
    } catch (...) {
    }
}

template <typename Body>
void CatchAtExport(uint32_t line, Body body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        LogExportException(line, e.what());
    } catch (...) {
        LogExportException(line, "unknown exception");
    }
}

// The export frame: runs `op` on the board of `handle`, or returns
// `noBoard` when there is none, the table cannot be locked or the
// operation fails with an exception.
template <typename Result, typename Op>
Result OnBoard(uint32_t handle, uint32_t line, Result noBoard, Op op) noexcept {
    Result result = noBoard;
    CatchAtExport(line, [&] {
        Slot slot;
        BoardRef board = FindBoard(handle, line, &slot);
        if (slot != Slot::Board) return;
        const InsideBoard mark(&*board);
        result = op(*board);
    });
    return result;
}

template <typename Op>
void OnBoard(uint32_t handle, uint32_t line, Op op) noexcept {
    CatchAtExport(line, [&] {
        Slot slot;
        BoardRef board = FindBoard(handle, line, &slot);
        if (slot != Slot::Board) return;
        const InsideBoard mark(&*board);
        op(*board);
    });
}

// Under the board-list mutex, which every change of a slot holds.
bool TableEmpty() {
    for (const TableSlot& slot : BoardTable) {
        if (!slot.board.null()) return false;
    }
    return true;
}

// An interrupt function still running calls exports meanwhile: they find no
// board, it returns, and its thread ends. Unloading from inside an interrupt
// function cannot work (it would wait for itself) and is not supported.
//
// A process that is ending has no other thread left, and the locks they held
// stay held: the boards are then taken out without a lock.
BoardsAtUnload::~BoardsAtUnload() {
    BoardRef open[kBoardSlots];
    if (vq9platform::ProcessEnding()) {
        for (uint32_t h = 0; h < kBoardSlots; ++h) std::swap(open[h], BoardTable[h].board);
    } else {
        ListGuard guard(BoardListMutex);
        Unloading = true;
        for (uint32_t h = 0; h < kBoardSlots; ++h) open[h] = SetSlot(h, BoardRef());
        DeviceList::Destroy();
    }
    for (BoardRef& board : open) Releaser.ReleaseAtUnload(board);
    Releaser.FinishAtUnload();
}

// The last reference of a board has gone and its shutdown has finished.
void BoardGone(const ClsQ9drv* board) {
    Changes.Finished(board);
}

enum class OpenStep { Done, Wait, Start };

// The first step of VQ9_OpenBoard, under the board-list mutex: Start when
// the handle names a board of the list that no open or close is changing;
// the handle is then marked as being opened by this thread and *entry holds
// the board's device. Wait when the handle is being closed or opened.
OpenStep ReserveHandle(uint32_t handle, DeviceEntry* entry) {
    ListGuard guard(BoardListMutex);
    if (!guard.locked()) {
        LogLockFailure(__LINE__);
        return OpenStep::Done;
    }
    if (Unloading || !BoardTable[handle].board.null()) return OpenStep::Done;
    if (Changes.OpeningHere(handle)) return OpenStep::Done;
    if (Changes.MustAwait(handle)) return OpenStep::Wait;

    DeviceList* list = DeviceList::Instance();
    if (list && list->Count() == 0) list->EnumerateDevices(drvreq::kInterfaceClass);
    const uint32_t count = list ? list->Count() : 0;
    if (handle >= count) {
        const uint32_t error = vq9platform::LastError();
        LogDriverError((boost::format("VQ9_OpenBoard: Invalid Board Handle=0x%0X, Max Hnd=0x%0X") %
                        handle % (count - 1u))
                           .str(),
                       error);
        return OpenStep::Done;
    }
    // A copy: the list goes when the last open board closes.
    *entry = list->Entry(handle);
    Changes.BeginOpen(handle);
    return OpenStep::Start;
}

// Opens the device and makes its board object, without the board-list
// mutex; null (logged) when either fails.
std::unique_ptr<ClsQ9drv> StartBoard(const DeviceEntry& entry, VQ9_IsrFunction isr,
                                     int32_t priority) {
    std::unique_ptr<ClsQ9drv> board;
    const vq9platform::DeviceHandle device = vq9platform::OpenDevice(entry.path);
    if (device == vq9platform::kInvalidDevice) {
        LogDriverError("VQ9_OpenBoard: CreateFile", vq9platform::LastError());
        return board;
    }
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

// Puts a started board into its slot under the board-list mutex. A board
// that cannot get there (the library is unloading) is handed back, to be
// destroyed after the mutex is released.
std::unique_ptr<ClsQ9drv> PlaceBoard(uint32_t handle, std::unique_ptr<ClsQ9drv> board) {
    ListGuard guard(BoardListMutex);
    if (!guard.locked()) {
        LogLockFailure(__LINE__);
        return board;
    }
    if (Unloading) return board;
    BoardRef opened;
    opened.reset(board.get(), BoardGone);
    board.release();
    SetSlot(handle, opened);
    return board;
}

}  // namespace

void LogLockFailure(uint32_t line) {
    const uint32_t error = vq9platform::LastError();
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    log->conditional_set(kSourceFile, __LINE__, 0, static_cast<int>(error));
    log->log(LM_DEBUG,
             "DEBUG %t %IFailed to acquire board list mutex; errno=%0X %m,"
             "                                 line=%u\n",
             error, line);
}

extern "C" {

// ---- Board, status and register access ----

// Any failure to make the board object, an exception from its constructor as
// much as no memory for it, is the allocation failure: the device is closed
// again and the slot stays empty.
//
// The open starts once a board closed on the same handle has finished its
// shutdown and no other open of the handle is under way (board_changes.h),
// and waits for that without the board-list mutex: the calls still running
// on the closed board may need it.
VQ9_API void VQ9_CALL VQ9_OpenBoard(uint32_t handle, uint32_t /*address*/, VQ9_IsrFunction isr,
                                    int32_t priority) {
    if (handle >= kBoardSlots) return;
    CatchAtExport(__LINE__, [&] {
        DeviceEntry entry;
        OpenStep step;
        while ((step = ReserveHandle(handle, &entry)) == OpenStep::Wait) Changes.Await(handle);
        if (step != OpenStep::Start) return;
        struct EndOfOpen {
            uint32_t handle;
            ~EndOfOpen() { Changes.EndOpen(handle); }
        } end{handle};
        std::unique_ptr<ClsQ9drv> board = StartBoard(entry, isr, priority);
        if (board) board = PlaceBoard(handle, std::move(board));
    });
}

VQ9_API void VQ9_CALL VQ9_CloseBoard(uint32_t handle) {
    CatchAtExport(__LINE__, [handle] {
        BoardRef closing;
        {
            ListGuard guard(BoardListMutex);
            if (!guard.locked()) {
                LogLockFailure(__LINE__);
                return;
            }
            if (handle >= kBoardSlots || Unloading || BoardTable[handle].board.null()) return;
            Changes.Closed(handle, &*BoardTable[handle].board);
            closing = SetSlot(handle, BoardRef());
            if (TableEmpty()) DeviceList::Destroy();
        }
        Releaser.Release(closing);
    });
}

VQ9_API uint32_t VQ9_CALL VQ9_GetAddress(uint32_t handle) {
    return OnBoard(handle, __LINE__, 0u, [](ClsQ9drv& b) { return b.GetAddress(); });
}

VQ9_API uint32_t VQ9_CALL VQ9_GetErrors(uint32_t handle) {
    uint32_t errors = 0;
    CatchAtExport(__LINE__, [handle, &errors] {
        Slot slot;
        BoardRef board = FindBoard(handle, __LINE__, &slot);
        switch (slot) {
            case Slot::Board:
                errors = board->GetErrors();
                break;
            case Slot::Empty:
                errors = ErrIllegalParam;
                break;
            case Slot::LockFailed:
                break;
        }
    });
    return errors;
}

VQ9_API void VQ9_CALL VQ9_SetErrCallback(uint32_t handle, VQ9_ErrorCallback callback) {
    OnBoard(handle, __LINE__, [callback](ClsQ9drv& b) { b.SetErrCallback(callback); });
}

VQ9_API uint16_t VQ9_CALL VQ9_RegRead(uint32_t handle, uint16_t offset) {
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [offset](ClsQ9drv& b) { return static_cast<uint16_t>(b.ReadMem(offset)); });
}

VQ9_API void VQ9_CALL VQ9_RegWrite(uint32_t handle, uint16_t offset, uint16_t value) {
    OnBoard(handle, __LINE__, [offset, value](ClsQ9drv& b) { b.WriteMem(offset, value); });
}

// ---- Interrupts, EEPROM, analog input and output ----

VQ9_API void VQ9_CALL VQ9_InterruptEnable(uint32_t handle, uint16_t enable) {
    OnBoard(handle, __LINE__, [enable](ClsQ9drv& b) { b.InterruptEnable(enable); });
}

VQ9_API void VQ9_CALL VQ9_InterruptStatus(uint32_t handle, uint16_t* status) {
    OnBoard(handle, __LINE__, [status](ClsQ9drv& b) { b.InterruptStatus(status); });
}

VQ9_API uint8_t VQ9_CALL VQ9_I2CRead(uint32_t handle, uint8_t address) {
    return OnBoard(handle, __LINE__, uint8_t{0},
                   [address](ClsQ9drv& b) { return b.I2CRead(address); });
}

VQ9_API void VQ9_CALL VQ9_I2CWrite(uint32_t handle, uint8_t address, uint8_t value) {
    OnBoard(handle, __LINE__, [address, value](ClsQ9drv& b) { b.I2CWrite(address, value); });
}

VQ9_API void VQ9_CALL VQ9_ResetADC(uint32_t handle, const uint8_t* pollList) {
    OnBoard(handle, __LINE__, [pollList](ClsQ9drv& b) { b.ResetADC(pollList); });
}

VQ9_API void VQ9_CALL VQ9_ReadADC(uint32_t handle, uint16_t* results) {
    OnBoard(handle, __LINE__, [results](ClsQ9drv& b) { b.ReadADC(results); });
}

VQ9_API void VQ9_CALL VQ9_StartADC(uint32_t handle) {
    OnBoard(handle, __LINE__, [](ClsQ9drv& b) { b.StartADC(); });
}

VQ9_API void VQ9_CALL VQ9_WaitDoneADC(uint32_t handle, uint16_t* results) {
    OnBoard(handle, __LINE__, [results](ClsQ9drv& b) { b.WaitDoneADC(results); });
}

VQ9_API void VQ9_CALL VQ9_WriteDAC(uint32_t handle, uint16_t channel, int16_t value) {
    OnBoard(handle, __LINE__, [channel, value](ClsQ9drv& b) { b.WriteDAC(channel, value); });
}

VQ9_API void VQ9_CALL VQ9_WriteTrimDAC(uint32_t handle, uint8_t channel, uint8_t value) {
    OnBoard(handle, __LINE__, [channel, value](ClsQ9drv& b) { b.WriteTrimDAC(channel, value); });
}

// ---- Battery backup, charging and watchdog ----

VQ9_API uint16_t VQ9_CALL VQ9_BackupEnableGet(uint32_t handle) {
    return OnBoard(handle, __LINE__, uint16_t{0}, [](ClsQ9drv& b) { return b.BackupEnableGet(); });
}

VQ9_API void VQ9_CALL VQ9_BackupEnableSet(uint32_t handle, uint16_t enable) {
    OnBoard(handle, __LINE__, [enable](ClsQ9drv& b) { b.BackupEnableSet(enable); });
}

VQ9_API uint16_t VQ9_CALL VQ9_ChargeEnableGet(uint32_t handle) {
    return OnBoard(handle, __LINE__, uint16_t{0}, [](ClsQ9drv& b) { return b.ChargeEnableGet(); });
}

VQ9_API void VQ9_CALL VQ9_ChargeEnableSet(uint32_t handle, uint16_t enable) {
    OnBoard(handle, __LINE__, [enable](ClsQ9drv& b) { b.ChargeEnableSet(enable); });
}

VQ9_API uint16_t VQ9_CALL VQ9_WatchdogTimeout(uint32_t handle) {
    return OnBoard(handle, __LINE__, uint16_t{0}, [](ClsQ9drv& b) { return b.WatchdogTimeout(); });
}

VQ9_API uint16_t VQ9_CALL VQ9_WatchdogEnableGet(uint32_t handle) {
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [](ClsQ9drv& b) { return b.WatchdogEnableGet(); });
}

VQ9_API void VQ9_CALL VQ9_WatchdogEnableSet(uint32_t handle, uint16_t enable) {
    OnBoard(handle, __LINE__, [enable](ClsQ9drv& b) { b.WatchdogEnableSet(enable); });
}

VQ9_API uint16_t VQ9_CALL VQ9_WatchdogPeriodGet(uint32_t handle) {
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [](ClsQ9drv& b) { return b.WatchdogPeriodGet(); });
}

VQ9_API void VQ9_CALL VQ9_WatchdogPeriodSet(uint32_t handle, uint16_t period) {
    OnBoard(handle, __LINE__, [period](ClsQ9drv& b) { b.WatchdogPeriodSet(period); });
}

VQ9_API void VQ9_CALL VQ9_WatchdogReset(uint32_t handle) {
    OnBoard(handle, __LINE__, [](ClsQ9drv& b) { b.WatchdogReset(); });
}

// ---- Digital I/O ----

VQ9_API uint16_t VQ9_CALL VQ9_DIOReadBank(uint32_t handle, uint16_t group) {
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [group](ClsQ9drv& b) { return b.DIOReadBank(group); });
}

VQ9_API uint16_t VQ9_CALL VQ9_DIOWriteBankGet(uint32_t handle, uint16_t group) {
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [group](ClsQ9drv& b) { return b.DIOWriteBankGet(group); });
}

VQ9_API void VQ9_CALL VQ9_DIOWriteBankSet(uint32_t handle, uint16_t group, uint16_t value) {
    OnBoard(handle, __LINE__, [group, value](ClsQ9drv& b) { b.DIOWriteBankSet(group, value); });
}

VQ9_API uint16_t VQ9_CALL VQ9_DIOEdgeGet(uint32_t handle, uint16_t group) {
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [group](ClsQ9drv& b) { return b.DIOEdgeGet(group); });
}

VQ9_API void VQ9_CALL VQ9_DIOEdgeSet(uint32_t handle, uint16_t group, uint16_t value) {
    OnBoard(handle, __LINE__, [group, value](ClsQ9drv& b) { b.DIOEdgeSet(group, value); });
}

VQ9_API uint16_t VQ9_CALL VQ9_DIOCapEnableGet(uint32_t handle, uint16_t group) {
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [group](ClsQ9drv& b) { return b.DIOCapEnableGet(group); });
}

VQ9_API void VQ9_CALL VQ9_DIOCapEnableSet(uint32_t handle, uint16_t group, uint16_t mask,
                                          uint16_t enable) {
    OnBoard(handle, __LINE__,
            [group, mask, enable](ClsQ9drv& b) { b.DIOCapEnableSet(group, mask, enable); });
}

VQ9_API void VQ9_CALL VQ9_DIOCapReset(uint32_t handle, uint16_t group, uint16_t mask) {
    OnBoard(handle, __LINE__, [group, mask](ClsQ9drv& b) { b.DIOCapReset(group, mask); });
}

VQ9_API uint16_t VQ9_CALL VQ9_DIOCapStatus(uint32_t handle, uint16_t group) {
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [group](ClsQ9drv& b) { return b.DIOCapStatus(group); });
}

VQ9_API uint16_t VQ9_CALL VQ9_DIOIntEnableGet(uint32_t handle, uint16_t group) {
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [group](ClsQ9drv& b) { return b.DIOIntEnableGet(group); });
}

VQ9_API void VQ9_CALL VQ9_DIOIntEnableSet(uint32_t handle, uint16_t group, uint16_t value) {
    OnBoard(handle, __LINE__, [group, value](ClsQ9drv& b) {
        b.DIOIntEnableSet(group, value);
        b.DIOIntNotifySet(group, value);
    });
}

VQ9_API uint16_t VQ9_CALL VQ9_DIOModeGet(uint32_t handle, uint16_t mode) {
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [mode](ClsQ9drv& b) { return b.DIOModeGet(mode); });
}

VQ9_API void VQ9_CALL VQ9_DIOModeSet(uint32_t handle, uint16_t mode, uint16_t state) {
    OnBoard(handle, __LINE__, [mode, state](ClsQ9drv& b) { b.DIOModeSet(mode, state); });
}

// One channel's output changes in one step under the board's register lock,
// so a concurrent write to another channel of the group is not lost.
VQ9_API void VQ9_CALL VQ9_DO_SetActive(uint32_t handle, uint16_t channel) {
    OnBoard(handle, __LINE__, [channel](ClsQ9drv& b) { b.DIOChanWriteSet(channel, 1); });
}

VQ9_API void VQ9_CALL VQ9_DO_SetInActive(uint32_t handle, uint16_t channel) {
    OnBoard(handle, __LINE__, [channel](ClsQ9drv& b) { b.DIOChanWriteSet(channel, 0); });
}

// ---- Counters ----

VQ9_API void VQ9_CALL VQ9_CounterModeSet(uint32_t handle, uint16_t channel, uint16_t setup) {
    OnBoard(handle, __LINE__, [channel, setup](ClsQ9drv& b) { b.CounterModeSet(channel, setup); });
}

VQ9_API uint16_t VQ9_CALL VQ9_CounterModeGet(uint32_t handle, uint16_t channel) {
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [channel](ClsQ9drv& b) { return b.CounterModeGet(channel); });
}

VQ9_API void VQ9_CALL VQ9_CounterEnableSet(uint32_t handle, uint16_t channel, uint16_t enable) {
    OnBoard(handle, __LINE__,
            [channel, enable](ClsQ9drv& b) { b.CounterEnableSet(channel, enable); });
}

VQ9_API void VQ9_CALL VQ9_CounterPreload(uint32_t handle, uint16_t channel, uint32_t value) {
    OnBoard(handle, __LINE__, [channel, value](ClsQ9drv& b) { b.CounterPreload(channel, value); });
}

VQ9_API void VQ9_CALL VQ9_CounterLoadTrigSet(uint32_t handle, uint16_t channel, uint16_t code) {
    OnBoard(handle, __LINE__,
            [channel, code](ClsQ9drv& b) { b.CounterLoadTrigSet(channel, code); });
}

VQ9_API void VQ9_CALL VQ9_CounterLatchSourceSet(uint32_t handle, uint16_t channel, uint16_t code) {
    OnBoard(handle, __LINE__,
            [channel, code](ClsQ9drv& b) { b.CounterLatchSourceSet(channel, code); });
}

VQ9_API uint32_t VQ9_CALL VQ9_CounterReadLatch(uint32_t handle, uint16_t channel) {
    return OnBoard(handle, __LINE__, 0u,
                   [channel](ClsQ9drv& b) { return b.CounterReadLatch(channel); });
}

VQ9_API uint16_t VQ9_CALL VQ9_CounterCapStatus(uint32_t handle) {
    return OnBoard(handle, __LINE__, uint16_t{0}, [](ClsQ9drv& b) { return b.CounterCapStatus(); });
}

VQ9_API void VQ9_CALL VQ9_CounterCapFlagsReset(uint32_t handle, uint16_t channel) {
    OnBoard(handle, __LINE__, [channel](ClsQ9drv& b) { b.CounterCapFlagsReset(channel); });
}

VQ9_API void VQ9_CALL VQ9_CounterSoftIndex(uint32_t handle, uint16_t channel) {
    OnBoard(handle, __LINE__, [channel](ClsQ9drv& b) { b.CounterSoftIndex(channel); });
}

VQ9_API void VQ9_CALL VQ9_CounterIntSourceSet(uint32_t handle, uint16_t channel, uint16_t code) {
    OnBoard(handle, __LINE__, [channel, code](ClsQ9drv& b) {
        b.CounterIntSourceSet(channel, code);
        b.CounterIntNotifySet(channel, code);
    });
}

// ---- Interrupt FIFO buffers ----

VQ9_API void VQ9_CALL OpenIrqFifoBuffers(uint32_t handle, uint32_t source, const uint32_t* words,
                                         uint32_t count, int32_t* fifoCount) {
    OnBoard(handle, __LINE__, [source, words, count, fifoCount](ClsQ9drv& b) {
        if (!fifoCount || (count > 0 && !words)) {
            b.SetErrorFlags(ErrIllegalParam);
            return;
        }
        *fifoCount = b.OpenIrqFifoBuffers(source, words, count, *fifoCount);
    });
}

VQ9_API void VQ9_CALL CloseIrqFifoBuffers(uint32_t handle, uint32_t source) {
    OnBoard(handle, __LINE__, [source](ClsQ9drv& b) { b.CloseIrqFifoBuffers(source); });
}

VQ9_API uint32_t VQ9_CALL FetchIrqFifoBuffers(uint32_t handle, uint32_t source, void* dest,
                                              uint32_t destSize) {
    return OnBoard(handle, __LINE__, 0u, [source, dest, destSize](ClsQ9drv& b) {
        return b.FetchIrqFifoBuffers(source, dest, destSize);
    });
}

}  // extern "C"
