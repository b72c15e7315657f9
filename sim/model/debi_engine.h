// The bridge's DEBI master: one 16-bit transfer to or from the board
// controller per upload, described by DEBI_COMMAND and DEBI_AD. Uploads from
// the host (MC2 bit 1) and from the RPS sequencer come here alike.
#ifndef VQ9SIM_DEBI_ENGINE_H
#define VQ9SIM_DEBI_ENGINE_H

#include <cstdint>

#include "controller.h"
#include "faults.h"
#include "model_errors.h"
#include "trace.h"

namespace vq9sim {

class DebiEngine {
  public:
    DebiEngine(Controller& controller, ModelErrors& errors, Trace& trace, const Faults& faults)
        : controller_(controller), errors_(errors), trace_(trace), faults_(faults) {}

    // Carries out the transfer; a read replaces the low half of `data`.
    // Returns false when the engine does not complete it.
    bool Transfer(uint32_t command, uint32_t& data);

  private:
    Controller& controller_;
    ModelErrors& errors_;
    Trace& trace_;
    const Faults& faults_;
};

}  // namespace vq9sim

#endif
