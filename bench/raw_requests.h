// The requests an operation sends, replayed without the library: a board
// core whose primitives send the library's own driver requests
// (primitive_requests.h) on a handle of its own, with no locks, and can record
// them, and the replay of such a record. The difference between an export and
// the replay of its requests is what the library adds to the transport.
#ifndef VQ9_BENCH_RAW_REQUESTS_H
#define VQ9_BENCH_RAW_REQUESTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "clsboardcore.h"
#include "platform.h"

namespace bench {

struct RawRequest {
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t outSize;
};

class RawBoard : public ClsBoardCore {
  public:
    // Opens the board at `path` and initialises it.
    explicit RawBoard(const std::string& path);
    ~RawBoard() override;

    bool Ok() const { return device_ != vq9platform::kInvalidDevice; }
    vq9platform::DeviceHandle Device() const { return device_; }

    // The requests that `op` sends through this board's primitives.
    template <typename Op>
    std::vector<RawRequest> Record(Op op) {
        recording_ = true;
        record_.clear();
        op(*this);
        recording_ = false;
        return record_;
    }
    // Sends the recorded requests again; the memory they name is this
    // object's scratch memory.
    void Replay(const std::vector<RawRequest>& requests);

    void LockRegs() override {}
    void UnlockRegs() override {}
    void LockAdc() override {}
    void UnlockAdc() override {}
    uint32_t ReadMem(uint32_t address) override;
    void WriteMem(uint32_t address, uint32_t data) override;
    void ReadDmaMem(const DmaBuf& buf, void* host, uint32_t count, uint32_t hostOffset,
                    uint32_t dmaOffset) override;
    void WriteDmaMem(const DmaBuf& buf, const void* host, uint32_t count, uint32_t hostOffset,
                     uint32_t dmaOffset) override;
    void AllocDMAB(uint32_t size, DmaBuf& buf) override;
    void CloseDMAB(const DmaBuf& buf) override;

  private:
    // The primitives' requests: recorded while recording, and sent.
    struct Sender {
        RawBoard& board;
        bool operator()(uint32_t code, const void* in, uint32_t inSize, void* out,
                        uint32_t outSize) const;
    };

    vq9platform::DeviceHandle device_;
    bool recording_ = false;
    std::vector<RawRequest> record_;
    std::vector<uint8_t> scratch_;
};

}  // namespace bench

#endif
