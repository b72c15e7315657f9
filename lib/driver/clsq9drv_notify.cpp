// The board's interrupt notification thread: it waits in the driver on a
// handle of its own and runs the application's interrupt function after
// each notification; the board's close ends it through CANCEL_NOTIFY.
#include <ace/Init_ACE.h>
#include <ace/OS_NS_Thread.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "clsq9drv.h"
#include "driver_log.h"
#include "vq9drv.h"

namespace {

// How long the stop waits for the thread before it cancels again: a
// cancellation that reached the driver before the thread's next wait
// released nothing.
constexpr uint32_t kStopWaitMs = 50;

// How long the unload waits for the thread to park: longer than any
// interrupt function should run, short enough not to hang the unload.
constexpr uint32_t kUnloadStopMs = 5000 * vq9platform::kSlowBuildFactor;

// How long the open waits for the thread to switch notification on.
constexpr auto kArmWait = std::chrono::seconds(2) * vq9platform::kSlowBuildFactor;

thread_local const ClsQ9drv* t_notifyBoard = nullptr;

// Where ACE's object manager is made by a program's main
// (ACE_HAS_NONSTATIC_OBJECT_MANAGER: Windows), a library that carries ACE
// inside has none until it asks for one, and ACE's thread start needs it. It
// is never finished: finishing would wait for every ACE thread, parked ones
// included (ClsQ9drv::ParkIntrNotifyThrd).
void EnsureAceObjectManager() {
#if defined(ACE_HAS_NONSTATIC_OBJECT_MANAGER)
    static const int initialised = ACE::init();
    (void)initialised;
#endif
}

}  // namespace

void ClsQ9drv::StartIntrNotifyThrd(int32_t priority) {
    EnsureAceObjectManager();
    stopNotify_ = 0;
    // Thread flags 0: the platform's default scheduling, under which the
    // priority is advisory and an unprivileged process may pass any.
    if (activate(0, 1, 0, priority, -1, nullptr, &thread_) < 0) {
        stopNotify_ = 1;
        thread_ = ACE_OS::NULL_hthread;
        LogDriverError("ClsQ9drv::ClsQ9drv: activate failed", 0);
        // An application that asked for interrupts learns that it gets none.
        SetErrorFlags(ErrThreadLaunch);
        return;
    }
    // The open returns once the bridge source notifies: an interrupt that
    // the application enables right after would otherwise be taken by the
    // driver unnotified and leave its flag set, so that its source raised
    // no further one.
    std::unique_lock<std::mutex> lock(armedMutex_);
    if (!armedChanged_.wait_for(lock, kArmWait, [this] { return notifyArmed_; })) {
        LogDriverError("ClsQ9drv::ClsQ9drv: notification thread not ready", 0);
    }
}

void ClsQ9drv::MarkNotifyArmed() {
    {
        std::lock_guard<std::mutex> lock(armedMutex_);
        notifyArmed_ = true;
    }
    armedChanged_.notify_all();
}

bool ClsQ9drv::OnAnyNotifyThread() {
    return t_notifyBoard != nullptr;
}

const ClsQ9drv* ClsQ9drv::NotifyThreadBoard() {
    return t_notifyBoard;
}

bool ClsQ9drv::OnNotifyThread() const {
    const ACE_thread_t id = notifyThread_.load();
    return id != ACE_OS::NULL_thread && ACE_OS::thr_equal(id, ACE_OS::thr_self());
}

int ClsQ9drv::svc() {
    notifyThread_ = ACE_OS::thr_self();
    t_notifyBoard = this;
    int result = -1;
    try {
        result = RunNotifyLoop();
    } catch (...) {
        // Only the logging of a failed request can throw (no memory); the
        // thread ends as after the failure itself.
        CloseNotifyDevice();
    }
    MarkNotifyArmed();  // a thread that ended without it keeps no open waiting
    // The id goes before the thread does: the system reuses it for later threads.
    notifyThread_ = ACE_OS::NULL_thread;
    // From the mark on, a waiting stop goes on to reap the thread.
    vq9platform::MarkThreadEnding();
    notifyExit_.AtEnd();
    return result;
}

int ClsQ9drv::RunNotifyLoop() {
    if (stopNotify_) return 0;
    const vq9platform::DeviceHandle own = vq9platform::OpenDevice(deviceEntry_.path);
    if (own == vq9platform::kInvalidDevice) {
        LogDriverError("ClsQ9drv::svc CreateFile", vq9platform::LastError());
        return -1;
    }
    {
        ACE_Guard<ACE_Thread_Mutex> guard(notifyDeviceLock_);
        notifyDevice_ = own;
    }
    // A driver lost before the handle was known here cut nothing off: the
    // thread ends at its first request instead.
    if (vq9platform::DeviceLost(device_)) vq9platform::DisconnectDevice(own);
    EnableBridgeNotify(own);
    MarkNotifyArmed();
    for (;;) {
        if (stopNotify_) {
            CloseNotifyDevice();
            return 0;
        }
        drvreq::NotifyRecord record{};
        uint32_t returned = 0;
        if (!vq9platform::SendRequest(own, drvreq::WAIT_NOTIFY, nullptr, 0, &record, sizeof record,
                                      &returned)) {
            LogDriverError("ClsQ9drv::svc DeviceIoControl-WAIT_NOTIFY", vq9platform::LastError());
            CloseNotifyDevice();
            return -1;
        }
        // A wait released by a cancellation brings no record, and so no call.
        if (returned < sizeof record) continue;
        {
            ACE_Guard<ACE_Thread_Mutex> guard(notifyMutex_);
            notify_ = record;
        }
        if (!stopNotify_ && userIsr_) userIsr_();
    }
}

