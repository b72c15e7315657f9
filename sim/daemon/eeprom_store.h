// Keeps the boards' EEPROMs in a state directory, one image per board
// (board<N>.eeprom, 256 bytes), so that their contents, the calibration
// among them, outlive the daemon as they outlive a power cycle.
//
// An image is replaced whole at each write cycle, before the board
// acknowledges it: written to a temporary file, synced, renamed over the old
// one and the directory synced, so a daemon killed at any moment leaves the
// old image or the new one, and every write the board acknowledged is in it.
// A write cycle whose image cannot be saved (a full disk, a directory made
// read-only) fails on the bus and leaves the board's EEPROM as it was.
#ifndef VQ9SIM_DAEMON_EEPROM_STORE_H
#define VQ9SIM_DAEMON_EEPROM_STORE_H

#include <string>

#include "board.h"

namespace vq9sim {

class EepromStore {
  public:
    EepromStore() = default;
    ~EepromStore();
    EepromStore(const EepromStore&) = delete;
    EepromStore& operator=(const EepromStore&) = delete;

    // Opens the directory, creating it (mode 0700) when missing; refused
    // when it is a link, another user's, or its group or others may write
    // it. False with a message.
    bool Open(const std::string& dir, std::string* error);

    // Loads board `index`'s image into `board` if there is one, otherwise
    // saves the board's contents as its first image; then saves after each
    // of the board's write cycles. False with a message when the image
    // cannot be read or made, or is not 256 bytes. The store must outlive
    // the board.
    bool Attach(unsigned index, Board& board, std::string* error);

    static std::string ImageName(unsigned index);

  private:
    bool Save(unsigned index, const Eeprom::Bytes& bytes, std::string* error) const;

    std::string dir_;
    int dirFd_ = -1;
};

}  // namespace vq9sim

#endif
