/*
 * vq9drv: programming interface for the Vortalis Q9 family of PCI
 * data-acquisition boards.
 *
 * Every function takes a board handle first: an index 0 to 15 naming entry n
 * of the installed boards, in the order in which the system lists them. A
 * board is opened with VQ9_OpenBoard and closed with VQ9_CloseBoard.
 *
 * Functions report no status. With a handle that names no open board a query
 * returns 0 and any other function does nothing; VQ9_GetErrors then returns
 * ErrIllegalParam. The outcome of a board operation is read afterwards with
 * VQ9_GetErrors and is passed to the error callback (VQ9_SetErrCallback)
 * each time an error bit is raised.
 *
 * Threads: any thread may call any function at any time, including the
 * interrupt function on the board's notification thread. Calls on the same
 * board are serialised by the library where they touch the same registers.
 * A scan in flight (VQ9_StartADC to VQ9_WaitDoneADC) does not hold up other
 * calls, but one that needs the board controller waits for the scan to end
 * on the hardware, since the scan uses the same transfer registers: one
 * scan's time, and at most two seconds, after which the scan is abandoned
 * and ErrTimeout raised. A thread may call other functions between its
 * VQ9_StartADC and VQ9_WaitDoneADC. Calls running on a board when it is
 * closed finish on the closed board; an open of the same handle waits for
 * them and for that board's shutdown (see VQ9_OpenBoard).
 *
 * A null pointer where a function reads or fills memory raises
 * ErrIllegalParam and nothing is touched. A wait on the hardware that
 * expires raises ErrTimeout (logged); the call then returns 0 or copies
 * nothing. Once the board's driver has gone away or stopped answering,
 * every call on the board returns at once and raises ErrTimeout, until the
 * board is closed and opened again.
 *
 * Arguments narrower than 32 bits use only their low bits, as declared.
 */
#ifndef VQ9DRV_H
#define VQ9DRV_H

#include <stdint.h>

#if defined(_WIN32)
#define VQ9_CALL __cdecl
#if defined(VQ9DRV_BUILDING)
#define VQ9_API __declspec(dllexport)
#else
#define VQ9_API __declspec(dllimport)
#endif
#else
#define VQ9_CALL
#if defined(VQ9DRV_BUILDING)
#define VQ9_API __attribute__((visibility("default")))
#else
#define VQ9_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error flag word bits. Bits 16 to 31 are transient: VQ9_GetErrors returns
 * them once and clears them. Bits 0 to 15 stay set while the board is open. */
enum VQ9_ErrorBits {
    ErrDriverOpen = 0x00000001,    /* kernel-mode driver could not be opened */
    ErrBoardDetect = 0x00000002,   /* board not detected */
    ErrMemAlloc = 0x00000004,      /* a DMA buffer was not granted at open */
    ErrDmaLock = 0x00000008,       /* a DMA buffer could not be locked */
    ErrThreadLaunch = 0x00000010,  /* the interrupt notification thread did not start */
    ErrIrqEnable = 0x00000020,     /* the interrupt could not be enabled */
    ErrMissedIrq = 0x00000040,     /* an interrupt was missed */
    ErrBoardObject = 0x00000080,   /* the board object could not be made */
    ErrDriverVersion = 0x00000100, /* unsupported kernel-mode driver version */
    ErrIllegalParam = 0x00010000,  /* an argument out of range, or no open board */
    ErrI2C = 0x00020000,           /* an I2C transfer to the EEPROM failed */
    ErrTimeout = 0x00040000        /* a wait on the hardware expired (logged) */
};

/* Interrupt function given to VQ9_OpenBoard. It runs on the board's own
 * notification thread, one call at a time, after each notification: an
 * interrupt of a source whose interrupt is enabled through
 * VQ9_DIOIntEnableSet or VQ9_CounterIntSourceSet. The driver disables the
 * board interrupt (VQ9_InterruptEnable) with each notification, so the
 * function typically reads VQ9_InterruptStatus, resets the capture flags it
 * finds and calls VQ9_InterruptEnable(h, 1) for the next one. It may call any
 * function of this library, VQ9_CloseBoard of its own board included (the
 * thread then ends when the function returns). It is not called after
 * VQ9_CloseBoard has begun, and VQ9_CloseBoard from another thread waits
 * until a call in progress has returned: the function must not wait for a
 * thread that is closing its board. */
typedef void(VQ9_CALL* VQ9_IsrFunction)(void);

