// Every driver request failing in turn: each failure is logged with its text
// and error code, a read yields zero, and no error bit is raised beyond
// those named for it (ErrMemAlloc for buffers not granted at open).
#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "ace_log_capture.h"
#include "bridge_regs.h"
#include "driver_protocol.h"
#include "eventually.h"
#include "in_process_daemon.h"
#include "vq9drv.h"

namespace {

// Every case runs on board handle 0.
constexpr uint32_t h = 0;

// A non-null interrupt function, so that opening the board starts its notification thread.
void NoIsr() {}

TEST(FailedRequests, EachRequestFailingIsLoggedAndRaisesOnlyTheBitsNamedForIt) {
    struct Case {
        uint32_t code;
        bool isr;                        // the board runs a notification thread
        std::function<void()> before;    // set-up while the request still works
        std::function<void()> call;      // runs while the request fails
        const char* text;                // the line's start; ", ErrCode=0x5, " follows
        std::optional<uint32_t> errors;  // the error word after the call, if the board is open
    };
    // Static so that the captureless case lambdas can reach them.
    static const uint8_t list[] = {0x80};
    static const uint32_t words[] = {0x48};
    static int32_t fifoCount;
    // Asks for four buffers for interrupt source 1 with a one-word list; fifoCount goes in as the
    // number asked for and is reset to 4 before each call.
    const auto openSet = [] {
        fifoCount = 4;
        OpenIrqFifoBuffers(h, 1, words, 1, &fifoCount);
    };
    const auto nothing = [] {};
    const Case cases[] = {
        {drvreq::READ_MEM, false, nothing, [] { EXPECT_EQ(VQ9_RegRead(h, bridge::PCI_BT_A), 0); },
         "ClsQ9drv::ReadMem: address=0x      4C", 0u},
        {drvreq::WRITE_MEM, false, nothing, [] { VQ9_RegWrite(h, bridge::PCI_BT_A, 1); },
         "ClsQ9drv::WriteMem: address=0x      4C", 0u},
        {drvreq::WAIT_NOTIFY, false, [] { VQ9_CloseBoard(h); },
         [] { VQ9_OpenBoard(h, 0, NoIsr, 0); }, "ClsQ9drv::svc DeviceIoControl-WAIT_NOTIFY", 0u},
        {drvreq::CANCEL_NOTIFY, true, nothing, [] { VQ9_CloseBoard(h); },
         "ClsQ9drv::StopIntrNotifyThrd, initial cancellation", std::nullopt},
        {drvreq::ALLOC_DMAB, false, [] { VQ9_CloseBoard(h); },
         [] { VQ9_OpenBoard(h, 0, nullptr, 0); }, "ClsQ9drv::AllocDMAB: size=4096",
         static_cast<uint32_t>(ErrMemAlloc)},
        {drvreq::CLOSE_DMAB, false, nothing, [] { VQ9_CloseBoard(h); },
         "ClsQ9drv::CloseDMAB: ID=0x", std::nullopt},
        {drvreq::READ_DMA_MEM, false, [] { VQ9_ResetADC(h, list); },
         [] {
             // Preset to a non-zero value, so the check shows that a failed read yields zero.
             uint16_t result = 0xCAFE;
             VQ9_ReadADC(h, &result);
             EXPECT_EQ(result, 0);
         },
         "ClsQ9drv::ReadDmaMem: ID=0x", 0u},
        {drvreq::WRITE_DMA_MEM, false, nothing, [] { VQ9_ResetADC(h, list); },
         "ClsQ9drv::WriteDmaMem: ID=0x", 0u},
        {drvreq::ALLOC_FIFO_BUFFERS, false, nothing,
         [&] {
             openSet();
             EXPECT_EQ(fifoCount, 4);
             // A failed allocation leaves nothing to fetch, so the fetch returns 0 bytes.
             uint8_t entry[12];
             EXPECT_EQ(FetchIrqFifoBuffers(h, 1, entry, sizeof entry), 0u);
         },
         "ClsQ9drv::AllocFifoBuffers: dmaSrcAddr=0x", 0u},
        {drvreq::CLOSE_FIFO_BUFFERS, false, openSet, [] { CloseIrqFifoBuffers(h, 1); },
         "ClsQ9drv::CloseFifoBuffers: fifoBufId=", 0u},
        {drvreq::IRQ_WRITE, false, nothing, [] { VQ9_DIOIntEnableSet(h, 0, 1); },
         "ClsQ9drv::WriteVQ9IrqConfig DeviceIoControl-IRQ_WRITE", 0u},
        {drvreq::IRQ_READ, false, nothing, [] { VQ9_DIOIntEnableSet(h, 0, 1); },
         "ClsQ9drv::ReadVQ9IrqConfig DeviceIoControl-IRQ_READ", 0u},
        {drvreq::GET_ADDRESS, false, nothing, [] { EXPECT_EQ(VQ9_GetAddress(h), 0u); },
         "ClsQ9drv::GetAddress", 0u},
        {drvreq::FETCH_FIFO_BUFFERS, false, openSet,
         [] {
             uint8_t entry[12];
             EXPECT_EQ(FetchIrqFifoBuffers(h, 1, entry, sizeof entry), 0u);
         },
         "ClsQ9drv::FetchIrqFifoBuffers: ERROR, irqId=", 0u},
    };
    // Each case gets a fresh log capture and daemon, so no failure or open board carries over into
    // the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        AceLogCapture log;
        InProcessDaemon daemon;
        vq9sim::Driver& driver = daemon.Driver();
        VQ9_OpenBoard(h, 0, c.isr ? NoIsr : nullptr, 0);
        ASSERT_EQ(VQ9_GetErrors(h), 0u);
        c.before();
        // Cleared after set-up, so only lines from the failing call are matched.
        log.Clear();

        // A stop of the notification thread retries its cancellation until
        // one gets through: the second does.
        int sent = 0;
        // Clearing the failure just before the second cancellation lets that one through; if every
        // cancellation failed, the stop would keep retrying.
        driver.SetBeforeRequest([&](uint32_t code) {
            if (code == c.code && code == drvreq::CANCEL_NOTIFY && ++sent == 2) {
                driver.FailRequests(code, 0);
            }
        });
        // EIO is 5, which is why each logged line must carry ErrCode=0x5.
        driver.FailRequests(c.code, EIO);
        c.call();
        // A line must start with the case's text and also carry the error code.
        const auto logged = [&] {
            for (const std::string& l : log.Matching(c.text)) {
                if (l.find(", ErrCode=0x5, ") != std::string::npos) return true;
            }
            return false;
        };
        // Polled with Eventually, since a line may be written after the call returns, as it is
        // when the notification thread logs it.
        EXPECT_TRUE(Eventually(logged)) << "no line " << c.text << "..., ErrCode=0x5, ";
        EXPECT_EQ(log.SourceOf(c.text), "clsq9drv.cpp");
        // Requests work again before the error word is read and the daemon is destroyed.
        driver.FailRequests(c.code, 0);
        driver.SetBeforeRequest(nullptr);
        // Cases that close the board have no error word to check.
        if (c.errors) {
            EXPECT_EQ(VQ9_GetErrors(h), *c.errors);
        }
        // A failed request must be logged as itself, never as a time-out.
        EXPECT_TRUE(log.Matching("time-out").empty());
    }
}

}  // namespace
