// The board controller behind the bridge's DEBI bus: 16-bit registers at
// 16-bit addresses. Reads and writes of one address may mean different
// things, so what was last written is kept apart from what reads return.
#ifndef VQ9SIM_CONTROLLER_H
#define VQ9SIM_CONTROLLER_H

#include <cstdint>
#include <map>

namespace vq9sim {

class Controller {
  public:
    uint16_t Read(uint16_t address);
    void Write(uint16_t address, uint16_t value);

    // Test access: what a read of `address` returns / what was last written.
    void SetReadValue(uint16_t address, uint16_t value) { readable_[address] = value; }
    uint16_t LastWritten(uint16_t address) const;
    const std::map<uint16_t, uint16_t>& Readable() const { return readable_; }
    const std::map<uint16_t, uint16_t>& Written() const { return written_; }

  private:
    std::map<uint16_t, uint16_t> readable_;
    std::map<uint16_t, uint16_t> written_;
};

}  // namespace vq9sim

#endif