/* Error callback given to VQ9_SetErrCallback. Called on the thread that
 * raised the error, with the whole error flag word after the new bit was
 * added, while the board's register lock is held: it may call functions of
 * the same board, the analog input ones included, but must not wait for
 * another thread that uses the board (a scan it starts waits for another
 * thread's VQ9_StartADC to reach its VQ9_WaitDoneADC). It is not called
 * again from inside itself: errors raised by its own calls are added to
 * the word without calling it. Each raise makes one call, in order. */
typedef void(VQ9_CALL* VQ9_ErrorCallback)(uint32_t errorFlags);

/* ---- Board, status and register access ---- */

/* Opens board `handle` (0 to 15) and initialises it. `address` is not used.
 * `isr`, if not NULL, is run on a notification thread of the given
 * `priority` for each interrupt; the priority is a hint under the system's
 * default scheduling. A thread that cannot start leaves the board open
 * without notifications and raises ErrThreadLaunch. Opening an open board
 * changes nothing. A failed open leaves the handle closed: VQ9_GetErrors
 * gives 0x00010000. While the open runs, other calls of the handle wait
 * for it: opens of one handle from several threads make one board, and each
 * returns once it is open; a close closes the board the open makes. After
 * VQ9_CloseBoard of the handle, the open waits until calls still running on
 * the closed board in other threads have returned and that board has shut
 * down, so its shutdown cannot undo the new board's setup; called inside
 * such a call of the closed board itself (from its error callback) or from
 * its interrupt function, it does not wait, and the closed board's
 * shutdown, when that function returns, then switches off the new board's
 * interrupt, watchdog and scan sequencer: reopen from another thread. */
VQ9_API void VQ9_CALL VQ9_OpenBoard(uint32_t handle, uint32_t address, VQ9_IsrFunction isr,
                                    int32_t priority);
/* Closes the board. Its notification thread is ended first (from the
 * board's interrupt function this returns at once and the thread ends when
 * the function returns). Calls still running on it in other threads finish
 * first on the board object, which goes away when the last of them returns.
 * A scan started with VQ9_StartADC and not yet waited for ends here.
 * Boards still open when the library is unloaded are closed then. */
VQ9_API void VQ9_CALL VQ9_CloseBoard(uint32_t handle);
/* The board's bus address as the driver reports it; 0 if unknown. */
VQ9_API uint32_t VQ9_CALL VQ9_GetAddress(uint32_t handle);
/* Returns the error flag word and clears its bits 16 to 31. A handle that
 * names no open board gives ErrIllegalParam. */
VQ9_API uint32_t VQ9_CALL VQ9_GetErrors(uint32_t handle);
/* Sets the error callback; NULL restores the default, which does nothing. */
VQ9_API void VQ9_CALL VQ9_SetErrCallback(uint32_t handle, VQ9_ErrorCallback callback);
/* Low 16 bits of the 32-bit bridge register at byte offset `offset`. */
VQ9_API uint16_t VQ9_CALL VQ9_RegRead(uint32_t handle, uint16_t offset);
/* Writes `value`, zero-extended, to the bridge register at `offset`. */
VQ9_API void VQ9_CALL VQ9_RegWrite(uint32_t handle, uint16_t offset, uint16_t value);

/* ---- Interrupts, EEPROM, analog input and output ---- */

/* Non-zero enables the board interrupt at the bridge, zero disables it and
 * drops a pending one. */
VQ9_API void VQ9_CALL VQ9_InterruptEnable(uint32_t handle, uint16_t enable);
/* Fills status[0..3] with the interrupt status captured at the last
 * notification: DIO groups 0, 1, 2 (capture flags AND interrupt enables),
 * then the counter word (capture flags AND enabled counter interrupts). */
VQ9_API void VQ9_CALL VQ9_InterruptStatus(uint32_t handle, uint16_t* status);
/* Reads one EEPROM byte; 0 and ErrI2C on failure. */
VQ9_API uint8_t VQ9_CALL VQ9_I2CRead(uint32_t handle, uint8_t address);
/* Writes one EEPROM byte and waits until the EEPROM has stored it; ErrI2C
 * on failure. */
VQ9_API void VQ9_CALL VQ9_I2CWrite(uint32_t handle, uint8_t address, uint8_t value);
/* Loads the scan program for a poll list: each byte is bits 0-3 channel,
 * bit 4 mode, bits 5-6 passed to the board, bit 7 last entry. At most 16
 * entries are taken. A scan in flight is not waited for; its
 * VQ9_WaitDoneADC still stores as many results as its own list had. */
