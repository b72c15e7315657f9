// A board's registers at one moment, as JSON for the daemon's state
// request: what a developer compares with the register trace.
#ifndef VQ9SIM_DAEMON_REGISTER_DUMP_H
#define VQ9SIM_DAEMON_REGISTER_DUMP_H

#include <nlohmann/json.hpp>

#include "board.h"

namespace vq9sim {

// Three objects, each keyed by address in upper-case hex with fixed width,
// so the keys sort in address order:
//   bridge              every 32-bit register, "0x000" to "0x1FC"
//   controller          every controller register that can be read, what a
//                       read would return now ("0x82")
//   controller_written  every controller address written so far, the last
//                       value written, write-only registers included
// Values are numbers. Nothing is read through the board's dispatch: the
// dump has no side effect and leaves no trace.
nlohmann::json RegisterDumpJson(Board& board);

}  // namespace vq9sim

#endif
