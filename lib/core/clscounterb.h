// The second channel of a counter pair (channels 3 to 5).
#ifndef VQ9_CORE_CLSCOUNTERB_H
#define VQ9_CORE_CLSCOUNTERB_H

#include "clscounter.h"

// Overrides the operations whose bits differ for the second channel of a pair; the rest come from
// ClsCounter, and so does the constructor.
class ClsCounterB : public ClsCounter {
  public:
    using ClsCounter::ClsCounter;

    uint16_t EnableGet() override;
    uint16_t IntSourceGet() override;
    uint16_t LoadTrigGet() override;
    uint16_t ModeGet() override;
    void SoftIndex() override;
    void EnableSet(uint16_t state) override;
    void IntSourceSet(uint16_t code) override;
    void LoadTrigSet(uint16_t code) override;
    // A non-zero forceIntOff leaves the interrupt source out of the written word and clears the
    // channel's interrupt-shadow bits.
    void ModeSet(uint16_t setup, uint16_t forceIntOff) override;
    void CapFlagsReset() override;
};

#endif
