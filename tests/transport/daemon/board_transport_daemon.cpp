/*
 * Instantiates the shared transport scenarios for the daemon transport.
 */
#include "board_transport_test.h"

VQ9_INSTANTIATE_BOARD_SCENARIOS(Daemon, Transport::Daemon);
