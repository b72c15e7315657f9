/*
 * Models the serial output as a small state machine. Fetch buffers one DMA word, and successive
 * entry 0 writes then load it, synchronise and shift it. Each stage needs the one before it: when
 * that stage is missing, it records an error and changes nothing. Shift clears both loaded and
 * synced and sets progress to a whole word. It then hands the word to whichever device the four
 * route entries match, tracing it first.
 */
#include "serial_out.h"

#include <algorithm>

#include "bridge_regs.h"
#include "hex.h"

namespace vq9sim {

using namespace bridge;

namespace {

constexpr uint32_t kBitsPerWord = 32;  // the progress field after a whole word

// route must point at four readable words; all four are compared, in order.
bool SameRoute(const uint32_t* route, const uint32_t (&expected)[4]) {
    return std::equal(expected, expected + 4, route);
}

}  // namespace

SerialOutput::SerialOutput(AnalogOut& out, DmaMemory& dma, ModelErrors& errors, Trace& trace,
                           const Faults& faults)
    : out_(out), dma_(dma), errors_(errors), trace_(trace), faults_(faults) {}

void SerialOutput::Error(const std::string& message) {
    errors_.Record(ModelError::Source::SerialOut, message);
}

bool SerialOutput::Fetch(uint32_t base, uint32_t protect) {
    uint32_t word = 0;
    // A failed fetch leaves any previously fetched word and fetched_ untouched.
    if (faults_.busError || !dma_.BusRead(base, &word)) {
        errors_.Record(ModelError::Source::AudioDma,
                       "bus error fetching the serial output word at " + Hex(base));
        return false;
    }
    // A span other than one word is recorded, but the fetch still succeeds and reads only the word
    // at base.
    if (protect != base + 4) {
        errors_.Record(ModelError::Source::AudioDma, "audio output channel 2 spans " + Hex(base) +
                                                         " to " + Hex(protect) +
                                                         "; the serial output takes one word");
    }
    fetched_ = true;
    fetchedWord_ = word;
    return true;
}

void SerialOutput::Entry0(uint32_t value, const uint32_t* route) {
    switch (value) {
        case TSL2_IDLE:
            // Idle drops the load and the synchronisation but keeps a fetched word and the
            // progress value.
            loaded_ = synced_ = false;
            break;
        case TSL2_LOAD:
            if (!fetched_) {
                Error("serial output loaded before a word was fetched");
                break;
            }
            // Loading uses up the fetched word, so each further load needs a new Fetch. A reload
            // also cancels an earlier sync.
            fetched_ = false;
            shiftWord_ = fetchedWord_;
            loaded_ = true;
            synced_ = false;
            break;
        case TSL2_SYNC:
            if (!loaded_) {
                Error("serial output synchronised with no word loaded");
                break;
            }
            // Progress is reset only here and reads 0 until the shift sets it to 32.
            progress_ = 0;
            synced_ = true;
            break;
        case TSL2_SHIFT:
            if (!synced_) {
                Error("serial output shifted without a loaded and synchronised word");
                break;
            }
            Shift(route);
            break;
        default:
            Error("time-slot list 2 entry 0 value " + Hex(value) + " not understood");
            break;
    }
}

void SerialOutput::Shift(const uint32_t* route) {
    // The word is used up even when the route matches no device, so another shift needs a new load
    // and sync.
    loaded_ = synced_ = false;
    // The time slots run whatever they select, so the transfer completes
    // even when no device takes the word.
    progress_ = kBitsPerWord;
    AnalogOut::Device device;
    if (SameRoute(route, TSL2_ROUTE_DAC01)) {
        device = AnalogOut::Device::Dac01;
    } else if (SameRoute(route, TSL2_ROUTE_DAC23)) {
        device = AnalogOut::Device::Dac23;
    } else if (SameRoute(route, TSL2_ROUTE_TRIM)) {
        device = AnalogOut::Device::Trim;
    } else {
        Error("time-slot list 2 entries " + Hex(route[0]) + " " + Hex(route[1]) + " " +
              Hex(route[2]) + " " + Hex(route[3]) + " select no device");
        return;
    }
    // The channel of a DAC comes from the word itself. The cast relies on Dac0 to Dac3 being
    // SerialTarget values 0 to 3, while Trim is fixed.
    const auto target = device == AnalogOut::Device::Trim
                            ? SerialTarget::Trim
                            : static_cast<SerialTarget>(AnalogOut::DacChannel(device, shiftWord_));
    // The trace entry is recorded before the device receives the word.
    trace_.Record(TraceEvent::Kind::SerialOut, static_cast<uint32_t>(target), shiftWord_);
    out_.Receive(device, shiftWord_);
}

}  // namespace vq9sim
