// FIFO capture beside an interrupt function on one board, through the
// vq9sim daemon on its real-time clock: every overflow of the captured
// counter is an entry or a gap, whatever the interrupt function's work.
// One test per case, so that a parallel test run overlaps them.
#include "fifo_beside_interrupt.h"

#include <gtest/gtest.h>

#include "daemon_child.h"

namespace {

class FifoBesideInterrupt : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { daemon.Serve({}); }

    DaemonChild daemon;
};

TEST_P(FifoBesideInterrupt, EveryOverflowIsAnEntryOrAGapAndBothGoOn) {
    fifo_beside_interrupt::Run(std::chrono::milliseconds(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(WorkMs, FifoBesideInterrupt, ::testing::Values(0, 1, 5));

}  // namespace
