#include "i2c_master.h"

#include "bridge_regs.h"
#include "hex.h"

namespace vq9sim {

using namespace bridge;

namespace {
constexpr uint32_t kAttributes = 0xFC;  // the three byte attributes
}

I2cMaster::I2cMaster(Eeprom& eeprom, ModelErrors& errors, Trace& trace, const Faults& faults)
    : eeprom_(eeprom), errors_(errors), trace_(trace), faults_(faults) {}

uint32_t I2cMaster::Upload(uint32_t status, uint32_t transfer, bool fresh) {
    if (status & I2C_STATUS_ABORT) {
        // The bus is released without a stop condition, so nothing half
        // written gets stored.
        if (inTransaction_) eeprom_.Abort();
        inTransaction_ = false;
        return transfer & ~(I2C_BUSY | I2C_ERROR);
    }
    if (!fresh) return transfer;
    const uint32_t result = Run(transfer);
    trace_.Record(TraceEvent::Kind::I2cTransfer, transfer, result);
    return result;
}

bool I2cMaster::Fail(const char* why) {
    errors_.Record(ModelError::Source::I2c, why);
    if (inTransaction_) eeprom_.Abort();
    inTransaction_ = false;
    return false;
}

uint32_t I2cMaster::Run(uint32_t word) {
    uint32_t result = word & ~(I2C_BUSY | I2C_ERROR);
    bool ok = true;
    bool ended = false;  // a byte without attribute ends the word
    for (int i = 0; i < 3 && ok; ++i) {
        const uint32_t attr = (word >> I2C_ATTR_SHIFT[i]) & 3;
        const uint8_t byte = (word >> I2C_BYTE_SHIFT[i]) & 0xFF;
        if (attr == I2C_ATTR_NONE) {
            ended = true;
            continue;
        }
        if (ended) {
            ok = Fail("I2C transfer word uses a byte after an unused one");
            break;
        }
        if (attr == I2C_ATTR_START) {
            inTransaction_ = true;
            reading_ = byte & 1;
            if (faults_.i2cNoAck || !eeprom_.Address(byte)) {
                // No acknowledge is an ordinary outcome (a busy EEPROM), not a
                // fault of the sequence; the master stops the bus.
                inTransaction_ = false;
                ok = false;
                break;
            }
        } else if (!inTransaction_) {
            ok = Fail("I2C byte sent without a start condition");
            break;
        } else if (reading_) {
            result = (result & ~(0xFFu << I2C_BYTE_SHIFT[i])) |
                     (uint32_t{eeprom_.Send()} << I2C_BYTE_SHIFT[i]);
        } else {
            eeprom_.Receive(byte);
        }
        if (attr == I2C_ATTR_STOP) {
            inTransaction_ = false;
            // A write that could not be stored is not acknowledged.
            ok = eeprom_.Stop();
        }
    }
    if ((word & kAttributes) == 0) {
        errors_.Record(ModelError::Source::I2c, "I2C transfer word " + Hex(word) + " has no byte");
    }
    return ok ? result : result | I2C_ERROR;
}

}  // namespace vq9sim
