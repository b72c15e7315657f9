// The concrete board object: the board core's primitives as requests to the
// board's kernel-mode driver, the board's mutexes, the interrupt notification
// thread, the interrupt sources' driver records and their FIFO buffer sets.
#ifndef VQ9_DRIVER_CLSQ9DRV_H
#define VQ9_DRIVER_CLSQ9DRV_H

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Task.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <boost/array.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "adc_lock.h"
#include "clsboardcore.h"
#include "device_entry.h"
#include "driver_protocol.h"
#include "platform.h"

class VQ9IntrFifoBufSet;

class ClsQ9drv : public ClsBoardCore, public ACE_Task_Base {
  public:
    using IsrFunction = void (*)();

    // Takes ownership of `device` and initialises the board through it.
    // With `isr` it starts the notification thread at `priority`; a thread
    // that cannot start is logged and raises ErrThreadLaunch.
    ClsQ9drv(vq9platform::DeviceHandle device, const DeviceEntry& entry, IsrFunction isr,
             int32_t priority);
    // Stops the notification thread (waiting for it), deletes the FIFO
    // buffer sets, shuts the board down and closes the device. Must not run
    // on the board's own notification thread.
    ~ClsQ9drv() override;

    // The interrupt status captured by the driver at the last notification;
    // four zero words before the first. Reads no hardware; the four words
    // always come from one notification.
    void InterruptStatus(uint16_t* status) override;

    void LockRegs() override;
    void UnlockRegs() override;
    void LockAdc() override;
    void UnlockAdc() override;
    uint32_t ReadMem(uint32_t address) override;
    void WriteMem(uint32_t address, uint32_t data) override;
    void ReadDmaMem(const DmaBuf& buf, void* host, uint32_t count, uint32_t hostOffset,
                    uint32_t dmaOffset) override;
    void WriteDmaMem(const DmaBuf& buf, const void* host, uint32_t count, uint32_t hostOffset,
                     uint32_t dmaOffset) override;
    void AllocDMAB(uint32_t size, DmaBuf& buf) override;
    void CloseDMAB(const DmaBuf& buf) override;

    // The board's bus address, asked of the driver until it answers with a
    // non-zero address, then cached; 0 while unknown.
    virtual uint32_t GetAddress();

    // The scan lock as the export frame sees it: whether the calling thread
    // holds it, marking it as held across calls (a scan started by
    // VQ9_StartADC and not yet waited for), and giving such a hold up when
    // the board is closed.
    bool AdcHeldHere() const { return adcLock_.HeldHere(); }
    void ParkAdcLock(bool parked) { adcLock_.SetParked(parked); }
    bool ReleaseParkedAdcLock() { return adcLock_.ReleaseParked(); }
    // Raises the errors held back by a scan that kept the ADC lock across
    // calls, unless the calling thread holds that lock itself: its callback
    // may scan, and would wait for a lock of the raising thread.
    void RaiseDeferredIfFree() {
        if (HasDeferredRaises() && !AdcHeldHere()) RaiseDeferred();
    }

    // Guards each read-modify-write of an interrupt source's configuration.
    ACE_Recursive_Thread_Mutex& IrqCfgMutex() { return irqCfgMutex_; }

    // ---- Notification thread (clsq9drv_notify.cpp) ----

    // The thread body: waits in the driver for notifications and runs the
    // application's interrupt function after each. 0 after a requested
    // stop, -1 after a failure.
    int svc() override;
    // Ends the notification thread and waits until it has ended; returns at
    // once when none runs. Called on the notification thread itself (the
    // interrupt function closing its board) it only asks the loop to end
    // after the interrupt function returns; a later call from another
    // thread then waits for it.
    void StopIntrNotifyThrd();
    // Asks the notification thread to end without waiting for it: the
    // interrupt function is not called again.
    void RequestNotifyStop();
    // Ends the notification thread for the library's unload where that
    // cannot wait for a thread's end (vq9platform::ThreadExit): the thread
    // parks instead, once its interrupt function has returned. True when it
    // parked or none runs; the board may then be destroyed. False when it
    // did not park in time: it may still use the board.
    bool ParkIntrNotifyThrd();
    // True on this board's notification thread.
    bool OnNotifyThread() const;
    // True on the notification thread of any board.
    static bool OnAnyNotifyThread();
    // The board whose notification thread calls this; null on other threads.
    static const ClsQ9drv* NotifyThreadBoard();

    // ---- Interrupt-source records (clsq9drv_irqcfg.cpp) ----

    // Source index i (0 to 51) is the driver's source 32 + i. Neither checks
    // the index nor takes a lock. A failed read hands back zeros.
    void WriteVQ9IrqConfig(uint32_t index, const drvreq::IrqConfig& config);
    void ReadVQ9IrqConfig(uint32_t index, drvreq::IrqConfig& config);
    // Read-modify-write of a source's record under irqCfgMutex_: `change`
    // edits the configuration, `enabled` then follows its three enable bytes.
    template <typename Change>
    void ModifyIrqConfig(uint32_t index, Change change);

