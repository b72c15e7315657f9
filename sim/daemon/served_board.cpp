/*
 * Gives board `index` an address 0x10000 above the previous board's, e.g. board 2 at 0xF7020000.
 */
#include "served_board.h"

namespace vq9sim {

ServedBoard DefaultServedBoard(Board* board, unsigned index) {
    return ServedBoard{board, 0xF7000000u + index * 0x10000u,
                       "Vortalis Q9 data-acquisition board " + std::to_string(index),
                       "Vortalis Q9 PCI multifunction board (simulated)"};
}

}  // namespace vq9sim
