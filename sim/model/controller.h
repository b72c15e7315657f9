// The board controller behind the bridge's DEBI bus: 16-bit registers at
// 16-bit addresses. Read and Write are the dispatch of its register map, so
// each register's side effects are found in its case. An address the board
// does not have, or an access in the direction a register does not support,
// is recorded as a model error; a read of it returns 0.
#ifndef VQ9SIM_CONTROLLER_H
#define VQ9SIM_CONTROLLER_H

#include <array>
#include <cstdint>
#include <map>

#include "adc.h"
#include "analog_out.h"
#include "counters.h"
#include "digital_io.h"
#include "misc_control.h"
#include "model_errors.h"

namespace vq9sim {

class Controller {
  public:
    Controller(Adc& adc, AnalogOut& analogOut, ModelErrors& errors);

    uint16_t Read(uint16_t address);
    void Write(uint16_t address, uint16_t value);
    // What a read of `address` would return now, without the read's side
    // effect (a counter latching on a read of its low half) and without a
    // model error; false for an address that cannot be read.
    bool Peek(uint16_t address, uint16_t* value) const;

    // The interrupt line to the bridge: any enabled DIO capture flag or
    // enabled counter flag.
    bool InterruptLine() const;
    // What a driver captures at an interrupt: for each DIO group its capture
    // flags AND interrupt enables, then the counter flags whose interrupt
    // source is enabled.
    std::array<uint16_t, 4> InterruptStatus() const;

    DigitalIo& Dio() { return dio_; }
    MiscControl& Misc() { return misc_; }
    Counters& CounterChannels() { return counters_; }
    const DigitalIo& Dio() const { return dio_; }
    const MiscControl& Misc() const { return misc_; }
    const Counters& CounterChannels() const { return counters_; }

    Nanos NextEvent() const;
    void AdvanceTo(Nanos t);

    // Test access. SetReadValue makes reads of `address` return `value`
    // instead of the model's state, for a board that reports something
    // particular; ClearReadValue ends that.
    void SetReadValue(uint16_t address, uint16_t value) { forced_[address] = value; }
    void ClearReadValue(uint16_t address) { forced_.erase(address); }
    // The last value written to each address, whatever it did.
    uint16_t LastWritten(uint16_t address) const;
    const std::map<uint16_t, uint16_t>& Written() const { return written_; }

  private:
    uint16_t ReadRegister(uint16_t address);
    bool PeekRegister(uint16_t address, uint16_t* value) const;
    static bool WriteOnly(uint16_t address);
    bool PeekDio(uint16_t address, uint16_t* value) const;
    bool WriteDio(uint16_t address, uint16_t value);
    void LatchOnRead(uint16_t address);
    bool PeekCounter(uint16_t address, uint16_t* value) const;
    bool WriteCounter(uint16_t address, uint16_t value);
    uint16_t ModeReadback(int pair) const;
    void Unsupported(const char* what, uint16_t address);

    Adc& adc_;
    AnalogOut& analogOut_;
    ModelErrors& errors_;
    DigitalIo dio_;
    MiscControl misc_;
    Counters counters_;
    uint16_t control_ = 0;  // register 0x88 as written
    std::map<uint16_t, uint16_t> forced_;
    std::map<uint16_t, uint16_t> written_;
};

}  // namespace vq9sim

#endif
