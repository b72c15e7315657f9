// Board 0 of an in-process daemon, opened through the exports, with the
// library's log lines captured.
#ifndef VQ9_TESTS_OPEN_BOARD_FIXTURE_H
#define VQ9_TESTS_OPEN_BOARD_FIXTURE_H

#include <gtest/gtest.h>

#include "ace_log_capture.h"
#include "in_process_daemon.h"
#include "vq9drv.h"

class OpenBoardTest : public ::testing::Test {
  protected:
    static constexpr uint32_t h = 0;

    void SetUp() override {
        VQ9_OpenBoard(h, 0, nullptr, 0);
        ASSERT_EQ(VQ9_GetErrors(h), 0u);
        ASSERT_EQ(daemon.Server().OpenHandles(0), 1u);
    }

    AceLogCapture log;
    InProcessDaemon daemon;
    vq9sim::Board& board = daemon.Board();
};

#endif
