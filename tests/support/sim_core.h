// A board core whose ten primitives act directly on an in-process simulated
// board, so core logic runs without any driver.
#ifndef VQ9_TESTS_SIM_CORE_H
#define VQ9_TESTS_SIM_CORE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
    void LockAdc() override {
        ++adcLocks_;
        if (RegsHeldByMe()) ++adcUnderRegs_;
        ++adcWaiters_;
        adc_.lock();
        --adcWaiters_;
    }
    void UnlockAdc() override { adc_.unlock(); }
    uint32_t ReadMem(uint32_t address) override {
        uint32_t v = 0;
        if (!board_.ReadReg(address, &v)) v = 0;
        if (readHook_) readHook_(address, v);
        return v;
    }
    void WriteMem(uint32_t address, uint32_t data) override { board_.WriteReg(address, data); }
    void ReadDmaMem(const DmaBuf& buf, void* host, uint32_t count, uint32_t hostOffset,
                    uint32_t dmaOffset) override {
        board_.ReadDma(buf.id, dmaOffset, static_cast<uint8_t*>(host) + hostOffset, count);
    }
    void WriteDmaMem(const DmaBuf& buf, const void* host, uint32_t count, uint32_t hostOffset,
                     uint32_t dmaOffset) override {
        const uint8_t* src = static_cast<const uint8_t*>(host) + hostOffset;
        {
            std::lock_guard<std::mutex> lock(dmaLog_);
            dmaWrites_.push_back({buf.id, dmaOffset, std::vector<uint8_t>(src, src + count)});
        }
        board_.WriteDma(buf.id, dmaOffset, src, count);
    }
    void AllocDMAB(uint32_t size, DmaBuf& buf) override {
        if (failAlloc_) return;
        const std::optional<vq9sim::DmaGrant> g = board_.AllocDma(shortAlloc_ ? shortAlloc_ : size);
        if (g) buf = DmaBuf{g->physAddr, g->srcAddr, g->id, g->size};
    }
    void CloseDMAB(const DmaBuf& buf) override { board_.FreeDma(buf.id); }

    // Test hooks.
    bool RegsHeldByMe() const { return regsDepth_ > 0 && regsOwner_ == std::this_thread::get_id(); }
    int RegsDepth() const { return regsDepth_; }
    void FailAlloc(bool on) { failAlloc_ = on; }
    // Grants buffers of this size instead of the size asked for (0: as asked).
    void ShortAlloc(uint32_t size) { shortAlloc_ = size; }
    // Times LockAdc was called, and of those while this thread held the register lock.
    int AdcLocks() const { return adcLocks_; }
    int AdcTakenUnderRegs() const { return adcUnderRegs_; }
    // Threads waiting inside LockAdc.
    int AdcWaiters() const { return adcWaiters_; }
    // Lets a test change what a bridge register read returns. Set it before
    // the core runs on other threads.
    void OnRead(std::function<void(uint32_t offset, uint32_t& value)> hook) {
        readHook_ = std::move(hook);
    }
    struct DmaWrite {
        uint32_t id;
        uint32_t offset;
        std::vector<uint8_t> bytes;
    };
    // Host-to-DMA copies in order; read them once the core's threads are done.
    const std::vector<DmaWrite>& DmaWrites() const { return dmaWrites_; }
    void ClearDmaWrites() { dmaWrites_.clear(); }
    using ClsBoardCore::SetPollTimeout;

  private:
    vq9sim::Board& board_;
    std::recursive_mutex regs_;
    std::recursive_mutex adc_;
    std::atomic<int> regsDepth_{0};
    std::thread::id regsOwner_;
    bool failAlloc_ = false;
    uint32_t shortAlloc_ = 0;
    std::atomic<int> adcLocks_{0};
    std::atomic<int> adcUnderRegs_{0};
    std::atomic<int> adcWaiters_{0};
    std::function<void(uint32_t, uint32_t&)> readHook_;
    std::mutex dmaLog_;
    std::vector<DmaWrite> dmaWrites_;
};

#endif
