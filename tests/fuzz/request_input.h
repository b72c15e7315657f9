// One input of the request fuzzer: bytes as a client would send them on a
// board's socket after the open, decoded into frames and dispatched to the
// simulated driver of a fresh board.
#ifndef VQ9_TESTS_FUZZ_REQUEST_INPUT_H
#define VQ9_TESTS_FUZZ_REQUEST_INPUT_H

#include <cstddef>
#include <cstdint>

void ServeFuzzInput(const uint8_t* data, size_t size);

#endif
