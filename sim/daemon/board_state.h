// A board's visible state as JSON, and changes of its inputs by name: what
// the daemon's control channel offers.
#ifndef VQ9SIM_DAEMON_BOARD_STATE_H
#define VQ9SIM_DAEMON_BOARD_STATE_H

#include <nlohmann/json.hpp>
#include <string>

#include "board.h"

namespace vq9sim {

// Keys: dac (four signed output codes), trim (twelve values by trim
// address), dio_out and dio_in (three words each), eeprom (hex string of
// the 256 bytes), watchdog {enabled, period, timed_out}, battery {backup,
// charging}, counters (six {count, preload, latch}), ain (sixteen input
// volts), model_errors (what the board could not carry out).
nlohmann::json BoardStateJson(Board& board);

// Sets one input: "ain.N" volts (a constant level on ADC channel N),
// "din.G" word (the input levels of digital group G; decimal or 0x-hex),
// "clock-in.N" Hz (the clock input of counter channel N). False with a
// message for an unknown key, a bad value or an index out of range.
bool SetBoardInput(Board& board, const std::string& key, const std::string& value,
                   std::string* error);

}  // namespace vq9sim

#endif
