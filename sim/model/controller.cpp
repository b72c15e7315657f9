/*
 * Models the board controller's register map by routing each 16-bit address to the counter
 * channels, the three digital I/O groups, the miscellaneous control word, the ADC select or the
 * analog output polarity. Read and Peek first consult the test-forced values, then the counter and
 * DIO decoders, then the few fixed registers. Only Read has a side effect, and it runs it first:
 * latching a counter before the value is looked up. Write logs every value before dispatching it.
 * The last CONTROL write gates later MISC writes and DIO capture commands, so CONTROL has to be
 * written before them. AdvanceTo moves all time-dependent parts to a given time, and NextEvent
 * reports the earliest time one of them is due.
 */
#include "controller.h"

#include <algorithm>
#include <string>

#include "controller_regs.h"
#include "hex.h"

namespace vq9sim {

using namespace ctrl;

namespace {

// DIO groups are equally spaced, so the distance between the first two bases gives every group's
// span. The three groups then end one span past the third base.
constexpr uint16_t kDioGroupSpan = DIO_BASE[1] - DIO_BASE[0];
constexpr uint16_t kDioEnd = DIO_BASE[2] + kDioGroupSpan;
// The mask yields a register's offset inside its group only while the span is a power of two and
// the bases are multiples of it.
constexpr uint16_t kDioRegisterMask = kDioGroupSpan - 1;
constexpr uint16_t kHighHalf = 2;  // a counter's high half sits above its low half
// These are the only CONTROL bits the model acts on. A write with any other bit set is recorded as
// an error but still stored.
constexpr uint16_t kControlBits = CONTROL_MISC_WRITE | CONTROL_CAP_ENABLE;

}  // namespace

Controller::Controller(Adc& adc, AnalogOut& analogOut, ModelErrors& errors)
    : adc_(adc), analogOut_(analogOut), errors_(errors), misc_(errors) {}

void Controller::Unsupported(const char* what, uint16_t address) {
    errors_.Record(ModelError::Source::Controller, std::string(what) + " " + Hex(address));
}

uint16_t Controller::Read(uint16_t address) {
    // A forced value bypasses ReadRegister entirely, so such a read neither latches a counter nor
    // records an error.
    auto it = forced_.find(address);
    if (it != forced_.end()) return it->second;
    return ReadRegister(address);
}

bool Controller::Peek(uint16_t address, uint16_t* value) const {
    auto it = forced_.find(address);
    if (it != forced_.end()) {
        *value = it->second;
        return true;
    }
    return PeekRegister(address, value);
}

// The read's one side effect comes first, so the value it returns is the
// one Peek shows afterwards.
uint16_t Controller::ReadRegister(uint16_t address) {
    LatchOnRead(address);
    uint16_t v = 0;
    if (PeekRegister(address, &v)) return v;
    // The two messages let a test tell a write-only register from an address the board lacks; both
    // cases return 0.
    Unsupported(WriteOnly(address) ? "read of write-only controller register"
                                   : "read of controller address",
                address);
    return 0;
}

bool Controller::PeekRegister(uint16_t address, uint16_t* value) const {
    // Counter and DIO addresses are tried before the fixed registers, and an address matching
    // neither falls to the switch.
    if (PeekCounter(address, value) || PeekDio(address, value)) return true;
    switch (address) {
        case STATUS:
            *value = misc_.StatusBits() | counters_.Flags();
            return true;
        case CONTROL:
            *value = misc_.Watchdog().timedOut ? CONTROL_WD_TIMEOUT : 0;
            return true;
        default:
            return false;
    }
}

bool Controller::WriteOnly(uint16_t address) {
    if (address >= DIO_BASE[0] && address < kDioEnd) {
        const uint16_t reg = address & kDioRegisterMask;
        return reg == DIO_INT_ENABLE || reg == DIO_EDGE || reg == DIO_CAP_COMMAND;
    }
    return address == ADC_SELECT0 || address == ADC_SELECT1 || address == MISC;
}

void Controller::Write(uint16_t address, uint16_t value) {
    // The value is logged before dispatch, so LastWritten also sees writes that are then rejected
    // as unsupported or read-only.
    written_[address] = value;
    if (WriteCounter(address, value) || WriteDio(address, value)) return;
    switch (address) {
        case STATUS:
            // A write to this address goes to the analog output's polarity, not to the status bits
            // that a read of the same address returns.
            analogOut_.SetPolarity(value);
            break;
        case ADC_SELECT0:
        case ADC_SELECT1:
            adc_.Select(value);
            break;
        case CONTROL:
            if (value & ~kControlBits) {
                errors_.Record(ModelError::Source::Controller,
                               "register 0x88 written with unknown bits in " + Hex(value));
            }
            control_ = value;
            break;
        case MISC:
            // The gate is the misc-write bit of the latest CONTROL write, so a MISC write is
            // judged by whatever CONTROL held before it.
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
    const uint16_t modes = misc_.Word() >> MISC_MODE_SHIFT;
    uint16_t v = 0;
    // For example, for pair 1, mode bit 2 shows as CRB_MODE_HI and mode bit 3 as CRB_MODE_LO.
    if (modes & (1u << (2 * pair))) v |= CRB_MODE_HI;
    if (modes & (1u << (2 * pair + 1))) v |= CRB_MODE_LO;
    return v;
}

// A pair latching on reads latches a channel's count when its low half is read.
void Controller::LatchOnRead(uint16_t address) {
    for (int c = 0; c < Counters::kChannels; ++c) {
        // The value ReadLatch returns is dropped, because PeekCounter supplies the value of the
        // read afterwards.
        if (address == COUNTER_DATA[c]) counters_.ReadLatch(c, false);
    }
}

bool Controller::PeekCounter(uint16_t address, uint16_t* value) const {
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
        // Data addresses show the latched value, never the live count, so a read reflects a new
        // count only after a latch.
        const uint32_t latch = counters_.State(c).latch;
        if (address == COUNTER_DATA[c]) {
            *value = static_cast<uint16_t>(latch);
            return true;
        }
        if (address == COUNTER_DATA[c] + kHighHalf) {
            *value = static_cast<uint16_t>(latch >> 16);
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
            // Both halves go to the preload, not the count. The flag is true for the high half,
            // which sits at the low address plus two.
            counters_.WritePreload(c, address != COUNTER_DATA[c], value);
            return true;
        }
    }
    return false;
}

bool Controller::PeekDio(uint16_t address, uint16_t* value) const {
    if (address < DIO_BASE[0] || address >= kDioEnd) return false;
    // The group index comes from the offset past the first base. For example, an address one and a
    // half spans past it is in group 1.
    const int g = (address - DIO_BASE[0]) / kDioGroupSpan;
    switch (address & kDioRegisterMask) {
        case DIO_INPUT:
            *value = dio_.Input(g);
            return true;
        case DIO_OUTPUT:  // read: the capture flags
            *value = dio_.CaptureFlags(g);
            return true;
        case DIO_INT_READBACK:
            *value = dio_.IntEnable(g);
            return true;
        case DIO_EDGE_READBACK:
            *value = dio_.EdgeSelect(g);
            return true;
        case DIO_CAP_READBACK:
            *value = dio_.CaptureEnable(g);
            return true;
        default:
            // The write-only DIO registers land here, so ReadRegister reports them as write-only.
            return false;
    }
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
            // The DIO part receives whether CONTROL's cap-enable bit is set at the moment of the
            // command.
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
    // Every address in the DIO range counts as handled, even a rejected one, so Write does not
    // report it a second time as an unknown address.
    return true;
}

bool Controller::InterruptLine() const {
    // A counter flag raises the line only if its interrupt source is enabled; the DIO part decides
    // its own contribution.
    return dio_.InterruptLine() || (counters_.Flags() & counters_.EnabledFlags());
}

std::array<uint16_t, 4> Controller::InterruptStatus() const {
    return {dio_.Pending(0), dio_.Pending(1), dio_.Pending(2),
            static_cast<uint16_t>(counters_.Flags() & counters_.EnabledFlags())};
}

Nanos Controller::NextEvent() const {
    return std::min({dio_.NextEvent(), misc_.NextEvent(), counters_.NextEvent()});
}

void Controller::AdvanceTo(Nanos t) {
    dio_.AdvanceTo(t);
    misc_.AdvanceTo(t);
    counters_.AdvanceTo(t);
}

uint16_t Controller::LastWritten(uint16_t address) const {
    auto it = written_.find(address);
    // An address never written reads back as 0 here, the same as one written with 0.
    return it == written_.end() ? 0 : it->second;
}

}  // namespace vq9sim
