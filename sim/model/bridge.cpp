/*
 * Models the PCI bridge's register file. Host reads and writes go through Value and WriteRegister,
 * and each write is followed by a run of the RPS program. Writes to MC1, MC2, ISR, GPIO_CTRL,
 * I2C_TRANSFER and TSL2_0 start engines or latch state. These reach the ADC, the DEBI controller
 * path, the I2C EEPROM path and the serial output. The board copies the controller's interrupt
 * line in through SetBoardLine and reads PciInterrupt back.
 */
#include "bridge.h"

#include "bridge_regs.h"
#include "hex.h"

namespace vq9sim {

using namespace bridge;

namespace {

constexpr uint32_t kProgressShift = 24;

}  // namespace

Bridge::Bridge(const Parts& p)
    : trace_(p.trace),
      faults_(p.faults),
      errors_(p.errors),
      adc_(p.adc),
      debi_(p.controller, p.errors, p.trace, p.faults),
      i2c_(p.eeprom, p.errors, p.trace, p.faults),
      serial_(p.analogOut, p.dma, p.errors, p.trace, p.faults),
      rps_(*this, p.dma, p.errors, p.faults) {}

bool Bridge::ValidOffset(uint32_t offset) {
    // An offset must be 4-byte aligned and inside the register space.
    return offset < kRegisterSpace && (offset & 3) == 0;
}

uint32_t Bridge::Masked(uint32_t old, uint32_t written) {
    const uint32_t enable = written >> kWriteEnableShift;
    // The high half enables writing of the matching low bit: with old value 0, 0x00010001 sets bit
    // 0, while 0x00000001 changes nothing.
    return (old & ~enable) | (written & enable & 0xFFFF);
}

bool Bridge::PciInterrupt() const {
    return (Reg(ISR) & Reg(IER)) != 0;
}

uint32_t Bridge::Read(uint32_t offset) {
    const uint32_t v = Value(offset);
    trace_.Record(TraceEvent::Kind::BridgeRead, offset, v);
    return v;
}

void Bridge::Write(uint32_t offset, uint32_t value) {
    trace_.Record(TraceEvent::Kind::BridgeWrite, offset, value);
    WriteRegister(offset, value);
    // Every host write gives the RPS program a chance to run.
    RunRps();
}

uint32_t Bridge::Value(uint32_t offset) const {
    switch (offset) {
        case SSR:
            return Reg(SSR) | (serial_.Loaded() ? SSR_SERIAL_OUT : 0);
        case SERIAL_IN2:
            return (Reg(SERIAL_IN2) & ~SERIAL_OUT_PROGRESS) |
                   (serial_.Progress() << kProgressShift);
        default:
            return Reg(offset);
    }
}

void Bridge::WriteRegister(uint32_t offset, uint32_t value) {
    switch (offset) {
        case MC1:
            WriteMc1(value);
            break;
        case MC2:
            WriteMc2(value);
            break;
        case ISR:
            // Writing 0x40 clears only bit 6.
            Reg(ISR) &= ~value;  // write one to clear
            break;
        case PSR:
        case SSR:
        case SERIAL_IN0:
        case SERIAL_IN1:
        case SERIAL_IN2:
            errors_.Record(ModelError::Source::Bridge,
                           "write to read-only bridge register " + Hex(offset));
            break;
        case GPIO_CTRL:
            WriteGpio(value);
            break;
        case I2C_TRANSFER:
            Reg(I2C_TRANSFER) = value;
            // The flag marks a transfer word written since the last upload.
            i2cFresh_ = true;
            break;
        case TSL2_0:
            Reg(TSL2_0) = value;
            // The serial engine gets a pointer to TSL2_2 and writes that register directly.
            serial_.Entry0(value, &regs_[TSL2_2 / 4]);
            break;
        default:
            Reg(offset) = value;
            break;
    }
}

void Bridge::WriteMc1(uint32_t value) {
    const uint32_t old = Reg(MC1);
    Reg(MC1) = Masked(old, value);
    const uint32_t rising = Reg(MC1) & ~old;
    const uint32_t falling = old & ~Reg(MC1);
    if (falling & MC1_RPS1) rps_.Stop();
    if (rising & MC1_RPS1) rps_.Start(Reg(RPS_ADDR1));
    // The channel clears its bit once the word is fetched; a fetch that
    // failed leaves it set and the channel stopped.
    if ((rising & MC1_AUDIO_OUT2) && serial_.Fetch(Reg(BaseA2_out), Reg(ProtA2_out))) {
        Reg(MC1) &= ~MC1_AUDIO_OUT2;
        Reg(ISR) |= ISR_AUDIO_OUT2;
    }
}

void Bridge::WriteMc2(uint32_t value) {
    Reg(MC2) = Masked(Reg(MC2), value);
    // Writing an upload bit as 1 starts that upload; the bit reads 1 again
    // once the engine has taken the registers.
    const uint32_t started = (value >> kWriteEnableShift) & value;
    if (started & MC2_UPLOAD_I2C) I2cUpload();
    if (started & MC2_UPLOAD_DEBI) DebiUpload();
}

// Bit 12 is the ADC's conversion pulse: low ends the previous conversion's
// done state, the rising edge converts.
void Bridge::WriteGpio(uint32_t value) {
    const uint32_t old = Reg(GPIO_CTRL);
    Reg(GPIO_CTRL) = value;
    if ((old & GPIO_CONVERT) && !(value & GPIO_CONVERT)) Reg(PSR) &= ~PSR_CONVERSION;
    // An adcStuck fault swallows the rising edge, so no conversion happens and PSR_CONVERSION
    // stays clear.
    if (!(old & GPIO_CONVERT) && (value & GPIO_CONVERT) && !faults_.adcStuck) {
        const uint32_t data = adc_.Convert();
        // Time-slot list 1 places the ADC's word in both serial input registers.
        Reg(SERIAL_IN0) = data;
        Reg(SERIAL_IN1) = data;
        Reg(PSR) |= PSR_CONVERSION;
    }
}

void Bridge::DebiUpload() {
    uint32_t data = Reg(DEBI_AD);
    // A failed transfer leaves the upload bit clear, shows DEBI busy and clears debiDone_.
    if (!debi_.Transfer(Reg(DEBI_COMMAND), data)) {
        Reg(MC2) &= ~MC2_UPLOAD_DEBI;
        Reg(PSR) |= PSR_DEBI_BUSY;
        debiDone_ = false;
        return;
    }
    Reg(DEBI_AD) = data;
    Reg(MC2) |= MC2_UPLOAD_DEBI;
    Reg(PSR) &= ~PSR_DEBI_BUSY;
    debiDone_ = true;
}

void Bridge::I2cUpload() {
    // Under the i2cStuck fault the upload bit stays clear, so a driver polling for it never sees
    // completion.
    if (faults_.i2cStuck) {
        Reg(MC2) &= ~MC2_UPLOAD_I2C;
        return;
    }
    Reg(I2C_TRANSFER) = i2c_.Upload(Reg(I2C_STATUS), Reg(I2C_TRANSFER), i2cFresh_);
    i2cFresh_ = false;
    Reg(MC2) |= MC2_UPLOAD_I2C;
}

void Bridge::RunRps() {
    // When the RPS reports that it stopped, its enable bit in MC1 is cleared.
    if (!rps_.Run()) Reg(MC1) &= ~MC1_RPS1;
}

void Bridge::SetBoardLine(bool level) {
    // ISR latches only on a rising edge, while PSR follows the level.
    if (level && !boardLine_) Reg(ISR) |= IRQ_BOARD;
    boardLine_ = level;
    Reg(PSR) = level ? Reg(PSR) | IRQ_BOARD : Reg(PSR) & ~IRQ_BOARD;
}

bool Bridge::ConditionTrue(uint32_t condition) {
    // All named conditions must hold, so a condition word of 0 is always true.
    if ((condition & rps::COND_DEBI_DONE) && !debiDone_) return false;
    if ((condition & rps::COND_CONVERSION) && !(Reg(PSR) & PSR_CONVERSION)) return false;
    if ((condition & rps::COND_START) && !(Reg(MC2) & MC2_ADC_START)) return false;
    return true;
}

void Bridge::ClearConditions(uint32_t conditions) {
    if (conditions & rps::COND_DEBI_DONE) debiDone_ = false;
    if (conditions & rps::COND_START) Reg(MC2) &= ~MC2_ADC_START;
}

// Runs the uploads named by mc2Bits, I2C before DEBI, without the write-enable masking that
// WriteMc2 applies.
void Bridge::Upload(uint32_t mc2Bits) {
    if (mc2Bits & MC2_UPLOAD_I2C) I2cUpload();
    if (mc2Bits & MC2_UPLOAD_DEBI) DebiUpload();
}

}  // namespace vq9sim