VQ9_API void VQ9_CALL VQ9_ResetADC(uint32_t handle, const uint8_t* pollList);
/* Runs one scan and stores one 16-bit result per poll-list entry. */
VQ9_API void VQ9_CALL VQ9_ReadADC(uint32_t handle, uint16_t* results);
/* Starts a scan and keeps the board's ADC lock: the same thread must then
 * call VQ9_WaitDoneADC. The scan's number of results is fixed here. */
VQ9_API void VQ9_CALL VQ9_StartADC(uint32_t handle);
/* Waits for the scan started by VQ9_StartADC and stores its results, one
 * per entry of the poll list loaded when the scan started. Without a scan
 * of this thread on the board (none started, or the board was closed and
 * opened again since) it stores nothing and raises ErrIllegalParam. */
VQ9_API void VQ9_CALL VQ9_WaitDoneADC(uint32_t handle, uint16_t* results);
/* Sets DAC channel 0 to 3 to a signed magnitude; |value| is limited to
 * 8191. ErrIllegalParam for another channel. */
VQ9_API void VQ9_CALL VQ9_WriteDAC(uint32_t handle, uint16_t channel, int16_t value);
/* Sets trim DAC channel 0 to 11. ErrIllegalParam for another channel. */
VQ9_API void VQ9_CALL VQ9_WriteTrimDAC(uint32_t handle, uint8_t channel, uint8_t value);

/* ---- Battery backup, charging and watchdog ---- */

VQ9_API uint16_t VQ9_CALL VQ9_BackupEnableGet(uint32_t handle); /* 0x0008 or 0 */
VQ9_API void VQ9_CALL VQ9_BackupEnableSet(uint32_t handle, uint16_t enable);
VQ9_API uint16_t VQ9_CALL VQ9_ChargeEnableGet(uint32_t handle); /* 0x4000 or 0 */
VQ9_API void VQ9_CALL VQ9_ChargeEnableSet(uint32_t handle, uint16_t enable);
VQ9_API uint16_t VQ9_CALL VQ9_WatchdogTimeout(uint32_t handle);   /* 0x4000 or 0 */
VQ9_API uint16_t VQ9_CALL VQ9_WatchdogEnableGet(uint32_t handle); /* 0x0004 or 0 */
VQ9_API void VQ9_CALL VQ9_WatchdogEnableSet(uint32_t handle, uint16_t enable);
VQ9_API uint16_t VQ9_CALL VQ9_WatchdogPeriodGet(uint32_t handle); /* 0 to 3 */
/* Period code 0 to 3; ErrIllegalParam above 3. */
VQ9_API void VQ9_CALL VQ9_WatchdogPeriodSet(uint32_t handle, uint16_t period);
VQ9_API void VQ9_CALL VQ9_WatchdogReset(uint32_t handle);

/* ---- Digital I/O: group 0 to 2, bit b of a word is channel 16*group+b ---- */

VQ9_API uint16_t VQ9_CALL VQ9_DIOReadBank(uint32_t handle, uint16_t group);
VQ9_API uint16_t VQ9_CALL VQ9_DIOWriteBankGet(uint32_t handle, uint16_t group);
VQ9_API void VQ9_CALL VQ9_DIOWriteBankSet(uint32_t handle, uint16_t group, uint16_t value);
VQ9_API uint16_t VQ9_CALL VQ9_DIOEdgeGet(uint32_t handle, uint16_t group);
VQ9_API void VQ9_CALL VQ9_DIOEdgeSet(uint32_t handle, uint16_t group, uint16_t value);
VQ9_API uint16_t VQ9_CALL VQ9_DIOCapEnableGet(uint32_t handle, uint16_t group);
/* Enables (enable non-zero) or disables capture on the channels in mask. */
VQ9_API void VQ9_CALL VQ9_DIOCapEnableSet(uint32_t handle, uint16_t group, uint16_t mask,
                                          uint16_t enable);
/* Clears the capture flags of the channels in mask; they end enabled. */
VQ9_API void VQ9_CALL VQ9_DIOCapReset(uint32_t handle, uint16_t group, uint16_t mask);
VQ9_API uint16_t VQ9_CALL VQ9_DIOCapStatus(uint32_t handle, uint16_t group);
VQ9_API uint16_t VQ9_CALL VQ9_DIOIntEnableGet(uint32_t handle, uint16_t group);
/* Sets the group's interrupt enables and the driver's notification for them
 * (channels 0 to 39). Group above 2: ErrIllegalParam, the driver is left as
 * it was. */
