// The exported functions and the frame every export runs; the board table
// (board_table.h) finds their boards, opens and closes them.
#include "vq9drv.h"

#include <boost/format.hpp>
#include <exception>

#include "board_table.h"
#include "clsq9drv.h"
#include "driver_log.h"
#include "driver_protocol.h"
#include "lock_failure_log.h"
#include "platform.h"

namespace {

// Created when the library loads and destroyed when it unloads; its
// destruction first closes and releases the boards still open, so that it
// goes when no notification thread and no interrupt function can use it.
BoardTable Boards;

// An exception that reached a C caller would end its process. The export
// gives its operation up instead and logs why; the logging itself may fail
// for the same reason (no memory), and then the line is lost.
void LogExportException(uint32_t line, const char* what) noexcept {
    // The %u takes the export's __LINE__, so each logged failure names the export whose operation
    // was given up.
    try {
        LogDriverError((boost::format("vq9drv: export failed, line=%u: %s") % line % what).str(),
                       0);
    } catch (...) {
    }
}

// Runs body and swallows whatever it throws: a std::exception logs its what(), anything else logs
// a fixed text. Since the function is noexcept, an exception escaping the logging would end the
// process, which the catch inside LogExportException prevents.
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
// `noBoard` when there is none or the operation fails with an exception.
template <typename Result, typename Op>
Result OnBoard(uint32_t handle, uint32_t line, Result noBoard, Op op) noexcept {
    // result starts as noBoard and is assigned only after op returns, so a missing board, an
    // exception before op, or one thrown by op all give the caller noBoard. For example,
    // VQ9_RegRead on a handle never opened returns 0.
    Result result = noBoard;
    CatchAtExport(line, [&] {
        // Find waits while another thread is opening this handle. The reference it returns keeps
        // the board alive to the end of this lambda, even if another thread closes the handle
        // meanwhile.
        BoardRef board = Boards.Find(handle);
        // No board (empty or closing slot, or this thread's own open still in progress): the
        // export does nothing and the caller gets noBoard.
        if (board.null()) return;
        // The mark is set before any board method runs, because error callbacks and interrupt
        // functions run from inside the call. The table reads these marks to refuse a wait that
        // would close a cycle, such as a callback that closes and reopens this same board.
        const BoardTable::InCall mark(&*board);
        // What a scan held back goes out with the board's next call.
        board->RaiseDeferredIfFree();
        // op gets the board by reference only. The BoardRef that keeps the board alive ends with
        // this lambda, so op must not keep the reference beyond its return.
        result = op(*board);
    });
    return result;
}

// The same frame for operations with no result: a missing board or an exception just returns, and
// the caller is not told.
template <typename Op>
void OnBoard(uint32_t handle, uint32_t line, Op op) noexcept {
    CatchAtExport(line, [&] {
        BoardRef board = Boards.Find(handle);
        if (board.null()) return;
        const BoardTable::InCall mark(&*board);
        board->RaiseDeferredIfFree();
        op(*board);
    });
}

}  // namespace

