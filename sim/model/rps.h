// RPS task 1 of the bridge: a sequencer that fetches instruction words from
// host memory by DMA and runs them against the bridge's registers. It runs
// while MC1 bit 13 is set. The model runs it synchronously: whenever a
// register change may let it proceed, it executes up to its next pause that
// is not yet satisfied.
#ifndef VQ9SIM_RPS_H
#define VQ9SIM_RPS_H

#include <cstdint>

#include "dma_memory.h"
#include "faults.h"
#include "model_errors.h"

namespace vq9sim {

// What the sequencer reaches of the bridge.
class RpsPort {
  public:
    virtual bool ConditionTrue(uint32_t condition) = 0;  // rps::COND_* bits, all true
    virtual void ClearConditions(uint32_t conditions) = 0;
    virtual void Upload(uint32_t mc2Bits) = 0;  // as MC2 bits 0 and 1
    virtual void WriteRegister(uint32_t offset, uint32_t value) = 0;
    virtual uint32_t RegisterValue(uint32_t offset) = 0;

  protected:
    ~RpsPort() = default;
};

class RpsSequencer {
  public:
    // A program that runs this many instructions without reaching an
    // unsatisfied pause is taken to be running away.
    static constexpr int kInstructionBudget = 100000;

    RpsSequencer(RpsPort& port, DmaMemory& dma, ModelErrors& errors, const Faults& faults)
        : port_(port), dma_(dma), errors_(errors), faults_(faults) {}

    void Start(uint32_t address);
    void Stop() { running_ = false; }
    bool Running() const { return running_; }
    uint32_t ProgramCounter() const { return pc_; }

    // Executes until a pause waits or the task stops. Returns false when the
    // task stopped on an error (recorded), so the bridge clears MC1 bit 13.
    bool Run();

  private:
    enum class Step { Next, Wait, Fault };
    Step Execute();
    bool Fetch(uint32_t address, uint32_t* word);
    Step Fault(const std::string& message);

    RpsPort& port_;
    DmaMemory& dma_;
    ModelErrors& errors_;
    const Faults& faults_;
    bool running_ = false;
    bool inRun_ = false;  // register writes of the program itself do not re-enter
    uint32_t pc_ = 0;
};

}  // namespace vq9sim

#endif
