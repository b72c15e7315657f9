// The scenarios of board_transport_test.cpp, instantiated per transport.
#ifndef VQ9_TESTS_BOARD_TRANSPORT_TEST_H
#define VQ9_TESTS_BOARD_TRANSPORT_TEST_H

#include <tuple>

#include "board_transports.h"

using BoardScenario = BoardTransportTest<Transport>;
// The transport, and the milliseconds the interrupt function works.
using FifoBesideInterrupt = BoardTransportTest<std::tuple<Transport, int>>;

// Gives both suites the same prefix over one transport. FifoBesideInterrupt crosses it with
// interrupt work of 0, 1 and 5 ms, which makes three cases. The naming lambda ends each case's
// name with its work, for example WorkMs5, so the three stay apart.
#define VQ9_INSTANTIATE_BOARD_SCENARIOS(name, transport)                              \
    INSTANTIATE_TEST_SUITE_P(name, BoardScenario, ::testing::Values(transport));      \
    INSTANTIATE_TEST_SUITE_P(                                                         \
        name, FifoBesideInterrupt,                                                    \
        ::testing::Combine(::testing::Values(transport), ::testing::Values(0, 1, 5)), \
        [](const auto& info) { return "WorkMs" + std::to_string(std::get<1>(info.param)); })

#endif
