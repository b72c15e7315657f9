/*
 * Loads a JSON configuration file and applies per-board input settings to the served boards.
 * ApplyDaemonConfig reads the file under a size cap, accepts only an object whose one key is
 * "boards", an array no longer than the board list, and applies entry i to board i through
 * ApplyBoard. ApplyBoard dispatches each key: channel maps pass through ForEachChannel, analog
 * specs through ToAnalogSource, and EEPROM file names resolve against the configuration file's
 * directory. Processing stops at the first error, and changes already applied to earlier boards or
 * keys stay in place.
 */
#include "daemon_config.h"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "regular_file.h"

namespace vq9sim {

namespace {

using nlohmann::json;

// Input levels beyond this are no signal a board could be given; it keeps
// every level the sources compute finite.
constexpr double kMaxVolts = 1e6;

// A finite number from lo to hi (JSON itself has no NaN, but a huge
// exponent reads as an infinity).
bool InRange(const json& v, double lo, double hi) {
    // get<double> converts integers as well, so 5 lies in 0 to 10 while the string "5" does not.
    return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= lo &&
           v.get<double>() <= hi;
}

// A JSON object keyed by decimal channel numbers, or an array by position.
// `apply` may name what is wrong in *problem; otherwise the value is blamed.
template <typename Apply>
bool ForEachChannel(const json& spec, const std::string& what, std::string* error, Apply apply) {
    // Wraps apply so every failure names its channel, such as "ain.3: bad channel or value 99"
    // when apply gives no problem text.
    auto one = [&](int channel, const json& value) {
        std::string problem;
        if (apply(channel, value, &problem)) return true;
        *error = what + "." + std::to_string(channel) + ": " +
                 (problem.empty() ? "bad channel or value " + value.dump() : problem);
        return false;
    };
    // An array element's position is its channel: [1.0, 2.5] sets channels 0 and 1.
    if (spec.is_array()) {
        for (size_t i = 0; i < spec.size(); ++i) {
            if (!one(static_cast<int>(i), spec[i])) return false;
        }
        return true;
    }
    if (!spec.is_object()) {
        *error = what + " must be an object or an array";
        return false;
    }
    for (const auto& [key, value] : spec.items()) {
        // Up to three decimal digits, so stoi cannot overflow; leading zeros pass ("07" is channel
        // 7), and channels the board lacks fail inside apply.
        if (key.empty() || key.size() > 3 ||
            key.find_first_not_of("0123456789") != std::string::npos) {
            *error = what + ": '" + key + "' is not a channel number";
            return false;
        }
        if (!one(std::stoi(key), value)) return false;
    }
    return true;
}

bool ToAnalogSource(const json& v, AnalogSource* source, std::string* problem) {
    // A bare number is a constant level; anything else must be an object describing a shape.
    if (v.is_number()) {
        if (!InRange(v, -kMaxVolts, kMaxVolts)) return false;
        *source = AnalogSource::Constant(v.get<double>());
        return true;
    }
    if (!v.is_object()) return false;
    struct Limit {
        const char* key;
        double lo, hi;
    };
    static const Limit kLimits[] = {{"offset", -kMaxVolts, kMaxVolts},
                                    {"amplitude", -kMaxVolts, kMaxVolts},
                                    {"hz", 0, Counters::kMaxClockInputHz},
                                    {"noise", 0, kMaxVolts}};
    // Every key is checked before any is used, so an unknown key or an out-of-range number fails
    // before a source is built; only the shape's type is checked here, its name further down.
    for (const auto& [key, value] : v.items()) {
        if (key == "shape") {
            if (value.is_string()) continue;
            *problem = "'shape' must be constant, sine or ramp";
            return false;
        }
        const Limit* limit = nullptr;
        for (const Limit& l : kLimits) {
            if (key == l.key) limit = &l;
        }
        if (!limit) {
            *problem = "unknown key '" + key + "'";
            return false;
        }
        if (!InRange(value, limit->lo, limit->hi)) {
            *problem = "'" + key + "' must be a number from " + json(limit->lo).dump() + " to " +
                       json(limit->hi).dump() + ", not " + value.dump();
            return false;
        }
    }
    // Missing parameters default to zero and the shape to constant; for a constant, amplitude and
    // hz pass the checks but are not used.
    const std::string shape = v.value("shape", "constant");
    const double offset = v.value("offset", 0.0);
    const double amplitude = v.value("amplitude", 0.0);
    const double hz = v.value("hz", 0.0);
    if (shape == "constant") {
        *source = AnalogSource::Constant(offset);
    } else if (shape == "sine") {
        *source = AnalogSource::Sine(offset, amplitude, hz);
    } else if (shape == "ramp") {
        *source = AnalogSource::Ramp(offset, amplitude, hz);
    } else {
        *problem = "unknown shape '" + shape + "'";
        return false;
    }
    *source = source->WithNoise(v.value("noise", 0.0));
    return true;
}

bool ApplyBoard(const json& spec, Board& board, const std::filesystem::path& base,
                std::string* error) {
    if (!spec.is_object()) {
        *error = "a board's entry must be an object";
        return false;
    }
    for (const auto& [key, value] : spec.items()) {
        bool ok = true;
        if (key == "ain") {
            ok = ForEachChannel(
                value, "ain", error, [&](int ch, const json& v, std::string* problem) {
                    AnalogSource source;
                    return ToAnalogSource(v, &source, problem) && board.SetAnalogInput(ch, source);
                });
        } else if (key == "din") {
            // Only non-negative JSON integers up to 0xFFFF: 4.0 and negatives fail, and JSON has
            // no hex literal.
            ok = ForEachChannel(value, "din", error, [&](int group, const json& v, std::string*) {
                return v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFF &&
                       board.SetDioInputWord(group, static_cast<uint16_t>(v.get<uint64_t>()));
            });
        } else if (key == "clock_in") {
            // The key is spelled with an underscore here, unlike the control channel's "clock-in".
            ok = ForEachChannel(value, "clock_in", error, [&](int ch, const json& v, std::string*) {
                return InRange(v, 0, Counters::kMaxClockInputHz) &&
                       board.SetCounterClockInput(ch, v.get<double>());
            });
        } else if (key == "eeprom") {
            // std::filesystem's operator/ lets an absolute file name replace the base directory
            // entirely.
            const std::filesystem::path file =
                value.is_string() ? base / value.get<std::string>() : std::filesystem::path();
            // A non-string value never reaches LoadEeprom and reports this text.
            std::string problem = "not a file name";
            ok = !file.empty() && board.LoadEeprom(file.string(), &problem);
            if (!ok) *error = "cannot load EEPROM file " + value.dump() + ": " + problem;
        } else {
            *error = "unknown board key '" + key + "'";
            ok = false;
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool ApplyDaemonConfig(const std::string& path, const std::vector<Board*>& boards,
                       std::string* error) {
    std::string text;
    if (!ReadRegularFile(path, kMaxConfigBytes, &text, error)) return false;
    const json config = json::parse(text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
        *error = path + " is not a JSON object";
        return false;
    }
    for (const auto& [key, value] : config.items()) {
        if (key != "boards") {
            *error = path + ": unknown key '" + key + "'";
            return false;
        }
    }
    // Without "boards" nothing is applied and the call succeeds; a shorter array leaves the
    // remaining boards untouched.
    const json& list = config.contains("boards") ? config["boards"] : json::array();
    if (!list.is_array() || list.size() > boards.size()) {
        *error = path + ": \"boards\" must be an array of at most " +
                 std::to_string(boards.size()) + " entries (one per served board)";
        return false;
    }
    // For a bare file name such as "cfg.json" the parent is empty, so EEPROM names resolve against
    // the current directory.
    const std::filesystem::path base = std::filesystem::path(path).parent_path();
    for (size_t i = 0; i < list.size(); ++i) {
        // The error is rewritten in place with the path and board index in front, e.g. "cfg.json:
        // board 1: unknown board key 'x'".
        if (!ApplyBoard(list[i], *boards[i], base, error)) {
            *error = path + ": board " + std::to_string(i) + ": " + *error;
            return false;
        }
    }
    return true;
}

}  // namespace vq9sim
