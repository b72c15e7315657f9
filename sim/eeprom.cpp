/*
 * Simulates a serial EEPROM held in a byte array. Address opens a transaction and drops any
 * unfinished one. The first byte given to Receive sets the word pointer, and later bytes are only
 * buffered. Stop stores the buffered bytes and starts a write cycle that refuses the next
 * addressing attempts. Send reads on from the pointer, and Load and Save copy the whole image to
 * and from a file.
 */
#include "eeprom.h"

#include <fstream>
#include <iterator>

#include "serial_words.h"

namespace vq9sim {

namespace {

// Mid-scale for every trim value that start-up loads, erased elsewhere.
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kMidScale = 0x80;

}  // namespace

Eeprom::Eeprom() {
    // Every byte starts erased, then each trim address starts at mid-scale.
    bytes_.fill(kErased);
    for (uint8_t a : serial::TRIM_EEPROM) bytes_[a] = kMidScale;
}

bool Eeprom::Address(uint8_t addressByte) {
    pending_.clear();
    pointerSet_ = false;
    // Bit 0 of the address byte is the read/write flag, so it is masked off before comparing with
    // device_.
    if ((addressByte & 0xFE) != device_) return false;
    // Each refused attempt during a write cycle uses up one NAK, so after kWriteCycleNaks refusals
    // the next matching address is accepted.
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
    // A write wraps within its page, so kPageSize must be a power of two: with a page of 16,
    // pointer 0x1F moves on to 0x10.
    const uint8_t page = pointer_ & ~(kPageSize - 1);
    pointer_ = static_cast<uint8_t>(page | ((pointer_ + 1) & (kPageSize - 1)));
}

uint8_t Eeprom::Send() {
    return bytes_[pointer_++];
}

void Eeprom::Stop() {
    if (!pending_.empty()) {
        // Bytes are stored in arrival order, so a later byte for the same address wins.
        for (auto [address, data] : pending_) bytes_[address] = data;
        busyAttempts_ = kWriteCycleNaks;
        if (writeListener_) writeListener_(bytes_);
    }
    pending_.clear();
    pointerSet_ = false;
}

void Eeprom::Abort() {
    pending_.clear();
    pointerSet_ = false;
}

bool Eeprom::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file of any size other than kSize is rejected and the contents stay unchanged.
    if (data.size() != kSize) return false;
    for (size_t i = 0; i < kSize; ++i) bytes_[i] = static_cast<uint8_t>(data[i]);
    return true;
}

bool Eeprom::Save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), kSize);
    return static_cast<bool>(out);
}

}  // namespace vq9sim
