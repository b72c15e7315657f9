/*
 * Decodes the 16-bit addresses of the DEBI bus. Read returns a forced value for an address if one
 * is set; otherwise the counter decoder, then the DIO decoder, then the fixed registers claim the
 * address. Write records every value in written_ first, then dispatches in the same order. An
 * access in a direction a register lacks, or to an address that nothing decodes, is recorded as a
 * model error, and such a read returns 0. The interrupt line, the interrupt status and time
 * handling combine the DIO, misc and counter parts.
 */
#include "controller.h"

#include <algorithm>
#include <string>

#include "controller_regs.h"
#include "hex.h"

namespace vq9sim {

using namespace ctrl;

namespace {

// A group's registers are found by masking the address with kDioRegisterMask. That works only when
// the span between group bases is a power of two and each base is a multiple of it. The DIO range
// runs from DIO_BASE[0] to the end of the third group.
constexpr uint16_t kDioGroupSpan = DIO_BASE[1] - DIO_BASE[0];
constexpr uint16_t kDioEnd = DIO_BASE[2] + kDioGroupSpan;
constexpr uint16_t kDioRegisterMask = kDioGroupSpan - 1;
constexpr uint16_t kHighHalf = 2;  // a counter's high half sits above its low half
constexpr uint16_t kControlBits = CONTROL_MISC_WRITE | CONTROL_CAP_ENABLE;

}  // namespace

Controller::Controller(Adc& adc, AnalogOut& analogOut, ModelErrors& errors)
    : adc_(adc), analogOut_(analogOut), errors_(errors), misc_(errors) {}

void Controller::Unsupported(const char* what, uint16_t address) {
    errors_.Record(ModelError::Source::Controller, std::string(what) + " " + Hex(address));
}

uint16_t Controller::Read(uint16_t address) {
    // A forced value skips the decoders, so it also hides their model errors.
    auto it = forced_.find(address);
    if (it != forced_.end()) return it->second;
    return ReadRegister(address);
}

uint16_t Controller::ReadRegister(uint16_t address) {
    uint16_t v = 0;
    // The DIO decoder returns true for every address in its range, unknown offsets included, so
    // those addresses never reach the switch below.
    if (ReadCounter(address, &v) || ReadDio(address, &v)) return v;
    switch (address) {
        case STATUS:
            // The status word merges misc status bits with the counter flags.
            return misc_.StatusBits() | counters_.Flags();
        case CONTROL:
            // CONTROL does not read back what was written to it, only the watchdog timeout bit.
            return misc_.Watchdog().timedOut ? CONTROL_WD_TIMEOUT : 0;
        case ADC_SELECT0:
        case ADC_SELECT1:
        case MISC:
            Unsupported("read of write-only controller register", address);
            return 0;
        default:
            Unsupported("read of controller address", address);
            return 0;
    }
}

void Controller::Write(uint16_t address, uint16_t value) {
    // Recorded before dispatch, so LastWritten shows even writes that are then rejected.
    written_[address] = value;
    if (WriteCounter(address, value) || WriteDio(address, value)) return;
    switch (address) {
        case STATUS:
            // The status address means different things each way: a read gives status, a write
            // sets the analog output polarity.
            analogOut_.SetPolarity(value);
            break;
        case ADC_SELECT0:
        case ADC_SELECT1:
            adc_.Select(value);
            break;
        case CONTROL:
            // Unknown bits are reported but still stored in control_.
            if (value & ~kControlBits) {
                errors_.Record(ModelError::Source::Controller,
                               "register 0x88 written with unknown bits in " + Hex(value));
            }
            control_ = value;
            break;
        case MISC:
            // Misc writes depend on CONTROL_MISC_WRITE in the last CONTROL value, so CONTROL must
            // be written first.
            misc_.Write(value, control_ & CONTROL_MISC_WRITE);
            break;
        default:
            Unsupported("write to controller address", address);
            break;
    }
}

// CRB bits 13 and 14 read back the mode bits of the miscellaneous control
// word: for pair p, mode 2p in bit 14 and mode 2p + 1 in bit 13.
uint16_t Controller::ModeReadback(int pair) const {
    // Example: mode bits 0b0110 give pair 0 only CRB_MODE_LO (bit 1) and pair 1 only CRB_MODE_HI
    // (bit 2).
    const uint16_t modes = misc_.Word() >> MISC_MODE_SHIFT;
    uint16_t v = 0;
    if (modes & (1u << (2 * pair))) v |= CRB_MODE_HI;
    if (modes & (1u << (2 * pair + 1))) v |= CRB_MODE_LO;
    return v;
}

bool Controller::ReadCounter(uint16_t address, uint16_t* value) {
    for (int p = 0; p < Counters::kPairs; ++p) {
        if (address == CRA[p]) {
            *value = counters_.ReadCra(p);
            return true;
        }
        if (address == CRB[p]) {
            *value = counters_.ReadCrb(p) | ModeReadback(p);
            return true;
        }
    }
    for (int c = 0; c < Counters::kChannels; ++c) {
        // Each channel has two data addresses. COUNTER_DATA[c] is the low half and COUNTER_DATA[c]
        // + 2 the high half; the bool passed on is true for the high one.
        if (address == COUNTER_DATA[c] || address == COUNTER_DATA[c] + kHighHalf) {
            *value = counters_.ReadLatch(c, address != COUNTER_DATA[c]);
            return true;
        }
    }
    return false;
}

bool Controller::WriteCounter(uint16_t address, uint16_t value) {
    for (int p = 0; p < Counters::kPairs; ++p) {
        if (address == CRA[p]) {
            counters_.WriteCra(p, value);
            return true;
        }
        if (address == CRB[p]) {
            counters_.WriteCrb(p, value);
            return true;
        }
    }
    for (int c = 0; c < Counters::kChannels; ++c) {
        if (address == COUNTER_DATA[c] || address == COUNTER_DATA[c] + kHighHalf) {
            counters_.WritePreload(c, address != COUNTER_DATA[c], value);
            return true;
        }
    }
    return false;
}

bool Controller::ReadDio(uint16_t address, uint16_t* value) {
    if (address < DIO_BASE[0] || address >= kDioEnd) return false;
    // The group index comes from the distance to the first base. For example, DIO_BASE[0] +
    // kDioGroupSpan + an offset falls in group 1.
    const int g = (address - DIO_BASE[0]) / kDioGroupSpan;
    switch (address & kDioRegisterMask) {
        case DIO_INPUT:
            *value = dio_.Input(g);
            break;
        // The output offset reads the capture flags, although a write to it sets the outputs.
        case DIO_OUTPUT:  // read: the capture flags
            *value = dio_.CaptureFlags(g);
            break;
        case DIO_INT_READBACK:
            *value = dio_.IntEnable(g);
            break;
        case DIO_EDGE_READBACK:
            *value = dio_.EdgeSelect(g);
            break;
        case DIO_CAP_READBACK:
            *value = dio_.CaptureEnable(g);
            break;
        case DIO_INT_ENABLE:
        case DIO_EDGE:
        case DIO_CAP_COMMAND:
            Unsupported("read of write-only controller register", address);
            break;
        default:
            Unsupported("read of controller address", address);
            break;
    }
    // True even after a model error, because the address lies in the DIO range.
    return true;
}

bool Controller::WriteDio(uint16_t address, uint16_t value) {
    if (address < DIO_BASE[0] || address >= kDioEnd) return false;
    const int g = (address - DIO_BASE[0]) / kDioGroupSpan;
    switch (address & kDioRegisterMask) {
        case DIO_OUTPUT:
            dio_.WriteOutput(g, value);
            break;
        case DIO_INT_ENABLE:
            dio_.WriteIntEnable(g, value);
            break;
        case DIO_EDGE:
            dio_.WriteEdgeSelect(g, value);
            break;
        case DIO_CAP_COMMAND:
            // A capture command is passed the current CONTROL_CAP_ENABLE state.
            dio_.CaptureCommand(g, value, control_ & CONTROL_CAP_ENABLE);
            break;
        case DIO_INPUT:
        case DIO_INT_READBACK:
        case DIO_EDGE_READBACK:
        case DIO_CAP_READBACK:
            Unsupported("write to read-only controller register", address);
            break;
        default:
            Unsupported("write to controller address", address);
            break;
    }
    return true;
}

bool Controller::InterruptLine() const {
    // The line is raised by any DIO interrupt, or by a counter flag that is both set and enabled.
    return dio_.InterruptLine() || (counters_.Flags() & counters_.EnabledFlags());
}

std::array<uint16_t, 4> Controller::InterruptStatus() const {
    // Four words: the pending bits of DIO groups 0 to 2, then the counter flags masked by their
    // enables.
    return {dio_.Pending(0), dio_.Pending(1), dio_.Pending(2),
            static_cast<uint16_t>(counters_.Flags() & counters_.EnabledFlags())};
}

Nanos Controller::NextEvent() const {
    // The earliest event time of the three parts.
    return std::min({dio_.NextEvent(), misc_.NextEvent(), counters_.NextEvent()});
}

void Controller::AdvanceTo(Nanos t) {
    // Every part is advanced to the same time t.
    dio_.AdvanceTo(t);
    misc_.AdvanceTo(t);
    counters_.AdvanceTo(t);
}

uint16_t Controller::LastWritten(uint16_t address) const {
    auto it = written_.find(address);
    // 0 for an address never written.
    return it == written_.end() ? 0 : it->second;
}

}  // namespace vq9sim
