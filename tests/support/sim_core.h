// A board core whose ten primitives act directly on an in-process simulated
// board, so core logic runs without any driver.
#ifndef VQ9_TESTS_SIM_CORE_H
#define VQ9_TESTS_SIM_CORE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "board.h"
#include "clsboardcore.h"

class SimCore : public ClsBoardCore {
  public:
    explicit SimCore(vq9sim::Board& board) : board_(board) {}

    void LockRegs() override {
        regs_.lock();
        ++regsDepth_;
        regsOwner_ = std::this_thread::get_id();
    }
    void UnlockRegs() override {
        if (--regsDepth_ == 0) regsOwner_ = std::thread::id();
        regs_.unlock();
    }
    void LockAdc() override { adc_.lock(); }
    void UnlockAdc() override { adc_.unlock(); }
    uint32_t ReadMem(uint32_t address) override {
        uint32_t v = 0;
        return board_.ReadReg(address, &v) ? v : 0;
    }
    void WriteMem(uint32_t address, uint32_t data) override { board_.WriteReg(address, data); }
    void ReadDmaMem(const DmaBuf& buf, void* host, uint32_t count, uint32_t hostOffset,
                    uint32_t dmaOffset) override {
        board_.ReadDma(buf.id, dmaOffset, static_cast<uint8_t*>(host) + hostOffset, count);
    }
    void WriteDmaMem(const DmaBuf& buf, const void* host, uint32_t count, uint32_t hostOffset,
                     uint32_t dmaOffset) override {
        board_.WriteDma(buf.id, dmaOffset, static_cast<const uint8_t*>(host) + hostOffset, count);
    }
    void AllocDMAB(uint32_t size, DmaBuf& buf) override {
        if (failAlloc_) return;
        const vq9sim::DmaGrant g = board_.AllocDma(size);
        buf = DmaBuf{g.physAddr, g.srcAddr, g.id, g.size};
    }
    void CloseDMAB(const DmaBuf& buf) override { board_.FreeDma(buf.id); }

    // Test hooks.
    bool RegsHeldByMe() const { return regsDepth_ > 0 && regsOwner_ == std::this_thread::get_id(); }
    int RegsDepth() const { return regsDepth_; }
    void FailAlloc(bool on) { failAlloc_ = on; }

  private:
    vq9sim::Board& board_;
    std::recursive_mutex regs_;
    std::recursive_mutex adc_;
    std::atomic<int> regsDepth_{0};
    std::thread::id regsOwner_;
    bool failAlloc_ = false;
};

#endif
