/*
 * The EEPROM starts erased, with mid-scale in every trim address. Each bus transaction begins at
 * Address, which clears the byte pointer and any pending data. Receive sets the byte pointer, then
 * queues data bytes. Stop stores them all at once, or none if the listener refuses. Only a stored
 * write starts the busy count that makes Address refuse the next few attempts.
 */
#include "eeprom.h"

#include <fstream>

#include "regular_file.h"
#include "serial_words.h"

namespace vq9sim {

namespace {

// Mid-scale for every trim value that start-up loads, erased elsewhere.
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kMidScale = 0x80;

}  // namespace

Eeprom::Eeprom() {
    bytes_.fill(kErased);
    for (uint8_t a : serial::TRIM_EEPROM) bytes_[a] = kMidScale;
}

bool Eeprom::Address(uint8_t addressByte) {
    pending_.clear();
    pointerSet_ = false;
    // The low bit selects read or write, so 0xA0 and 0xA1 both match device 0xA0.
    if ((addressByte & 0xFE) != device_) return false;
    // Only attempts for this device use up the busy count; each refused one takes one off.
    if (busyAttempts_ > 0) {
        --busyAttempts_;
        return false;
    }
    return true;
}

void Eeprom::Receive(uint8_t byte) {
    if (!pointerSet_) {
        pointer_ = byte;
        pointerSet_ = true;
        return;
    }
    pending_.emplace_back(pointer_, byte);
    const uint8_t page = pointer_ & ~(kPageSize - 1);
    // The pointer wraps within its 8-byte page: after address 0x0F it goes to 0x08, not 0x10.
    pointer_ = static_cast<uint8_t>(page | ((pointer_ + 1) & (kPageSize - 1)));
}

uint8_t Eeprom::Send() {
    // Reads are not held to a page; the 8-bit pointer wraps from 0xFF to 0x00.
    return bytes_[pointer_++];
}

bool Eeprom::Stop() {
    bool stored = true;
    if (!pending_.empty()) {
        // The old contents are kept so a refused write can be undone in full.
        const Bytes before = bytes_;
        // Bytes are stored in order, so when a write wraps its page, a later byte for the same
        // address replaces an earlier one.
        for (auto [address, data] : pending_) bytes_[address] = data;
        // With no listener set, every write counts as stored.
        stored = !writeListener_ || writeListener_(bytes_);
        if (stored) {
            busyAttempts_ = kWriteCycleNaks;
        } else {
            bytes_ = before;
        }
    }
    pending_.clear();
    pointerSet_ = false;
    return stored;
}

void Eeprom::Abort() {
    pending_.clear();
    pointerSet_ = false;
}

bool Eeprom::Load(const std::string& path, std::string* error) {
    std::string data;
    std::string problem;
    // The read is limited to 256 bytes, so a shorter file is reported here as the wrong size.
    if (ReadRegularFile(path, kSize, &data, &problem) && data.size() != kSize) {
        problem = path + " is not an EEPROM image of 256 bytes";
    }
    if (!problem.empty()) {
        if (error) *error = problem;
        return false;
    }
    // The contents change only after the whole file has passed the checks.
    for (size_t i = 0; i < kSize; ++i) bytes_[i] = static_cast<uint8_t>(data[i]);
    return true;
}

bool Eeprom::Save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Truncates the file first; the result is the stream's state after writing all 256 bytes.
    out.write(reinterpret_cast<const char*>(bytes_.data()), kSize);
    return static_cast<bool>(out);
}

}  // namespace vq9sim
