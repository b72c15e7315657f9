// The concrete board object: the board core's primitives as requests to the
// board's kernel-mode driver, the board's mutexes, and the board address.
#ifndef VQ9_DRIVER_CLSQ9DRV_H
#define VQ9_DRIVER_CLSQ9DRV_H

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Task.h>

#include <atomic>
#include <boost/array.hpp>
#include <cstdint>

#include "clsboardcore.h"
#include "device_entry.h"
#include "driver_protocol.h"
#include "platform.h"

class VQ9IntrFifoBufSet;

class ClsQ9drv : public ClsBoardCore, public ACE_Task_Base {
  public:
    using IsrFunction = void (*)();

    // Takes ownership of `device` and initialises the board through it.
    ClsQ9drv(vq9platform::DeviceHandle device, const DeviceEntry& entry, IsrFunction isr,
             int32_t priority);
    ~ClsQ9drv() override;

    // The interrupt status captured by the driver at the last notification;
    // four zero words before the first. Reads no hardware, takes no lock.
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

    // Guards each read-modify-write of an interrupt source's configuration.
    ACE_Recursive_Thread_Mutex& IrqCfgMutex() { return irqCfgMutex_; }

  private:
    bool Request(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize);

    vq9platform::DeviceHandle device_;
    DeviceEntry deviceEntry_;
    ACE_Recursive_Thread_Mutex regsMutex_;
    ACE_Recursive_Thread_Mutex adcMutex_;
    ACE_Recursive_Thread_Mutex irqCfgMutex_;
    IsrFunction userIsr_;
    ACE_hthread_t thread_;
    std::atomic<uint8_t> stopNotify_;
    drvreq::NotifyRecord notify_;
    boost::array<VQ9IntrFifoBufSet*, drvreq::kBoardIrqSources> fifoBufSets_;
};

#endif
