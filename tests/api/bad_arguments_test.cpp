// Exports given memory they cannot use: a null pointer where they read or
// fill memory, or a FIFO word list whose entries could never be fetched.
#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "driver_protocol.h"
#include "hang_guard.h"
#include "open_board_fixture.h"
#include "platform.h"
#include "vq9drv.h"

namespace {

using BadArguments = OpenBoardTest;

constexpr uint32_t kAllRequests[] = {
    drvreq::READ_MEM,           drvreq::WRITE_MEM,          drvreq::WAIT_NOTIFY,
    drvreq::CANCEL_NOTIFY,      drvreq::ALLOC_DMAB,         drvreq::CLOSE_DMAB,
    drvreq::READ_DMA_MEM,       drvreq::WRITE_DMA_MEM,      drvreq::ALLOC_FIFO_BUFFERS,
    drvreq::CLOSE_FIFO_BUFFERS, drvreq::IRQ_WRITE,          drvreq::IRQ_READ,
    drvreq::GET_ADDRESS,        drvreq::FETCH_FIFO_BUFFERS,
};

TEST_F(BadArguments, NullPointerRaisesIllegalParamAndTouchesNothing) {
    const uint32_t words[] = {0x48};
    const uint8_t list[] = {0x80};
    VQ9_ResetADC(h, list);
    int32_t fifoCount = 4;
    OpenIrqFifoBuffers(h, 1, words, 1, &fifoCount);
    ASSERT_EQ(fifoCount, 4);
    ASSERT_EQ(VQ9_GetErrors(h), 0u);

    struct Case {
        const char* name;
        std::function<void()> call;
        uint32_t errors;
    };
    const Case cases[] = {
        {"InterruptStatus", [] { VQ9_InterruptStatus(h, nullptr); }, ErrIllegalParam},
        {"ResetADC", [] { VQ9_ResetADC(h, nullptr); }, ErrIllegalParam},
        {"ReadADC", [] { VQ9_ReadADC(h, nullptr); }, ErrIllegalParam},
        {"OpenIrqFifoBuffers without words",
         [&] { OpenIrqFifoBuffers(h, 0, nullptr, 2, &fifoCount); }, ErrIllegalParam},
        {"OpenIrqFifoBuffers without a count", [&] { OpenIrqFifoBuffers(h, 0, words, 1, nullptr); },
         ErrIllegalParam},
        {"FetchIrqFifoBuffers without a destination",
         [] { EXPECT_EQ(FetchIrqFifoBuffers(h, 1, nullptr, 64), 0u); }, ErrIllegalParam},
        // Nothing to read or fill: no memory is needed.
        {"FetchIrqFifoBuffers into no bytes",
         [] { EXPECT_EQ(FetchIrqFifoBuffers(h, 1, nullptr, 0), 0u); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t before = 0;
        for (uint32_t code : kAllRequests) before += daemon.Driver().RequestCount(code);
        c.call();
        uint64_t after = 0;
        for (uint32_t code : kAllRequests) after += daemon.Driver().RequestCount(code);
        if (c.errors) {
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(fifoCount, 4);
        EXPECT_EQ(VQ9_GetErrors(h), c.errors);
    }

    // A list of no words needs no memory: the set opens with 8-byte entries.
    int32_t emptyListCount = 2;
    OpenIrqFifoBuffers(h, 2, nullptr, 0, &emptyListCount);
    EXPECT_EQ(emptyListCount, 2);
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
}

// The scan was started, so the lock it holds is released all the same.
TEST_F(BadArguments, WaitDoneWithoutResultsEndsTheScanAndReleasesTheAdcLock) {
    const uint8_t list[] = {0x80};
    VQ9_ResetADC(h, list);
    VQ9_StartADC(h);
    VQ9_WaitDoneADC(h, nullptr);
    EXPECT_EQ(VQ9_GetErrors(h), static_cast<uint32_t>(ErrIllegalParam));
    uint16_t result = 0xCAFE;
    RunWithHangGuard("a scan on another thread after WaitDoneADC(nullptr)",
                     std::chrono::seconds(20),
                     [&] { std::thread([&] { VQ9_ReadADC(h, &result); }).join(); });
    EXPECT_NE(result, 0xCAFE);
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
}

// An entry must fit, with its slot descriptor, into one fetch request.
TEST_F(BadArguments, FifoWordListWhoseEntryCannotBeFetchedIsRefused) {
    const uint32_t fitting = (vq9platform::kMaxRequestBytes - drvreq::FetchHeaderBytes(1) - 8) / 4;
    const uint32_t words[] = {0x48};
    const uint64_t allocations = daemon.Driver().RequestCount(drvreq::ALLOC_DMAB);
    int32_t fifoCount = 4;
    errno = 0;
    OpenIrqFifoBuffers(h, 0, words, fitting + 1, &fifoCount);
    EXPECT_EQ(fifoCount, -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(daemon.Driver().RequestCount(drvreq::ALLOC_DMAB), allocations);
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
}

}  // namespace
