/*
 * Binds a board core to one opened device, so register reads and writes, DMA buffer requests and
 * the board address each become a device request sent through the primitives, with DeviceSender
 * routing them into DeviceRequest. A failed request checks whether the device was lost. If so,
 * DriverLost marks the driver unreachable, disconnects notification and raises ErrTimeout, and
 * from then on failure lines are rate limited. The constructor initialises the board and starts
 * the notify thread only when an ISR was given. The destructor stops that thread, frees the FIFO
 * buffer sets and shuts the board down before closing the device.
 */
#include "clsq9drv.h"

#include <ace/Log_Msg.h>

#include <boost/format.hpp>
#include <cstring>

#include "driver_log.h"
#include "lock_failure_log.h"
#include "primitive_requests.h"
#include "vq9drv.h"

namespace {

// This is the source-file name given with the fill-pattern log line.
constexpr char kSourceFile[] = "clsq9drv.cpp";

// Data whose low half is 0xCDCD is the debug heap's fill pattern: a register
// write of it almost always means uninitialised memory reached the board.
constexpr uint32_t kFillPattern = 0xCDCD;

// The primitives' requests go out on the board's device, whose loss the
// board notes.
struct DeviceSender {
    ClsQ9drv& board;
    bool operator()(uint32_t code, const void* in, uint32_t inSize, void* out,
                    uint32_t outSize) const {
        return board.DeviceRequest(code, in, inSize, out, outSize);
    }
};

}  // namespace

ClsQ9drv::ClsQ9drv(vq9platform::DeviceHandle device, const DeviceEntry& entry, IsrFunction isr,
                   int32_t priority)
    : ClsBoardCore(),
      ACE_Task_Base(nullptr),
      device_(device),
      deviceEntry_(entry),
      userIsr_(isr),
      thread_(ACE_OS::NULL_hthread),
      stopNotify_(1),
      notify_{},
      notifyThread_(ACE_OS::NULL_thread),
      notifyArmed_(false) {
    fifoBufSets_.fill(nullptr);
    // The notify thread, when there is one, starts only after InitBoard has returned.
    InitBoard(0);
    if (userIsr_) StartIntrNotifyThrd(priority);
}

ClsQ9drv::~ClsQ9drv() {
    // Nothing may leave a destructor; the logging of a failed step can
    // itself run out of memory. The device is closed whatever happened.
    try {
        // The notify thread is stopped before the buffers and the board are taken down.
        StopIntrNotifyThrd();
        DeleteFifoBufSets();
        ShutdownBoard();
    } catch (...) {
    }
    // This check sits outside the try, so the handle is closed even when a step above threw.
    if (device_ != vq9platform::kInvalidDevice) {
        vq9platform::CloseDevice(device_);
        device_ = vq9platform::kInvalidDevice;
    }
}

void ClsQ9drv::InterruptStatus(uint16_t* status) {
    if (!NotNull(status)) return;
    ACE_Guard<ACE_Thread_Mutex> guard(notifyMutex_);
    // The whole status array is copied under notifyMutex_, so the caller gets one snapshot rather
    // than a mix of two updates.
    std::memcpy(status, notify_.status, sizeof notify_.status);
}

void ClsQ9drv::LockRegs() {
    // A failed acquire is logged with this line, and the caller goes on without the lock.
    if (regsMutex_.acquire() != 0) LogLockFailure(__LINE__);
}

void ClsQ9drv::UnlockRegs() {
    regsMutex_.release();
}

void ClsQ9drv::LockAdc() {
    adcLock_.Lock();
}

void ClsQ9drv::UnlockAdc() {
    adcLock_.Unlock();
}

bool ClsQ9drv::DeviceRequest(uint32_t code, const void* in, uint32_t inSize, void* out,
                             uint32_t outSize, uint32_t* returned) {
    if (vq9platform::SendRequest(device_, code, in, inSize, out, outSize, returned)) return true;
    // Only a lost device triggers DriverLost. Other failures just return false for the caller to
    // log.
    if (vq9platform::DeviceLost(device_)) DriverLost();
    return false;
}

bool ClsQ9drv::FetchFifoEntries(uint32_t irqId, uint32_t slots, uint32_t entrySize, void* entries,
                                uint32_t* returned) {
    if (vq9platform::FetchFifoEntries(device_, irqId, slots, entrySize, entries, returned)) {
        return true;
    }
    if (vq9platform::DeviceLost(device_)) DriverLost();
    return false;
}

