// The board as its kernel-mode driver reaches it. Each entry stands for one
// feature of the hardware a driver of the real board has (BAR0, the PCI
// interrupt line, bus-master access to host memory, the controller behind the
// DEBI bus); the simulated driver uses nothing else of the model, so what it
// does is what a driver could do. The inspection members of Board are for
// tests and the daemon's control channel.
//
// Every entry takes the board's lock. The interrupt handler runs with it
// held, so the handler may use every entry.
#ifndef VQ9SIM_DRIVER_INTERFACE_H
#define VQ9SIM_DRIVER_INTERFACE_H

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "board.h"

namespace vq9sim {

class DriverInterface {
  public:
    // The board must outlive the interface.
    explicit DriverInterface(Board& board) : board_(board) {}

    // ---- BAR0: the bridge's register file ----
    // A bus cycle, with the register's side effects; false for an offset
    // outside the register space.
    bool ReadReg(uint32_t offset, uint32_t* value) { return board_.ReadReg(offset, value); }
    bool WriteReg(uint32_t offset, uint32_t value) { return board_.WriteReg(offset, value); }
    // A register's value without a bus cycle: what the driver's own copy of
    // a register that only it and the application write would hold (IER).
    uint32_t RegisterCopy(uint32_t offset) const { return board_.PeekReg(offset); }

    // ---- Bus-master access to host memory ----
    // Buffers the driver allocates in host memory and grants the bridge's
    // DMA engines (the RPS program, audio output channel 2, the DEBI block
    // transfers); none past the memory's limits.
    std::optional<DmaGrant> AllocDma(uint32_t size) { return board_.AllocDma(size); }
    bool FreeDma(uint32_t id) { return board_.FreeDma(id); }
    bool ReadDma(uint32_t id, uint32_t offset, void* dst, uint32_t count) {
        return board_.ReadDma(id, offset, dst, count);
    }
    bool WriteDma(uint32_t id, uint32_t offset, const void* src, uint32_t count) {
        return board_.WriteDma(id, offset, src, count);
    }

    // ---- The PCI interrupt line ----
    // The driver's interrupt handler: see Board::SetInterruptListener.
    void SetInterruptHandler(std::function<void()> handler) {
        board_.SetInterruptListener(std::move(handler));
    }
    // Runs the handler for a line the board's controller holds up with no
    // edge latched in ISR: see Board::RedeliverInterrupt.
    void ServeHeldLine() { board_.RedeliverInterrupt(); }
    // Keeps the handler off while held, as a driver masks its interrupt
    // around state that the handler reads.
    std::unique_lock<std::recursive_mutex> MaskInterrupt() {
        return std::unique_lock<std::recursive_mutex>(board_.mutex_);
    }

    // ---- The controller's registers over the DEBI bus ----
    // A 16-bit transfer as a DEBI read or write carries it out, with its
    // side effects (a counter's low latch half latches on a read; an
    // address the board does not have reads 0, a model error).
    uint16_t DebiRead(uint16_t address) {
        std::lock_guard<std::recursive_mutex> lock(board_.mutex_);
        return board_.controller_.Read(address);
    }
    void DebiWrite(uint16_t address, uint16_t value) {
        std::lock_guard<std::recursive_mutex> lock(board_.mutex_);
        board_.controller_.Write(address, value);
    }
    // The value last written to a write-only controller register: the
    // shadow copy that the driver shares with the library.
    uint16_t DebiShadow(uint16_t address) {
        std::lock_guard<std::recursive_mutex> lock(board_.mutex_);
        return board_.controller_.LastWritten(address);
    }
    // The four interrupt status words (DIO groups 0 to 2, then the counter
    // flags), each ANDed with its interrupt enables.
    std::array<uint16_t, 4> InterruptStatusWords() { return board_.InterruptStatusWords(); }
    // How many times counter flag `bit` of status word 3 was raised, also
    // while it was already set. The controller has no such register: it is
    // what the driver would have counted had it seen every event, so that
    // an event folded into a flag that stayed set shows as a gap.
    uint32_t CounterFlagEvents(int bit) {
        std::lock_guard<std::recursive_mutex> lock(board_.mutex_);
        return board_.controller_.CounterChannels().FlagEvents(bit);
    }

    // ---- Time ----
    // The board's time, which the driver stamps its FIFO entries with.
    Nanos Now() { return board_.GetClock().Now(); }

    // ---- Trace ----
    // Marks the accesses made while the returned scope lives as the
    // driver's own in the board's trace, not the application's.
    Trace::DriverAccess DriverAccesses() { return Trace::DriverAccess(board_.trace_); }

  private:
    Board& board_;
};

}  // namespace vq9sim

#endif
