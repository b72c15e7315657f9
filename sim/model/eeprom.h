// The 256-byte serial EEPROM on the bridge's I2C bus, which holds the trim
// DAC values. It answers one device address (0xA0 unless the board is
// strapped for 0xA8) and, after each stored write, ignores its address for a
// few attempts while its write cycle runs.
#ifndef VQ9SIM_EEPROM_H
#define VQ9SIM_EEPROM_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vq9sim {

class Eeprom {
  public:
    static constexpr size_t kSize = 256;
    static constexpr size_t kPageSize = 8;  // a write wraps within its page
    static constexpr int kWriteCycleNaks = 3;
    using Bytes = std::array<uint8_t, kSize>;

    Eeprom();

    // Bus side: a start condition followed by an address byte. Returns
    // whether the device acknowledges.
    bool Address(uint8_t addressByte);
    // A byte sent after a write address: the first sets the byte address,
    // later ones are data.
    void Receive(uint8_t byte);
    // A byte the master reads after a read address.
    uint8_t Send();
    // Stop condition: data received since the address is stored and the
    // write cycle begins. False when the write listener refused the data.
    bool Stop();
    // The master released the bus without a stop: pending data is dropped.
    void Abort();

    // Board side.
    const Bytes& Contents() const { return bytes_; }
    void SetContents(const Bytes& bytes) { bytes_ = bytes; }
    uint8_t DeviceAddress() const { return device_; }
    void SetDeviceAddress(uint8_t address) { device_ = address & 0xFE; }
    // A file holds the 256 bytes as they are, nothing else; only a regular
    // file is read, and no more than that. False with a message otherwise.
    bool Load(const std::string& path, std::string* error = nullptr);
    bool Save(const std::string& path) const;
    // Called with the contents each time a write cycle has stored its data,
    // before the bus transfer that ended it completes. A listener that
    // returns false (the data could not be kept) fails the write: the
    // contents are as before it and the stop condition is not acknowledged.
    void SetWriteListener(std::function<bool(const Bytes&)> listener) {
        writeListener_ = std::move(listener);
    }

  private:
    Bytes bytes_;
    uint8_t device_ = 0xA0;
    uint8_t pointer_ = 0;
    bool pointerSet_ = false;  // the first byte after a write address has arrived
    std::vector<std::pair<uint8_t, uint8_t>> pending_;  // address, data
    int busyAttempts_ = 0;                              // NAKs left in the write cycle
    std::function<bool(const Bytes&)> writeListener_;
};

}  // namespace vq9sim

#endif
