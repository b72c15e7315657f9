// The board object's requests to the driver: what a failed request leaves
// behind, the cached board address, the fill-pattern check, and a close
// while another thread is inside a board operation.
#include <errno.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "bridge_regs.h"
#include "driver_protocol.h"
#include "open_board_fixture.h"
#include "vq9drv.h"

namespace {

using DriverRequests = OpenBoardTest;

// The entry names channel 3, the input that the close test sets to 1.25.
const uint8_t kPollList[] = {3 | 0x80};

TEST_F(DriverRequests, FailedRequestIsLoggedAndOtherwiseIgnored) {
    struct Case {
        uint32_t code;
        std::function<void()> call;
        const char* text;  // the log text before ", ErrCode=0x5, "
    };
    uint16_t results[1];
    // Each case fails one request code with EIO, which the log shows as ErrCode=0x5. The call must
    // still return, and the board must report no error flags.
    const Case cases[] = {
        {drvreq::READ_MEM, [] { EXPECT_EQ(VQ9_RegRead(h, bridge::PCI_BT_A), 0); },
         "ClsQ9drv::ReadMem: address=0x      4C"},
        {drvreq::WRITE_MEM, [] { VQ9_RegWrite(h, bridge::PCI_BT_A, 1); },
         "ClsQ9drv::WriteMem: address=0x      4C"},
        {drvreq::WRITE_DMA_MEM, [] { VQ9_ResetADC(h, kPollList); }, "ClsQ9drv::WriteDmaMem: ID=0x"},
        {drvreq::READ_DMA_MEM, [&results] { VQ9_ReadADC(h, results); },
         "ClsQ9drv::ReadDmaMem: ID=0x"},
        {drvreq::GET_ADDRESS, [] { EXPECT_EQ(VQ9_GetAddress(h), 0u); }, "ClsQ9drv::GetAddress"},
    };
    // Sets up an ADC list first, so that the ReadADC case reaches its READ_DMA_MEM request.
    VQ9_ResetADC(h, kPollList);
    for (const Case& c : cases) {
        log.Clear();
        // The failure is switched on only around the one call, so that no other case's requests
        // are failed.
        daemon.Driver().FailRequests(c.code, EIO);
        c.call();
        daemon.Driver().FailRequests(c.code, 0);
        const auto lines = log.Matching(std::string(c.text));
        ASSERT_FALSE(lines.empty()) << c.text;
        EXPECT_NE(lines[0].find(", ErrCode=0x5, "), std::string::npos) << lines[0];
        EXPECT_EQ(VQ9_GetErrors(h), 0u) << c.text;
    }
    // No case after the WRITE_MEM one writes this register, so it still holds 0.
    EXPECT_EQ(board.PeekReg(bridge::PCI_BT_A), 0u);  // the failed write did not happen
}

TEST(DriverRequestsAtOpenAndClose, FailedBufferRequestsAreLoggedAndTheBoardStillOpens) {
    AceLogCapture log;
    InProcessDaemon daemon;
    daemon.Driver().FailRequests(drvreq::ALLOC_DMAB, ENOMEM);
    VQ9_OpenBoard(0, 0, nullptr, 0);
    daemon.Driver().FailRequests(drvreq::ALLOC_DMAB, 0);
    // Two 4096-byte buffers are asked for at open, and each failure with ENOMEM is logged as 0xC.
    EXPECT_EQ(log.Matching("ClsQ9drv::AllocDMAB: size=4096, ErrCode=0xC, ").size(), 2u);
    EXPECT_EQ(daemon.Server().OpenHandles(0), 1u);
    VQ9_CloseBoard(0);  // the buffers were left empty, so there is nothing to free
    EXPECT_EQ(daemon.Driver().RequestCount(drvreq::CLOSE_DMAB), 0u);

    VQ9_OpenBoard(0, 0, nullptr, 0);
    log.Clear();
    // Both buffer frees fail and are logged, yet the handle still closes.
    daemon.Driver().FailRequests(drvreq::CLOSE_DMAB, EINVAL);
    VQ9_CloseBoard(0);
    EXPECT_EQ(log.Matching("ClsQ9drv::CloseDMAB: ID=0x").size(), 2u);
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
}

TEST_F(DriverRequests, BoardAddressIsAskedForUntilKnownThenCached) {
    const uint64_t before = daemon.Driver().RequestCount(drvreq::GET_ADDRESS);
    auto asked = [&] { return daemon.Driver().RequestCount(drvreq::GET_ADDRESS) - before; };

    daemon.Driver().FailRequests(drvreq::GET_ADDRESS, EIO);
    // A failed lookup returns 0 and is not cached, so each call asks the driver again, which makes
    // two requests.
    EXPECT_EQ(VQ9_GetAddress(h), 0u);
    EXPECT_EQ(VQ9_GetAddress(h), 0u);
    EXPECT_EQ(asked(), 2u);

    daemon.Driver().FailRequests(drvreq::GET_ADDRESS, 0);
    const uint32_t address = vq9sim::DefaultServedBoard(nullptr, 0).address;
    // The first successful lookup makes the third request; the next call is answered from the
    // cache, so the count stays at 3.
    EXPECT_EQ(VQ9_GetAddress(h), address);
    EXPECT_EQ(VQ9_GetAddress(h), address);
    EXPECT_EQ(asked(), 3u);
}

TEST_F(DriverRequests, FillPatternInWrittenDataIsReportedAndWrittenAllTheSame) {
    // 0xCDCC differs from the fill pattern in one bit, so only 0xCDCD gets the log line, and both
    // values are written.
    for (uint16_t data : {uint16_t{0xCDCD}, uint16_t{0xCDCC}}) {
        log.Clear();
        VQ9_RegWrite(h, bridge::PCI_BT_A, data);
        EXPECT_EQ(board.PeekReg(bridge::PCI_BT_A), data);
        const auto lines = log.Matching("((data & 0x0000FFFF) != 0xCDCD)");
        if (data == 0xCDCD) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("clsq9drv"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST_F(DriverRequests, CloseDuringAReadLetsTheReadFinishOnTheBoardObject) {
    board.SetAnalogInput(3, vq9sim::AnalogSource::Constant(1.25));
    VQ9_ResetADC(h, kPollList);

    // Hold the read's result copy in the driver until the board is closed.
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, release = false;
    // Runs before each driver request; only READ_DMA_MEM is blocked, until release is set.
    daemon.Driver().SetBeforeRequest([&](uint32_t code) {
        if (code != drvreq::READ_DMA_MEM) return;
        std::unique_lock<std::mutex> lock(m);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    uint16_t result = 0;
    std::thread reader([&] { VQ9_ReadADC(h, &result); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return holding; });
    }
    const uint64_t frees = daemon.Driver().RequestCount(drvreq::CLOSE_DMAB);
    // The close returns while the read is held: the handle's slot empties at once, but the buffers
    // are not freed and the board stays open.
    VQ9_CloseBoard(h);
    EXPECT_EQ(VQ9_GetErrors(h), ErrIllegalParam);  // the slot is empty at once
    EXPECT_EQ(daemon.Driver().RequestCount(drvreq::CLOSE_DMAB), frees);
    EXPECT_EQ(daemon.Server().OpenHandles(0), 1u);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    reader.join();
    daemon.Driver().SetBeforeRequest(nullptr);

    // The read finished on the closed board's object and got the code of 1.25 on channel 3.
    EXPECT_EQ(static_cast<int16_t>(result), vq9sim::Adc::Code(1.25));
    // The two buffers are freed only after the read ends, and the open handle then goes away.
    EXPECT_EQ(daemon.Driver().RequestCount(drvreq::CLOSE_DMAB), frees + 2);
    EXPECT_TRUE(daemon.WaitOpenHandles(0, 0));
}

}  // namespace
