// All the logic of one board, over ten primitive operations that a concrete
// board class implements (register access, DMA buffers and two locks).
#ifndef VQ9_CORE_CLSBOARDCORE_H
#define VQ9_CORE_CLSBOARDCORE_H

#include <cstdint>

#include "dmabuf.h"

class ClsCounter;

using ErrCallbackFn = void (*)(uint32_t errorFlags);

class ClsBoardCore {
  public:
    ClsBoardCore();
    virtual ~ClsBoardCore();
    ClsBoardCore(const ClsBoardCore&) = delete;
    ClsBoardCore& operator=(const ClsBoardCore&) = delete;

    // DEBI access to the board controller's 16-bit registers.
    virtual void DebiInit();
    virtual uint16_t DebiRead(uint16_t address);
    virtual void DebiWrite(uint16_t address, uint16_t value);
    virtual void DebiReplace(uint16_t address, uint16_t keep, uint16_t set);

    // Primitives.
    virtual void LockRegs() = 0;
    virtual void UnlockRegs() = 0;
    virtual void LockAdc() = 0;
    virtual void UnlockAdc() = 0;
    virtual uint32_t ReadMem(uint32_t address) = 0;
    virtual void WriteMem(uint32_t address, uint32_t data) = 0;
    virtual void ReadDmaMem(const DmaBuf& buf, void* host, uint32_t count, uint32_t hostOffset,
                            uint32_t dmaOffset) = 0;
    virtual void WriteDmaMem(const DmaBuf& buf, const void* host, uint32_t count,
                             uint32_t hostOffset, uint32_t dmaOffset) = 0;
    virtual void AllocDMAB(uint32_t size, DmaBuf& buf) = 0;
    virtual void CloseDMAB(const DmaBuf& buf) = 0;

    // Error flag word: bits 16-31 clear when read, bits 0-15 stay.
    uint32_t GetErrors();
    void SetErrCallback(ErrCallbackFn callback);
    void SetErrorFlags(uint32_t bits);

  protected:
    // Holds LockRegs for a scope.
    class RegsGuard {
      public:
        explicit RegsGuard(ClsBoardCore& core) : core_(core) { core_.LockRegs(); }
        ~RegsGuard() { core_.UnlockRegs(); }
        RegsGuard(const RegsGuard&) = delete;
        RegsGuard& operator=(const RegsGuard&) = delete;

      private:
        ClsBoardCore& core_;
    };

    // Starts the transfer that DEBI_COMMAND and DEBI_AD describe and waits for it.
    void DebiTransfer();

    // Polls a bridge register until (value & mask) == expected. Hardware that
    // never answers would otherwise hold the thread forever, so the wait gives
    // up after kPollTimeoutMs; returns false then.
    bool WaitReg(uint32_t offset, uint32_t mask, uint32_t expected);

    static constexpr int kPollTimeoutMs = 2000;

    uint32_t errorFlags_ = 0;
    uint16_t counterIntShadow_ = 0;
    uint32_t boardAddress_ = 0;
    ClsCounter* counters_[6] = {};
    ErrCallbackFn errCallback_;
    uint8_t adcEntryCount_ = 0;
    DmaBuf rpsBuf_ = {};
    DmaBuf analogBuf_ = {};
    uint16_t dacPolarity_ = 0;
    int16_t dacValues_[4] = {};
    uint8_t trimValues_[12] = {};
    uint16_t doShadow_[3] = {};
    uint16_t chargeEnable_ = 0;
    uint16_t watchdogPeriod_ = 0;
    uint32_t eepromDevice_ = 0;
};

#endif
