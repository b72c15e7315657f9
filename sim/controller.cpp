#include "controller.h"

namespace vq9sim {

uint16_t Controller::Read(uint16_t address) {
    auto it = readable_.find(address);
    return it == readable_.end() ? 0 : it->second;
}

void Controller::Write(uint16_t address, uint16_t value) {
    written_[address] = value;
}

uint16_t Controller::LastWritten(uint16_t address) const {
    auto it = written_.find(address);
    return it == written_.end() ? 0 : it->second;
}

}  // namespace vq9sim
