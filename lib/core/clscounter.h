// One of the board's six 32-bit counter channels. The two channels of a pair
// share the control registers CRA and CRB, owning different bits of them;
// ClsCounterA and ClsCounterB place those bits.
//
// Setup word (ModeGet/ModeSet): bit 0 count enable, bits 1-2 clock mode,
// bit 3 clock polarity, bits 4-5 clock source, bit 6 index polarity, bit 7
// index source, bits 9-10 load trigger, bits 11-12 the pair's latch source
// (read only), bits 13-14 interrupt source.
#ifndef VQ9_CORE_CLSCOUNTER_H
#define VQ9_CORE_CLSCOUNTER_H

#include <cstdint>

#include "clsboardcore.h"

class ClsCounter {
  public:
    ClsCounter(ClsBoardCore& core, uint16_t chan);
    ClsCounter(const ClsCounter&) = delete;
    ClsCounter& operator=(const ClsCounter&) = delete;

    virtual uint16_t EnableGet() = 0;
    virtual uint16_t IntSourceGet() = 0;
    virtual uint16_t LoadTrigGet() = 0;
    virtual uint16_t ModeGet() = 0;
    virtual void SoftIndex() = 0;
    virtual void EnableSet(uint16_t state) = 0;
    virtual void IntSourceSet(uint16_t code) = 0;
    virtual void LoadTrigSet(uint16_t code) = 0;
    // forceIntOff: interrupt source 0 and the channel's bits out of the
    // counter interrupt shadow, whatever the word says.
    virtual void ModeSet(uint16_t setup, uint16_t forceIntOff) = 0;
    virtual void CapFlagsReset() = 0;

    // Declared after the operations so that they keep the first slots.
    virtual ~ClsCounter() = default;

    void LatchSourceSet(uint16_t code);
    uint16_t LatchSourceGet();

    // Each setter rewrites the whole setup through ModeGet and ModeSet, so it
    // also clears the channel's capture flags.
    void ClockModeSet(uint16_t value);
    uint16_t ClockModeGet();
    void ClockSourceSet(uint16_t value);
    uint16_t ClockSourceGet();
    void ClockPolaritySet(uint16_t value);
    uint16_t ClockPolarityGet();
    void IndexPolaritySet(uint16_t value);
    uint16_t IndexPolarityGet();
    void IndexSourceSet(uint16_t value);
    uint16_t IndexSourceGet();

    void Preload(uint32_t value);
    uint32_t ReadLatch();

  protected:
    using RegsGuard = ClsBoardCore::RegsGuard;

    // Setup word fields and values shared by both types.
    static constexpr uint16_t kEnable = 0x0001;
    static constexpr uint16_t kClockMode = 0x0006;
    static constexpr uint16_t kClockPolarity = 0x0008;
    static constexpr uint16_t kClockSource = 0x0030;
    static constexpr uint16_t kIndexPolarity = 0x0040;
    static constexpr uint16_t kIndexSource = 0x0080;
    static constexpr uint16_t kLoadTrig = 0x0600;
    static constexpr uint16_t kLatchSource = 0x1800;
    static constexpr uint16_t kIntSource = 0x6000;

    // Fields of a setup word as ModeSet places them.
    struct Setup {
        explicit Setup(uint16_t s);
        uint16_t word;
        uint16_t clockSource;  // 0 to 3
        uint16_t clockMode;    // 0 to 2: 3 is written as 2
        uint16_t polarity;     // 0 or 1
        // Index polarity, written as 0 while the index source is set.
        uint16_t IndexPolarity() const;
    };

    // The counter interrupt shadow of the board, changed only under LockRegs.
    uint16_t& IntShadow() { return core_.counterIntShadow_; }

    ClsBoardCore& core_;
    uint16_t cra_;
    uint16_t crb_;
    uint16_t data_;        // preload/latch low half; the high half follows at + 2
    uint16_t intMask_[4];  // register 0x82 bits per interrupt-source code

  private:
    void ReplaceField(uint16_t field, uint16_t bits);
    uint16_t Field(uint16_t field);
};

#endif