extern "C" {

// ---- Board, status and register access ----

VQ9_API void VQ9_CALL VQ9_OpenBoard(uint32_t handle, uint32_t /*address*/, VQ9_IsrFunction isr,
                                    int32_t priority) {
    // The address argument is ignored; the handle alone chooses the slot. The open runs inside
    // CatchAtExport, so an exception during start-up, such as a failed allocation, is logged
    // instead of reaching the C caller.
    CatchAtExport(__LINE__, [&] { Boards.Open(handle, isr, priority, __LINE__); });
}

VQ9_API void VQ9_CALL VQ9_CloseBoard(uint32_t handle) {
    // Closing a handle that another thread is still opening waits for that open, then closes the
    // board it made. The board itself goes only when the last call holding it returns.
    CatchAtExport(__LINE__, [handle] { Boards.Close(handle, __LINE__); });
}

VQ9_API uint32_t VQ9_CALL VQ9_GetAddress(uint32_t handle) {
    // With no board the address reads as 0.
    return OnBoard(handle, __LINE__, 0u, [](ClsQ9drv& b) { return b.GetAddress(); });
}

VQ9_API uint32_t VQ9_CALL VQ9_GetErrors(uint32_t handle) {
    // Unlike the other exports, a missing board is reported as ErrIllegalParam instead of 0, so a
    // caller can tell an unopened handle from a board with no errors. An exception still leaves 0,
    // since errors is set only after GetErrors returns.
    uint32_t errors = 0;
    CatchAtExport(__LINE__, [handle, &errors] {
        BoardRef board = Boards.Find(handle);
        if (board.null()) {
            errors = ErrIllegalParam;
            return;
        }
        const BoardTable::InCall mark(&*board);
        board->RaiseDeferredIfFree();
        errors = board->GetErrors();
    });
    return errors;
}

VQ9_API void VQ9_CALL VQ9_SetErrCallback(uint32_t handle, VQ9_ErrorCallback callback) {
    OnBoard(handle, __LINE__, [callback](ClsQ9drv& b) { b.SetErrCallback(callback); });
}

VQ9_API uint16_t VQ9_CALL VQ9_RegRead(uint32_t handle, uint16_t offset) {
    // The cast keeps the low 16 bits of whatever ReadMem returns. With no board, 0 is returned,
    // which looks the same as a register that reads 0.
    return OnBoard(handle, __LINE__, uint16_t{0},
                   [offset](ClsQ9drv& b) { return static_cast<uint16_t>(b.ReadMem(offset)); });
}

VQ9_API void VQ9_CALL VQ9_RegWrite(uint32_t handle, uint16_t offset, uint16_t value) {
    // With no board the write is dropped, and the caller is not told.
    OnBoard(handle, __LINE__, [offset, value](ClsQ9drv& b) { b.WriteMem(offset, value); });
}

// ---- Interrupts, EEPROM, analog input and output ----

VQ9_API void VQ9_CALL VQ9_InterruptEnable(uint32_t handle, uint16_t enable) {
    OnBoard(handle, __LINE__, [enable](ClsQ9drv& b) { b.InterruptEnable(enable); });
}

VQ9_API void VQ9_CALL VQ9_InterruptStatus(uint32_t handle, uint16_t* status) {
    // status is handed to the board as given; with no board it is not written.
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
    // pollList is handed to the board as given. With no board the scan setup is not changed.
    OnBoard(handle, __LINE__, [pollList](ClsQ9drv& b) { b.ResetADC(pollList); });
}

VQ9_API void VQ9_CALL VQ9_ReadADC(uint32_t handle, uint16_t* results) {
    OnBoard(handle, __LINE__, [results](ClsQ9drv& b) { b.ReadADC(results); });
}

// The scan lock is held across the two calls; a close meanwhile gives it up
// (the board's VQ9_WaitDoneADC would find no board), and a wait on a board
// where this thread started no scan fills nothing and says so.
VQ9_API void VQ9_CALL VQ9_StartADC(uint32_t handle) {
    // The scan is started before the lock is parked. If StartADC throws, ParkAdcLock is not
    // reached, and the exception is only logged.
    OnBoard(handle, __LINE__, [](ClsQ9drv& b) {
        b.StartADC();
        b.ParkAdcLock(true);
    });
}

VQ9_API void VQ9_CALL VQ9_WaitDoneADC(uint32_t handle, uint16_t* results) {
    OnBoard(handle, __LINE__, [results](ClsQ9drv& b) {
        // The lock is unparked first. AdcHeldHere then tells whether this thread holds the scan
        // lock: only then are results filled; otherwise the board's ErrIllegalParam flag is set
        // and results is left untouched.
        b.ParkAdcLock(false);
        if (b.AdcHeldHere()) {
            b.WaitDoneADC(results);
        } else {
            b.SetErrorFlags(ErrIllegalParam);
        }
    });
}

VQ9_API void VQ9_CALL VQ9_WriteDAC(uint32_t handle, uint16_t channel, int16_t value) {
    // The channel and the signed value go to the board as given; no range is checked here.
    OnBoard(handle, __LINE__, [channel, value](ClsQ9drv& b) { b.WriteDAC(channel, value); });
}

VQ9_API void VQ9_CALL VQ9_WriteTrimDAC(uint32_t handle, uint8_t channel, uint8_t value) {
    OnBoard(handle, __LINE__, [channel, value](ClsQ9drv& b) { b.WriteTrimDAC(channel, value); });
}

// ---- Battery backup, charging and watchdog ----

VQ9_API uint16_t VQ9_CALL VQ9_BackupEnableGet(uint32_t handle) {
    // 0 is returned both for a board whose backup is off and for a missing board.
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
    // With no board the watchdog setting is not changed, and the caller is not told.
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
    // A reset sent to a handle with no board is dropped silently, so the caller cannot tell it was
    // not done.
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
    // The hardware enable and the notification setting take the same value in the one export, so a
    // caller never sets one without the other.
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
    // Clears the channel through the same single-channel write that VQ9_DO_SetActive uses with 1.
    OnBoard(handle, __LINE__, [channel](ClsQ9drv& b) { b.DIOChanWriteSet(channel, 0); });
}

// ---- Counters ----

VQ9_API void VQ9_CALL VQ9_CounterModeSet(uint32_t handle, uint16_t channel, uint16_t setup) {
    // setup goes to the board as given, and CounterModeGet reads the channel's mode back. Both
    // give 0 or do nothing when there is no board.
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
    // With no board, 0 is returned, which looks the same as a latched count of 0.
    return OnBoard(handle, __LINE__, 0u,
                   [channel](ClsQ9drv& b) { return b.CounterReadLatch(channel); });
}

VQ9_API uint16_t VQ9_CALL VQ9_CounterCapStatus(uint32_t handle) {
    return OnBoard(handle, __LINE__, uint16_t{0}, [](ClsQ9drv& b) { return b.CounterCapStatus(); });
}

VQ9_API void VQ9_CALL VQ9_CounterCapFlagsReset(uint32_t handle, uint16_t channel) {
    // Clears the capture flags of one channel; CounterCapStatus reads the flags of all channels at
    // once.
    OnBoard(handle, __LINE__, [channel](ClsQ9drv& b) { b.CounterCapFlagsReset(channel); });
}

VQ9_API void VQ9_CALL VQ9_CounterSoftIndex(uint32_t handle, uint16_t channel) {
    OnBoard(handle, __LINE__, [channel](ClsQ9drv& b) { b.CounterSoftIndex(channel); });
}

VQ9_API void VQ9_CALL VQ9_CounterIntSourceSet(uint32_t handle, uint16_t channel, uint16_t code) {
    // As with the digital inputs, the counter's interrupt source and its notification are set from
    // the same code together.
    OnBoard(handle, __LINE__, [channel, code](ClsQ9drv& b) {
        b.CounterIntSourceSet(channel, code);
        b.CounterIntNotifySet(channel, code);
    });
}

// ---- Interrupt FIFO buffers ----

VQ9_API void VQ9_CALL OpenIrqFifoBuffers(uint32_t handle, uint32_t source, const uint32_t* words,
                                         uint32_t count, int32_t* fifoCount) {
    OnBoard(handle, __LINE__, [source, words, count, fifoCount](ClsQ9drv& b) {
        // fifoCount is both read and written, so it must be non-null, and words may be null only
        // when count is 0. For a bad argument, the board's ErrIllegalParam flag is set and
        // *fifoCount is left unchanged.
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
    // dest and destSize are passed to the board as given. With no board, nothing is written and 0
    // is returned.
    return OnBoard(handle, __LINE__, 0u, [source, dest, destSize](ClsQ9drv& b) {
        return b.FetchIrqFifoBuffers(source, dest, destSize);
    });
}

}  // extern "C"
