// The bridge's I2C master. An upload hands it I2C_STATUS and I2C_TRANSFER;
// it carries out the transfer word byte by byte against the devices on the
// bus (only the EEPROM here) and leaves the word with the bytes it received
// and its error bit.
#ifndef VQ9SIM_I2C_MASTER_H
#define VQ9SIM_I2C_MASTER_H

#include <cstdint>

#include "eeprom.h"
#include "faults.h"
#include "model_errors.h"
#include "trace.h"

namespace vq9sim {

class I2cMaster {
  public:
    I2cMaster(Eeprom& eeprom, ModelErrors& errors, Trace& trace, const Faults& faults);

    // One upload. `fresh` says whether the host wrote I2C_TRANSFER since the
    // previous upload: only a fresh word starts a transfer, an upload of the
    // status alone (clock select, abort) does not repeat the last one.
    // Returns the transfer word as the master leaves it.
    uint32_t Upload(uint32_t status, uint32_t transfer, bool fresh);

  private:
    uint32_t Run(uint32_t word);
    bool Fail(const char* why);

    Eeprom& eeprom_;
    ModelErrors& errors_;
    Trace& trace_;
    const Faults& faults_;
    bool inTransaction_ = false;  // a start was sent and no stop yet
    bool reading_ = false;
};

}  // namespace vq9sim

#endif
