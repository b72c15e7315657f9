// Register sequences that the board would not carry out as the library
// meant them: unknown instructions, bus errors, accesses to registers the
// board does not have. The model records each one instead of guessing, so a
// test or the daemon's user can see it.
#ifndef VQ9SIM_MODEL_ERRORS_H
#define VQ9SIM_MODEL_ERRORS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vq9sim {

struct ModelError {
    enum class Source : uint8_t { Bridge, Debi, I2c, Rps, AudioDma, SerialOut, Controller };
    Source source;
    std::string message;
};

const char* SourceName(ModelError::Source source);

class ModelErrors {
  public:
    void Record(ModelError::Source source, std::string message);
    const std::vector<ModelError>& List() const { return kept_; }
    // Errors recorded in all, including those beyond the kept ones.
    size_t Count() const { return count_; }
    void Clear();

  private:
    // A program that loops on a fault would otherwise grow the list forever.
    static constexpr size_t kMaxKept = 1000;
    std::vector<ModelError> kept_;
    size_t count_ = 0;
};

}  // namespace vq9sim

#endif
