/*
 * Interprets RPS programs that are fetched word by word through DMA. Run loops over Execute until
 * a pause waits or a step faults, with a guard against re-entry and a cap of kInstructionBudget
 * instructions per call. Execute splits one word into opcode and argument and rejects any argument
 * bits it does not expect. It then acts through the RpsPort and moves pc_ past the instruction and
 * its operand words. Every fault records an error and clears running_, so further Run calls do
 * nothing until Start gives a new address.
 */
#include "rps.h"

#include "bridge_regs.h"
#include "hex.h"

namespace vq9sim {

using namespace bridge;

namespace {

// A pause may wait on any of these conditions, but a control instruction may clear only those in
// kClearable.
constexpr uint32_t kKnownConditions = rps::COND_DEBI_DONE | rps::COND_CONVERSION | rps::COND_START;
constexpr uint32_t kClearable = rps::COND_DEBI_DONE | rps::COND_START;
constexpr uint32_t kUploads = MC2_UPLOAD_I2C | MC2_UPLOAD_DEBI;
constexpr uint32_t kRegisterArgMask = 0xFFFF;

}  // namespace

void RpsSequencer::Start(uint32_t address) {
    running_ = true;
    pc_ = address;
}

bool RpsSequencer::Fetch(uint32_t address, uint32_t* word) {
    // The injected busError fault fails every fetch before memory is read.
    return !faults_.busError && dma_.BusRead(address, word);
}

RpsSequencer::Step RpsSequencer::Fault(const std::string& message) {
    errors_.Record(ModelError::Source::Rps, message);
    running_ = false;
    return Step::Fault;
}

bool RpsSequencer::Run() {
    // A Run reached from a register write of the program itself returns true without executing;
    // the outer loop goes on from the new pc_.
    if (!running_ || inRun_) return true;
    inRun_ = true;
    Step step = Step::Next;
    int executed = 0;
    while (running_ && step == Step::Next) {
        // The count starts again with each Run call, so the budget limits one uninterrupted
        // stretch of execution.
        if (++executed > kInstructionBudget) {
            step = Fault("RPS task 1 ran " + std::to_string(kInstructionBudget) +
                         " instructions without pausing; stopped at " + Hex(pc_));
            break;
        }
        step = Execute();
    }
    inRun_ = false;
    // A Wait also returns true. pc_ stays on the pause, so the next Run tests its condition again.
    return step != Step::Fault;
}

RpsSequencer::Step RpsSequencer::Execute() {
    const uint32_t at = pc_;
    uint32_t word;
    if (!Fetch(at, &word)) return Fault("RPS bus error fetching an instruction at " + Hex(at));
    const uint32_t op = word >> rps::OP_SHIFT;
    const uint32_t arg = word & rps::ARG_MASK;
    // Operand index 1 is the word right after the instruction, at at + 4.
    auto operand = [&](uint32_t index, uint32_t* value) { return Fetch(at + 4 * index, value); };
    auto unknown = [&] {
        return Fault("RPS instruction " + Hex(word) + " at " + Hex(at) + " not understood");
    };

    switch (op) {
        case rps::OP_CONTROL:
            if (arg & ~kClearable) return unknown();
            port_.ClearConditions(arg);
            pc_ = at + 4;
            return Step::Next;
        case rps::OP_PAUSE:
            // A pause with no condition bits is rejected rather than taken as trivially satisfied.
            if (arg == 0 || (arg & ~kKnownConditions)) return unknown();
            if (!port_.ConditionTrue(arg)) return Step::Wait;
            pc_ = at + 4;
            return Step::Next;
        case rps::OP_UPLOAD:
            if (arg == 0 || (arg & ~kUploads)) return unknown();
            port_.Upload(arg);
            pc_ = at + 4;
            return Step::Next;
        case rps::OP_JUMP: {
            if (arg != 0) return unknown();
            uint32_t target;
            if (!operand(1, &target))
                return Fault("RPS bus error fetching a jump target at " + Hex(at + 4));
            pc_ = target;
            return Step::Next;
        }
        case rps::OP_WRITE: {
            // For example, count 2 and register field 0x10 give first 0x40. The values at at + 4
            // and at + 8 go to 0x40 and 0x44, and pc_ ends at at + 12. The range check makes sure
            // the last register still lies inside kRegisterSpace.
            const uint32_t count = (arg >> rps::REG_COUNT_SHIFT) & rps::REG_COUNT_MASK;
            const uint32_t first = (arg & rps::REG_FIELD_MASK) * 4;
            if ((arg & ~kRegisterArgMask) || count == 0 || first + 4 * count > kRegisterSpace) {
                return unknown();
            }
            for (uint32_t k = 0; k < count; ++k) {
                uint32_t value;
                // Registers written before a failed operand fetch keep their new values.
                if (!operand(1 + k, &value)) {
                    return Fault("RPS bus error fetching a register value at " +
                                 Hex(at + 4 + 4 * k));
                }
                port_.WriteRegister(first + 4 * k, value);
            }
            pc_ = at + 4 * (1 + count);
            return Step::Next;
        }
        case rps::OP_STORE: {
            const uint32_t count = (arg >> rps::REG_COUNT_SHIFT) & rps::REG_COUNT_MASK;
            const uint32_t reg = (arg & rps::REG_FIELD_MASK) * 4;
            // A store takes exactly one register, whose value goes to the host address in the next
            // word.
            if ((arg & ~kRegisterArgMask) || count != 1 || reg >= kRegisterSpace) return unknown();
            uint32_t target;
            if (!operand(1, &target))
                return Fault("RPS bus error fetching a store address at " + Hex(at + 4));
            if (faults_.busError || !dma_.BusWrite(target, port_.RegisterValue(reg))) {
                return Fault("RPS bus error storing register " + Hex(reg) + " to " + Hex(target));
            }
            // Skips the instruction and its one address word.
            pc_ = at + 8;
            return Step::Next;
        }
        default:
            return unknown();
    }
}

}  // namespace vq9sim
