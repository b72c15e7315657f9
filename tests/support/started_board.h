// A simulated board brought up by the library's own start-up sequence: a
// fixture with a model `board` and a board core `core` over it (SimCore or a
// probe derived from it) gets the core's InitBoard run in SetUp, which must
// leave no error on either side; the model's trace and the core's record of
// DMA copies are cleared afterwards, so a test sees only its own accesses.
#ifndef VQ9_TESTS_STARTED_BOARD_H
#define VQ9_TESTS_STARTED_BOARD_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "board.h"

// The model's recorded errors, one a line, for readable failures.
inline std::string ModelErrors(vq9sim::Board& board) {
    std::string out;
    for (const auto& e : board.Errors()) out += e.message + "\n";
    return out;
}

template <typename Fixture>
class StartedBoard : public Fixture {
  protected:
    void SetUp() override {
        Fixture::SetUp();
        this->core.InitBoard(0);
        ASSERT_EQ(this->core.GetErrors(), 0u);
        ASSERT_EQ(this->board.ErrorCount(), 0u) << ModelErrors();
        this->board.GetTrace().Clear();
        this->core.ClearDmaWrites();
    }

    std::string ModelErrors() { return ::ModelErrors(this->board); }
    void Advance(std::chrono::nanoseconds d) { this->board.GetManualClock()->Advance(d); }
};

#endif
