// Audio output channel 2 and the serial output it feeds. Setting MC1 bit 3
// makes the channel fetch one word by DMA (BaseA2_out up to ProtA2_out);
// writes of time-slot list 2 entry 0 then load that word, clear the progress
// field and shift it out to the device that entries 2 to 5 select.
#ifndef VQ9SIM_SERIAL_OUT_H
#define VQ9SIM_SERIAL_OUT_H

#include <cstdint>

#include "analog_out.h"
#include "dma_memory.h"
#include "faults.h"
#include "model_errors.h"
#include "trace.h"

namespace vq9sim {

class SerialOutput {
  public:
    SerialOutput(AnalogOut& out, DmaMemory& dma, ModelErrors& errors, Trace& trace,
                 const Faults& faults);

    // The DMA fetch; false when it did not complete (bus error), which
    // leaves the channel stopped with MC1 bit 3 set.
    bool Fetch(uint32_t base, uint32_t protect);
    // A write of time-slot list 2 entry 0, with entries 2 to 5 as they are.
    void Entry0(uint32_t value, const uint32_t* route);

    bool Loaded() const { return loaded_; }          // SSR bit 9
    uint32_t Progress() const { return progress_; }  // serial input 2, bits 24-31

  private:
    void Shift(const uint32_t* route);
    void Error(const std::string& message);

    AnalogOut& out_;
    DmaMemory& dma_;
    ModelErrors& errors_;
    Trace& trace_;
    const Faults& faults_;
    bool fetched_ = false;
    uint32_t fetchedWord_ = 0;
    bool loaded_ = false;
    bool synced_ = false;
    uint32_t shiftWord_ = 0;
    uint32_t progress_ = 0;
};

}  // namespace vq9sim

#endif
