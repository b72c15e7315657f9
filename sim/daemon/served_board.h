// How a simulated board presents itself to the library's enumeration: its
// names and the bus address its driver reports.
#ifndef VQ9SIM_DAEMON_SERVED_BOARD_H
#define VQ9SIM_DAEMON_SERVED_BOARD_H

#include <cstdint>
#include <optional>
#include <string>

#include "board.h"

namespace vq9sim {

struct ServedBoard {
    Board* board;                             // not owned
    uint32_t address;                         // answer of GET_ADDRESS
    std::optional<std::string> friendlyName;  // omitted from the info file when absent
    std::optional<std::string> description;   // likewise
};

// The default description of board `index`, and its default bus address.
ServedBoard DefaultServedBoard(Board* board, unsigned index);

}  // namespace vq9sim

#endif