// The board raises every interrupt of its controller as the bridge's bit 6:
// notification on for that source, on the thread's own handle.
void ClsQ9drv::EnableBridgeNotify(vq9platform::DeviceHandle own) {
    drvreq::IrqRecord record{};
    record.irqId = drvreq::kBridgeIrqId;
    if (!vq9platform::SendRequest(own, drvreq::IRQ_READ, &record, sizeof record, &record,
                                  sizeof record, nullptr)) {
        LogDriverError("ClsQ9drv::svc DeviceIoControl-IRQ_READ", vq9platform::LastError());
    }
    record.irqId = drvreq::kBridgeIrqId;
    record.config.enabled = 1;
    record.config.notify = 1;
    record.config.byte16 = 0;
    if (!vq9platform::SendRequest(own, drvreq::IRQ_WRITE, &record, sizeof record, nullptr, 0,
                                  nullptr)) {
        LogDriverError("ClsQ9drv::svc DeviceIoControl-IRQ_WRITE", vq9platform::LastError());
    }
}

void ClsQ9drv::DisconnectNotifyDevice() {
    ACE_Guard<ACE_Thread_Mutex> guard(notifyDeviceLock_);
    if (notifyDevice_ != vq9platform::kInvalidDevice) vq9platform::DisconnectDevice(notifyDevice_);
}

void ClsQ9drv::CloseNotifyDevice() {
    vq9platform::DeviceHandle own = vq9platform::kInvalidDevice;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(notifyDeviceLock_);
        std::swap(own, notifyDevice_);
    }
    if (own != vq9platform::kInvalidDevice) vq9platform::CloseDevice(own);
}

void ClsQ9drv::RequestNotifyStop() {
    stopNotify_ = 1;
}

void ClsQ9drv::StopIntrNotifyThrd() {
    if (thread_ == ACE_OS::NULL_hthread) return;
    stopNotify_ = 1;
    if (OnNotifyThread()) return;  // the loop ends when the interrupt function returns

    const drvreq::CancelNotifyIn cancel{0};
    if (!DeviceRequest(drvreq::CANCEL_NOTIFY, &cancel, sizeof cancel, nullptr, 0)) {
        LogRequestError("ClsQ9drv::StopIntrNotifyThrd, initial cancellation",
                        vq9platform::LastError());
    }
    const vq9platform::ThreadHandle thread = vq9platform::ToThreadHandle(thread_);
    while (vq9platform::WaitForThread(thread, kStopWaitMs) == vq9platform::WaitResult::TimedOut) {
        if (!DeviceRequest(drvreq::CANCEL_NOTIFY, &cancel, sizeof cancel, nullptr, 0)) {
            LogRequestError("ClsQ9drv::StopIntrNotifyThrd, cancellation loop",
                            vq9platform::LastError());
        }
    }
    vq9platform::CloseThread(thread);
    thread_ = ACE_OS::NULL_hthread;
    wait();
}

bool ClsQ9drv::ParkIntrNotifyThrd() {
    if (thread_ == ACE_OS::NULL_hthread) return true;
    notifyExit_.Claim();  // before the stop, so that the thread parks on its way out
    stopNotify_ = 1;
    const drvreq::CancelNotifyIn cancel{0};
    const vq9platform::ThreadHandle thread = vq9platform::ToThreadHandle(thread_);
    vq9platform::WaitResult parked = vq9platform::WaitResult::TimedOut;
    for (uint32_t waited = 0; parked == vq9platform::WaitResult::TimedOut && waited < kUnloadStopMs;
         waited += kStopWaitMs) {
        if (!DeviceRequest(drvreq::CANCEL_NOTIFY, &cancel, sizeof cancel, nullptr, 0)) {
            LogRequestError("ClsQ9drv::ParkIntrNotifyThrd, cancellation", vq9platform::LastError());
        }
        parked = notifyExit_.Park(thread, kStopWaitMs);
    }
    if (parked != vq9platform::WaitResult::Ended) {
        LogDriverError("ClsQ9drv::ParkIntrNotifyThrd: notification thread still running", 0);
        return false;
    }
    // Never reaped: the thread library's wait would wait for its end.
    vq9platform::CloseThread(thread);
    thread_ = ACE_OS::NULL_hthread;
    return true;
}
