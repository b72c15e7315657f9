// Inputs of the daemon's boards from a small JSON file:
//
//   {"boards": [                       board 0, 1, ... (missing ones keep defaults)
//     {"ain": {"3": 1.25,              ADC channel -> volts, or a signal:
//              "4": {"shape": "sine", "offset": 0, "amplitude": 2.5, "hz": 50,
//                    "noise": 0.001}},  shapes: constant, sine, ramp
//      "din": [0, 65535, 0],           input words of digital groups 0, 1, 2
//      "clock_in": {"3": 5000000},     counter channel -> clock input in Hz
//      "eeprom": "trims.bin"}          256 bytes; relative to the config file
//   ]}
#ifndef VQ9SIM_DAEMON_DAEMON_CONFIG_H
#define VQ9SIM_DAEMON_DAEMON_CONFIG_H

#include <string>
#include <vector>

#include "board.h"

namespace vq9sim {

// Far more than any description of sixteen boards needs.
constexpr size_t kMaxConfigBytes = 1u << 20;

// Applies the file at `path` to `boards`. False with a message when the file
// cannot be read, is not a regular file of at most 1 MiB, is not such JSON, or names a board,
// channel or file that does not exist.
bool ApplyDaemonConfig(const std::string& path, const std::vector<Board*>& boards,
                       std::string* error);

}  // namespace vq9sim

#endif