VQ9_API void VQ9_CALL VQ9_DIOIntEnableSet(uint32_t handle, uint16_t group, uint16_t value);
/* Mode bit 0 to 5; the result is the bit in place, 1 << (mode + 4), or 0. */
VQ9_API uint16_t VQ9_CALL VQ9_DIOModeGet(uint32_t handle, uint16_t mode);
VQ9_API void VQ9_CALL VQ9_DIOModeSet(uint32_t handle, uint16_t mode, uint16_t state);
/* Drives output channel 0 to 47 high or low, leaving the group's others. */
VQ9_API void VQ9_CALL VQ9_DO_SetActive(uint32_t handle, uint16_t channel);
VQ9_API void VQ9_CALL VQ9_DO_SetInActive(uint32_t handle, uint16_t channel);

/* ---- Counters: channel 0 to 5 ---- */

/* Programs a channel from a setup word: bit 0 count enable, 1-2 clock mode,
 * 3 clock polarity, 4-5 clock source, 6 index polarity, 7 index source,
 * 9-10 load trigger, 13-14 interrupt source (always written as 0 here). */
VQ9_API void VQ9_CALL VQ9_CounterModeSet(uint32_t handle, uint16_t channel, uint16_t setup);
VQ9_API uint16_t VQ9_CALL VQ9_CounterModeGet(uint32_t handle, uint16_t channel);
VQ9_API void VQ9_CALL VQ9_CounterEnableSet(uint32_t handle, uint16_t channel, uint16_t enable);
VQ9_API void VQ9_CALL VQ9_CounterPreload(uint32_t handle, uint16_t channel, uint32_t value);
VQ9_API void VQ9_CALL VQ9_CounterLoadTrigSet(uint32_t handle, uint16_t channel, uint16_t code);
VQ9_API void VQ9_CALL VQ9_CounterLatchSourceSet(uint32_t handle, uint16_t channel, uint16_t code);
VQ9_API uint32_t VQ9_CALL VQ9_CounterReadLatch(uint32_t handle, uint16_t channel);
/* Capture flags of all channels (bits 4 to 15 of the status register). */
VQ9_API uint16_t VQ9_CALL VQ9_CounterCapStatus(uint32_t handle);
VQ9_API void VQ9_CALL VQ9_CounterCapFlagsReset(uint32_t handle, uint16_t channel);
VQ9_API void VQ9_CALL VQ9_CounterSoftIndex(uint32_t handle, uint16_t channel);
/* Interrupt source code 0 to 3 (bit 0 overflow, bit 1 index), also set as
 * the driver's notification for the channel's two flags. Another channel or
 * code: ErrIllegalParam, the driver is left as it was. */
VQ9_API void VQ9_CALL VQ9_CounterIntSourceSet(uint32_t handle, uint16_t channel, uint16_t code);

/* ---- Interrupt FIFO buffers ----
 *
 * The driver captures each interrupt of a source into a FIFO buffer set
 * without the interrupt function: source index 0 to 39 is digital channel
 * 0 to 39, 40 to 51 are the counter flags of the capture status, index =
 * 36 + flag bit (overflow of channel 0, 3, 1, 4, 2, 5: 46 to 51; index flag
 * of the same channels: 40 to 45). Each entry is 8 + 4 * count bytes, the
 * size of the word list given at open; what the driver writes into it is
 * the driver's (the simulated driver's layout is in the README). The
 * functions raise no error bit; failed driver requests are logged. One
 * source index is opened, fetched and closed by one call at a time. */

/* Opens a FIFO buffer set for source `source`, unless one is open there:
 * the driver gets the `count` words of `words` and *fifoCount FIFO buffers
 * (one entry each), the source's capture is switched on in the driver and
 * its interrupt on at the board. *fifoCount receives the number of FIFO
 * buffers of the set held at the index (that of the earlier set if one was
 * open; the number asked for even when the driver refused the buffers, in
 * which case the set fetches nothing), or -1 for a source above 51. */
VQ9_API void VQ9_CALL OpenIrqFifoBuffers(uint32_t handle, uint32_t source, const uint32_t* words,
                                         uint32_t count, int32_t* fifoCount);
/* Closes the set of `source`: its interrupt off at the board, capture off
 * in the driver, entries not fetched discarded. Nothing without a set. */
VQ9_API void VQ9_CALL CloseIrqFifoBuffers(uint32_t handle, uint32_t source);
/* Moves captured entries, oldest first, into dest: as many whole entries as
 * destSize bytes hold. Returns the bytes copied (a multiple of the entry
 * size), 0 without a set. Entries beyond destSize stay for the next call. */
VQ9_API uint32_t VQ9_CALL FetchIrqFifoBuffers(uint32_t handle, uint32_t source, void* dest,
                                              uint32_t destSize);

#ifdef __cplusplus
}
#endif

#endif /* VQ9DRV_H */
