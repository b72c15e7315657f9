// The PCI bridge's register file (0x000 to 0x1FF) and the engines that its
// register writes start: DEBI, I2C, RPS task 1, audio output channel 2 with
// the serial output, and the ADC's conversion pulse. Value() and
// WriteRegister() are the read and write dispatch; a register's side effects
// live in its case there. The host and the RPS sequencer write through the
// same dispatch.
#ifndef VQ9SIM_BRIDGE_H
#define VQ9SIM_BRIDGE_H

#include <cstdint>

#include "adc.h"
#include "controller.h"
#include "debi_engine.h"
#include "dma_memory.h"
#include "eeprom.h"
#include "faults.h"
#include "i2c_master.h"
#include "model_errors.h"
#include "rps.h"
#include "serial_out.h"
#include "trace.h"

namespace vq9sim {

class Bridge : private RpsPort {
  public:
    struct Parts {
        Controller& controller;
        DmaMemory& dma;
        Adc& adc;
        AnalogOut& analogOut;
        Eeprom& eeprom;
        Trace& trace;
        Faults& faults;
        ModelErrors& errors;
    };
    explicit Bridge(const Parts& parts);

    // Host accesses; offset must be word aligned and below 0x200.
    uint32_t Read(uint32_t offset);
    void Write(uint32_t offset, uint32_t value);

    // Register content without side effects or trace.
    uint32_t Peek(uint32_t offset) const { return Value(offset); }

    // The controller's interrupt line: PSR bit 6 follows it, and ISR bit 6
    // latches when it rises.
    void SetBoardLine(bool level);
    // The PCI interrupt: a latched ISR bit whose IER bit is set.
    bool PciInterrupt() const;

    static bool ValidOffset(uint32_t offset);

  private:
    uint32_t Value(uint32_t offset) const;
    void WriteRegister(uint32_t offset, uint32_t value) override;
    void WriteMc1(uint32_t value);
    void WriteMc2(uint32_t value);
    void WriteGpio(uint32_t value);
    void DebiUpload();
    void I2cUpload();
    void RunRps();

    // RpsPort
    bool ConditionTrue(uint32_t condition) override;
    void ClearConditions(uint32_t conditions) override;
    void Upload(uint32_t mc2Bits) override;
    uint32_t RegisterValue(uint32_t offset) override { return Value(offset); }

    uint32_t& Reg(uint32_t offset) { return regs_[offset / 4]; }
    uint32_t Reg(uint32_t offset) const { return regs_[offset / 4]; }
    static uint32_t Masked(uint32_t old, uint32_t written);

    Trace& trace_;
    Faults& faults_;
    ModelErrors& errors_;
    Adc& adc_;
    DebiEngine debi_;
    I2cMaster i2c_;
    SerialOutput serial_;
    RpsSequencer rps_;
    uint32_t regs_[0x200 / 4] = {};
    bool debiDone_ = false;  // the RPS condition, set by each completed DEBI transfer
    bool i2cFresh_ = false;  // I2C_TRANSFER written since the last upload
    bool boardLine_ = false;
};

}  // namespace vq9sim

#endif
