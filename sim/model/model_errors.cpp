/*
 * Names error sources for output and keeps the error log. Every Record raises the total count, but
 * only the first kMaxKept messages are stored, so Count can exceed the size of List until Clear
 * resets both.
 */
#include "model_errors.h"

namespace vq9sim {

const char* SourceName(ModelError::Source source) {
    switch (source) {
        case ModelError::Source::Bridge:
            return "bridge";
        case ModelError::Source::Debi:
            return "debi";
        case ModelError::Source::I2c:
            return "i2c";
        case ModelError::Source::Rps:
            return "rps";
        case ModelError::Source::AudioDma:
            return "audio-dma";
        case ModelError::Source::SerialOut:
            return "serial-out";
        case ModelError::Source::Controller:
            return "controller";
    }
    // Reached only for a value that is none of the listed enumerators.
    return "?";
}

void ModelErrors::Record(ModelError::Source source, std::string message) {
    ++count_;
    // Once the list is full, later messages are dropped; the oldest are not replaced.
    if (kept_.size() < kMaxKept) kept_.push_back({source, std::move(message)});
}

void ModelErrors::Clear() {
    kept_.clear();
    count_ = 0;
}

}  // namespace vq9sim
