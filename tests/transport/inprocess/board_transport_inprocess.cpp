/*
 * Instantiates the shared transport scenarios for the in-process transport.
 */
#include "board_transport_test.h"

VQ9_INSTANTIATE_BOARD_SCENARIOS(InProcess, Transport::InProcess);
