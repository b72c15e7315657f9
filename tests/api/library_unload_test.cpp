// The library unloaded while boards are still open, one of them with its
// interrupt function running: the unload ends every notification thread,
// destroys the boards and leaves nothing of the library behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eventually.h"
#include "interrupt_sources.h"
#include "loaded_library.h"
#include "served_boards.h"
#include "vq9drv.h"

namespace {

decltype(VQ9_GetErrors)* g_getErrors = nullptr;
std::atomic<bool> g_isrEntered{false};
std::atomic<bool> g_isrSawNoBoard{false};

// Keeps calling into the library until its board is gone.
void BusyIsr() {
    g_isrEntered = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (g_getErrors(0) == ErrIllegalParam) {
            g_isrSawNoBoard = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void IdleIsr() {}

TEST(LibraryUnload, BoardsStillOpenWithAnInterruptFunctionRunning) {
    ServedBoards boards(2);
    LoadedLibrary lib(VQ9DRV_PATH);
    ASSERT_TRUE(lib.Loaded());
    auto openBoard = VQ9_BIND(lib, VQ9_OpenBoard);
    auto capEnableSet = VQ9_BIND(lib, VQ9_DIOCapEnableSet);
    auto intEnableSet = VQ9_BIND(lib, VQ9_DIOIntEnableSet);
    auto interruptEnable = VQ9_BIND(lib, VQ9_InterruptEnable);
    g_getErrors = VQ9_BIND(lib, VQ9_GetErrors);
    ASSERT_TRUE(openBoard && capEnableSet && intEnableSet && interruptEnable && g_getErrors);

    openBoard(0, 0, BusyIsr, 1);
    openBoard(1, 0, IdleIsr, 1);
    ASSERT_TRUE(Eventually([&] {
        return boards.Driver(0).WaitingNotifies() == 1 && boards.Driver(1).WaitingNotifies() == 1;
    }));
    capEnableSet(0, 0, 0x0001, 1);
    intEnableSet(0, 0, 0x0001);
    interruptEnable(0, 1);
    RisingEdge(boards.Board(0), 0);
    ASSERT_TRUE(Eventually([] { return g_isrEntered.load(); }));

    EXPECT_TRUE(lib.Unload());
    EXPECT_TRUE(g_isrSawNoBoard);
    EXPECT_FALSE(lib.Resident());
    for (unsigned b = 0; b < 2; ++b) {
        EXPECT_TRUE(boards.WaitOpenHandles(b, 0)) << b;
        EXPECT_EQ(boards.Driver(b).RequestCount(drvreq::CLOSE_DMAB), 2u) << b;
    }
}

}  // namespace