void ClsQ9drv::DriverLost() {
    // LastError is saved and restored around the steps below, so the caller still logs the
    // original error.
    const uint32_t error = vq9platform::LastError();  // the caller logs it
    SetDriverUnreachable(true);
    DisconnectNotifyDevice();
    SetErrorFlags(ErrTimeout);
    vq9platform::SetLastError(error);
}

void ClsQ9drv::LogRequestError(const std::string& text, uint32_t code) {
    uint32_t suppressed = 0;
    // While the driver is reachable, every failure is logged. Once it is unreachable,
    // AllowFailureLine limits the lines, and the first allowed line appends the count dropped,
    // such as " (12 similar lines suppressed)".
    if (!DriverUnreachable()) {
        LogDriverError(text, code);
    } else if (AllowFailureLine(&suppressed)) {
        LogDriverError(
            suppressed ? text + (boost::format(" (%u similar lines suppressed)") % suppressed).str()
                       : text,
            code);
    }
}

uint32_t ClsQ9drv::ReadMem(uint32_t address) {
    uint32_t value = 0;
    if (!primitives::ReadMem(DeviceSender{*this}, address, value)) {
        LogRequestError((boost::format("ClsQ9drv::ReadMem: address=0x%8X") % address).str(),
                        vq9platform::LastError());
        // A failure returns 0, which cannot be told apart from a register that holds 0.
        return 0;
    }
    return value;
}

void ClsQ9drv::WriteMem(uint32_t address, uint32_t data) {
    // Only the low 16 bits are compared, so 0x1234CDCD is logged too. The write goes ahead
    // regardless.
    if ((data & 0x0000FFFF) == kFillPattern) {
        ACE_Log_Msg* log = ACE_Log_Msg::instance();
        log->conditional_set(kSourceFile, __LINE__, 0, 0);
        log->log(LM_ERROR, "ASSERT %t %Ifile %N, line %l: assertion failed for '%s'\n",
                 "((data & 0x0000FFFF) != 0xCDCD)");
    }
    if (!primitives::WriteMem(DeviceSender{*this}, address, data)) {
        LogRequestError((boost::format("ClsQ9drv::WriteMem: address=0x%8X") % address).str(),
                        vq9platform::LastError());
    }
}

void ClsQ9drv::ReadDmaMem(const DmaBuf& buf, void* host, uint32_t count, uint32_t hostOffset,
                          uint32_t dmaOffset) {
    if (!primitives::ReadDmaMem(DeviceSender{*this}, buf, host, count, hostOffset, dmaOffset)) {
        LogRequestError((boost::format("ClsQ9drv::ReadDmaMem: ID=0x%X") % buf.id).str(),
                        vq9platform::LastError());
    }
}

void ClsQ9drv::WriteDmaMem(const DmaBuf& buf, const void* host, uint32_t count, uint32_t hostOffset,
                           uint32_t dmaOffset) {
    if (!primitives::WriteDmaMem(DeviceSender{*this}, buf, host, count, hostOffset, dmaOffset)) {
        LogRequestError((boost::format("ClsQ9drv::WriteDmaMem: ID=0x%X") % buf.id).str(),
                        vq9platform::LastError());
    }
}

void ClsQ9drv::AllocDMAB(uint32_t size, DmaBuf& buf) {
    if (!primitives::AllocDMAB(DeviceSender{*this}, size, buf)) {
        LogRequestError((boost::format("ClsQ9drv::AllocDMAB: size=%d") % size).str(),
                        vq9platform::LastError());
    }
}

void ClsQ9drv::CloseDMAB(const DmaBuf& buf) {
    if (!primitives::CloseDMAB(DeviceSender{*this}, buf)) {
        LogRequestError((boost::format("ClsQ9drv::CloseDMAB: ID=0x%X") % buf.id).str(),
                        vq9platform::LastError());
    }
}

uint32_t ClsQ9drv::GetAddress() {
    RegsGuard lock(*this);  // two first callers would both write the cache
    // 0 means not fetched yet. A failed request leaves it at 0, so the next call asks again.
    if (boardAddress_ != 0) return boardAddress_;
    drvreq::GetAddressOut out{0};
    if (!DeviceRequest(drvreq::GET_ADDRESS, nullptr, 0, &out, sizeof out)) {
        LogRequestError("ClsQ9drv::GetAddress", vq9platform::LastError());
        return 0;
    }
    // The address is cached here, under the same lock as the check, so later calls skip the
    // request.
    boardAddress_ = out.address;
    return boardAddress_;
}
