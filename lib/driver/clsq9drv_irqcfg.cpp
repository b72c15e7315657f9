// The driver's records of the board's interrupt sources: whether a source
// wakes the notification thread and whether it is captured into FIFO buffers.
#include <boost/format.hpp>

#include "clsq9drv.h"
#include "controller_regs.h"
#include "driver_log.h"
#include "irq_sources.h"

namespace {

// The driver's numbering of the counter flags follows the register's bits.
constexpr bool CounterSourcesMatchRegister() {
    // For every counter channel, checks that the driver's overflow and index source bits equal the
    // register's flag masks; a mismatch fails the static_assert below and so the build.
    for (uint16_t c = 0; c < irqsrc::kCounterChannels; ++c) {
        if ((1u << irqsrc::kCounterOverflowBit[c]) != ctrl::COUNTER_OVERFLOW_FLAG[c] ||
            (1u << irqsrc::kCounterIndexBit[c]) != ctrl::COUNTER_INDEX_FLAG[c]) {
            return false;
        }
    }
    return true;
}
static_assert(CounterSourcesMatchRegister());

// Three DIO groups of 16 channels: bit b of group g's value belongs to source index g*16 + b.
constexpr uint16_t kLastGroup = 2;
constexpr uint16_t kLastCounter = irqsrc::kCounterChannels - 1;
constexpr uint16_t kLastCounterCode = irqsrc::kCodeOverflow | irqsrc::kCodeIndex;
constexpr uint32_t kGroupChannels = 16;

}  // namespace

void ClsQ9drv::WriteVQ9IrqConfig(uint32_t index, const drvreq::IrqConfig& config) {
    drvreq::IrqRecord record{};
    // Source index i is the driver's source kBoardIrqBase + i, so callers keep using board-local
    // indexes.
    record.irqId = index + drvreq::kBoardIrqBase;
    record.config = config;
    if (!DeviceRequest(drvreq::IRQ_WRITE, &record, sizeof record, nullptr, 0)) {
        LogRequestError("ClsQ9drv::WriteVQ9IrqConfig DeviceIoControl-IRQ_WRITE",
                        vq9platform::LastError());
    }
}

void ClsQ9drv::ReadVQ9IrqConfig(uint32_t index, drvreq::IrqConfig& config) {
    drvreq::IrqRecord record{};
    record.irqId = index + drvreq::kBoardIrqBase;
    if (!DeviceRequest(drvreq::IRQ_READ, &record, sizeof record, &record, sizeof record)) {
        LogRequestError("ClsQ9drv::ReadVQ9IrqConfig DeviceIoControl-IRQ_READ",
                        vq9platform::LastError());
        // A failed read yields an all-zero configuration, so a ModifyIrqConfig after it writes
        // back zeros plus only its own change.
        record.config = drvreq::IrqConfig{};
    }
    config = record.config;
}

// The arguments decide, not the error word: the word belongs to the
// application, which reads the board operation's ErrIllegalParam there.
void ClsQ9drv::DIOIntNotifySet(uint16_t group, uint16_t value) {
    if (group > kLastGroup) {
        const uint32_t error = vq9platform::LastError();
        LogDriverError(
            (boost::format("VQ9_DIOIntEnableSet: group=%d, value=0x%04X") % group % value).str(),
            error);
        return;
    }
    const uint32_t first = group * kGroupChannels;
    // The second bound ends a shorter last group at kDioSources instead of touching counter
    // sources beyond it.
    for (uint32_t n = first; n < first + kGroupChannels && n < irqsrc::kDioSources; ++n) {
        // Example: group 2, n = 35 takes bit 3 of value as that source's notify byte.
        const uint8_t notify = (value >> (n % kGroupChannels)) & 1;
        // One read-modify-write per source, so each source's enabled byte is recomputed from its
        // own three enable bytes.
        ModifyIrqConfig(n, [notify](drvreq::IrqConfig& c) { c.notify = notify; });
    }
}

void ClsQ9drv::CounterIntNotifySet(uint16_t chan, uint16_t code) {
    if (chan > kLastCounter || code > kLastCounterCode) {
        const uint32_t error = vq9platform::LastError();
        LogDriverError(
            (boost::format("VQ9_CounterIntSourceSet: chan=%d, value=0x%04X") % chan % code).str(),
            error);
        return;
    }
    // Held across both edits so no other thread changes the channel's pair between them; the
    // recursive mutex lets ModifyIrqConfig lock it again.
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(irqCfgMutex_);
    const uint8_t overflow = code & irqsrc::kCodeOverflow;
    const uint8_t index = code & irqsrc::kCodeIndex;
    ModifyIrqConfig(irqsrc::CounterOverflowSource(chan),
                    [overflow](drvreq::IrqConfig& c) { c.notify = overflow; });
    ModifyIrqConfig(irqsrc::CounterIndexSource(chan),
                    [index](drvreq::IrqConfig& c) { c.notify = index; });
}
