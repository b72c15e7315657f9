/*
 * Turns a board's state into one JSON object and applies named input changes to it, for the
 * daemon's control channel. BoardStateJson holds the board's recursive mutex across every read, so
 * all keys describe one moment. SetBoardInput recognises a key of the form name.N through Index,
 * checks the value's text, and passes it to the board's setter; a false return from the setter
 * becomes an out-of-range message. Fault keys go instead to SetFault, which flips one member of
 * the board's Faults through a member pointer while holding the same mutex.
 */
#include "board_state.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace vq9sim {

namespace {

// Two lowercase hex digits per byte with no separator, so bytes 0x0a, 0xff give "0aff"; pair holds
// the two digits plus the terminator snprintf writes.
std::string HexBytes(const Eeprom::Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

// "name.N" -> N, or -1 when `key` does not have that form.
int Index(const std::string& key, const std::string& name) {
    // The prefix must match, and something must follow the dot: with name "ain", "ain." and
    // "ainx.1" give -1.
    const std::string prefix = name + ".";
    if (key.compare(0, prefix.size(), prefix) != 0 || key.size() == prefix.size()) return -1;
    const std::string digits = key.substr(prefix.size());
    // At most three digits, so stoi cannot overflow and the result is 0 to 999; leading zeros pass
    // ("ain.07" gives 7), and whether the index exists is left to the board's setters.
    if (digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoi(digits);
}

// A finite decimal number: NaN and the infinities are no input level.
bool ParseNumber(const std::string& text, double* value) {
    try {
        size_t used = 0;
        *value = std::stod(text, &used);
        // Trailing text fails the used check ("1.5V"); "inf" and "nan" parse but fail isfinite;
        // "1e999" throws out_of_range, which the catch turns into false.
        return used == text.size() && std::isfinite(*value);
    } catch (const std::exception&) {
        return false;
    }
}

bool ParseWord(const std::string& text, uint16_t* value) {
    try {
        size_t used = 0;
        // Base 0 reads "0x" as hex and a leading 0 as octal, so "0x10" and "16" both give 16 but
        // "010" gives 8; "-1" wraps to a huge value and fails the 0xFFFF bound.
        const unsigned long v = std::stoul(text, &used, 0);
        if (used != text.size() || v > 0xFFFF) return false;
        *value = static_cast<uint16_t>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The faults a `fault.NAME` key switches.
struct FaultSwitch {
    const char* name;
    bool Faults::*flag;
};
// One row both names a fault and points at its flag, so lookup and assignment share the table; the
// unknown-fault message in SetFault lists the names separately.
constexpr FaultSwitch kFaultSwitches[] = {
    {"debi-stuck", &Faults::debiStuck},
    {"i2c-stuck", &Faults::i2cStuck},
    {"i2c-no-ack", &Faults::i2cNoAck},
    {"bus-error", &Faults::busError},
};
constexpr char kFaultPrefix[] = "fault.";

bool SetFault(Board& board, const std::string& name, const std::string& value, std::string* error) {
    // The value is checked before the name, so an unknown fault with a bad value reports the
    // value.
    if (value != "0" && value != "1") {
        *error = "fault." + name + " wants 1 (on) or 0 (off), not '" + value + "'";
        return false;
    }
    for (const FaultSwitch& f : kFaultSwitches) {
        if (name != f.name) continue;
        std::lock_guard<std::recursive_mutex> lock(board.Mutex());
        board.GetFaults().*f.flag = value == "1";
        return true;
    }
    *error = "unknown fault '" + name + "' (debi-stuck, i2c-stuck, i2c-no-ack or bus-error)";
    return false;
}

}  // namespace

// The mutex is recursive, so this may run while the caller already holds it, as the control
// channel's state command does.
nlohmann::json BoardStateJson(Board& board) {
    std::lock_guard<std::recursive_mutex> lock(board.Mutex());
    nlohmann::json state;
    state["dac"] = board.DacOutputs();
    state["trim"] = board.TrimValues();
    state["dio_out"] = board.DioOutputs();
    state["dio_in"] = board.DioInputs();
    state["eeprom"] = HexBytes(board.EepromBytes());
    const WatchdogState wd = board.Watchdog();
    state["watchdog"] = {
        {"enabled", wd.enabled}, {"period", wd.period}, {"timed_out", wd.timedOut}};
    const BatteryState battery = board.Battery();
    state["battery"] = {{"backup", battery.backup}, {"charging", battery.charging}};
    nlohmann::json counters = nlohmann::json::array();
    for (const CounterState& c : board.CounterStates()) {
        counters.push_back({{"count", c.count}, {"preload", c.preload}, {"latch", c.latch}});
    }
    state["counters"] = counters;
    nlohmann::json ain = nlohmann::json::array();
    for (int i = 0; i < Adc::kChannels; ++i) ain.push_back(board.AnalogInputVolts(i));
    state["ain"] = ain;
    nlohmann::json errors = nlohmann::json::array();
    for (const ModelError& e : board.Errors()) errors.push_back(e.message);
    state["model_errors"] = errors;
    return state;
}

bool SetBoardInput(Board& board, const std::string& key, const std::string& value,
                   std::string* error) {
    double number = 0;
    uint16_t word = 0;
    int i;
    bool applied = false;
    // Each Index call returns -1 for a key of another form, so the chain tries ain, din and
    // clock-in in turn before the fault prefix.
    if ((i = Index(key, "ain")) >= 0) {
        if (!ParseNumber(value, &number)) {
            *error = key + " wants volts, not '" + value + "'";
            return false;
        }
        applied = board.SetAnalogInput(i, AnalogSource::Constant(number));
    } else if ((i = Index(key, "din")) >= 0) {
        if (!ParseWord(value, &word)) {
            *error = key + " wants a 16-bit word, not '" + value + "'";
            return false;
        }
        applied = board.SetDioInputWord(i, word);
    } else if ((i = Index(key, "clock-in")) >= 0) {
        if (!ParseNumber(value, &number) || number < 0 || number > Counters::kMaxClockInputHz) {
            *error = key + " wants a frequency in Hz (0 to 1e9), not '" + value + "'";
            return false;
        }
        applied = board.SetCounterClockInput(i, number);
    } else if (key.compare(0, sizeof kFaultPrefix - 1, kFaultPrefix) == 0) {
        return SetFault(board, key.substr(sizeof kFaultPrefix - 1), value, error);
    } else {
        *error = "unknown key '" + key + "' (ain.N, din.G, clock-in.N or fault.NAME)";
        return false;
    }
    // The setters return false for an index the board lacks, such as "ain.999", after the value
    // itself parsed.
    if (!applied) *error = "index out of range in '" + key + "'";
    return applied;
}

}  // namespace vq9sim