    // The driver side of VQ9_DIOIntEnableSet and VQ9_CounterIntSourceSet:
    // the notification of the sources concerned follows the new interrupt
    // enables. An invalid group, channel or code is logged and changes no
    // record; the board's error word is left alone.
    void DIOIntNotifySet(uint16_t group, uint16_t value);
    void CounterIntNotifySet(uint16_t chan, uint16_t code);

    // ---- Interrupt FIFO buffer sets (clsq9drv_fifo.cpp) ----

    // Opens the set of source `index` unless one is held there; returns the
    // number of FIFO buffers of the set held, or -1 (index 52 or more, or no
    // memory for the set: errno ENOMEM).
    int32_t OpenIrqFifoBuffers(uint32_t index, const uint32_t* words, uint32_t count,
                               int32_t numFifoBufs);
    // Bytes of whole entries copied into `dest`; 0 without a set.
    uint32_t FetchIrqFifoBuffers(uint32_t index, void* dest, uint32_t size);
    void CloseIrqFifoBuffers(uint32_t index);
    // ALLOC_FIFO_BUFFERS: the first FIFO buffer id, or -1.
    int32_t AllocFifoBuffers(int32_t numFifoBufs, uint32_t dmaSrcAddr, uint32_t size);
    // CLOSE_FIFO_BUFFERS: the closed id (and the driver's count in *value),
    // or -1.
    int32_t CloseFifoBuffers(int32_t fifoBufId, int32_t numFifoBufs, uint32_t* value);

    // One request on the main device handle; *returned (if not null) gets the
    // bytes answered, also for a failure that carries data. Once the driver
    // is lost (gone, or silent past the request time-out), every request of
    // the board fails at once and raises ErrTimeout, and the notification
    // thread's wait is ended too: the board's close must not wait for a
    // wait that a stopped driver never releases.
    bool DeviceRequest(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned = nullptr);
    // FETCH_FIFO_BUFFERS on the main device handle, its record described by
    // its numbers (vq9platform::FetchFifoEntries): the entries go to
    // `entries`, *returned gets the driver's byte count for the record.
    bool FetchFifoEntries(uint32_t irqId, uint32_t slots, uint32_t entrySize, void* entries,
                          uint32_t* returned);

    // Logs a failed request. Once the driver is unreachable every request
    // fails: then at most a few of the board's failure lines a second, with
    // a count of those held back.
    void LogRequestError(const std::string& text, uint32_t code);

  private:
    // The driver went away or stopped answering: the board's waits end at
    // once from now on, the notification thread's wait ends, and the failed
    // request raises ErrTimeout. Only a new open reaches the driver again.
    void DriverLost();
    // Ends the notification thread's wait in the driver; the thread's handle
    // is known here only while the thread uses it.
    void DisconnectNotifyDevice();
    void CloseNotifyDevice();
    void StartIntrNotifyThrd(int32_t priority);
    int RunNotifyLoop();
    void EnableBridgeNotify(vq9platform::DeviceHandle own);
    void MarkNotifyArmed();
    void DeleteFifoBufSets();

    vq9platform::DeviceHandle device_;
    DeviceEntry deviceEntry_;
    ACE_Recursive_Thread_Mutex regsMutex_;
    AdcLock adcLock_;
    ACE_Recursive_Thread_Mutex irqCfgMutex_;
    IsrFunction userIsr_;
    ACE_hthread_t thread_;
    std::atomic<uint8_t> stopNotify_;
    drvreq::NotifyRecord notify_;
    boost::array<VQ9IntrFifoBufSet*, drvreq::kBoardIrqSources> fifoBufSets_;

    // Keeps the four status words of notify_ together for readers on other
    // threads while the notification thread stores the next record.
    mutable ACE_Thread_Mutex notifyMutex_;
    // The notification thread's id, set by the thread itself as it starts.
    std::atomic<ACE_thread_t> notifyThread_;
    // Set once the thread has switched the bridge source's notification on,
    // or has ended; the open waits for it.
    std::mutex armedMutex_;
    std::condition_variable armedChanged_;
    bool notifyArmed_;
    // Open, fetch and close of one source index run one at a time, so a
    // fetch never uses a set being deleted and one index never gets two sets.
    ACE_Thread_Mutex fifoMutexes_[drvreq::kBoardIrqSources];
    // The notification thread's own device handle while it has one; the lock
    // keeps it from being closed while another thread cuts it off.
    ACE_Thread_Mutex notifyDeviceLock_;
    vq9platform::DeviceHandle notifyDevice_ = vq9platform::kInvalidDevice;
    // The notification thread's last step.
    vq9platform::ThreadExit notifyExit_;
};

template <typename Change>
void ClsQ9drv::ModifyIrqConfig(uint32_t index, Change change) {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(irqCfgMutex_);
    drvreq::IrqConfig config{};
    ReadVQ9IrqConfig(index, config);
    change(config);
    config.enabled = (config.notify || config.enable2 || config.fifoEnabled) ? 1 : 0;
    WriteVQ9IrqConfig(index, config);
}

#endif
