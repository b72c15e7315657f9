// Battery backup, charging and the watchdog, all switched by the controller's
// write-only miscellaneous control word.
#include "clsboardcore.h"
#include "controller_regs.h"

using namespace ctrl;

// Register 0x90 cannot be read, so its current value is rebuilt from the
// registers that mirror its fields and from the charge-enable word.
uint16_t ClsBoardCore::MiscControlGet() {
    uint16_t crb[3];
    uint16_t status;
    uint16_t charge;
    {
        RegsGuard lock(*this);
        for (int pair = 2; pair >= 0; --pair) crb[pair] = DebiRead(CRB[pair]);
        status = DebiRead(STATUS);
        charge = chargeEnable_;
    }
    uint16_t w = (status & (STATUS_WD_PERIOD | STATUS_WD_ENABLE | STATUS_BACKUP)) | charge;
    for (int pair = 0; pair < 3; ++pair) {
        const int bit = MISC_MODE_SHIFT + 2 * pair;
        if (crb[pair] & CRB_MODE_HI) w |= 1u << bit;
        if (crb[pair] & CRB_MODE_LO) w |= 1u << (bit + 1);
    }
    return w;
}

void ClsBoardCore::MiscControlSet(uint16_t word) {
    DebiWrite(CONTROL, CONTROL_MISC_WRITE);
    DebiWrite(MISC, word);
    DebiWrite(CONTROL, 0x0000);
}

void ClsBoardCore::BackupEnableSet(uint16_t enable) {
    RegsGuard lock(*this);
    uint16_t w = MiscControlGet();
    w = enable ? (w | MISC_BACKUP) : (w & ~MISC_BACKUP);
    MiscControlSet(w);
}

uint16_t ClsBoardCore::BackupEnableGet() {
    return DebiRead(STATUS) & STATUS_BACKUP;
}

// The charge-enable word changes and is read only under the register lock.
void ClsBoardCore::ChargeEnableSet(uint16_t enable) {
    RegsGuard lock(*this);
    chargeEnable_ = enable ? MISC_CHARGE : 0;
    const uint16_t w = MiscControlGet();
    MiscControlSet((w & ~MISC_CHARGE) | chargeEnable_);
}

uint16_t ClsBoardCore::ChargeEnableGet() {
    RegsGuard lock(*this);
    return chargeEnable_;
}

uint16_t ClsBoardCore::WatchdogTimeout() {
    return DebiRead(CONTROL) & CONTROL_WD_TIMEOUT;
}

void ClsBoardCore::WatchdogEnableSet(uint16_t enable) {
    RegsGuard lock(*this);
    uint16_t w = MiscControlGet();
    if (enable) {
        w = (w & ~MISC_WD_PERIOD) | MISC_WD_ENABLE | watchdogPeriod_;
        // The enabling word goes to the register twice in one frame.
        DebiWrite(CONTROL, CONTROL_MISC_WRITE);
        DebiWrite(MISC, w);
        DebiWrite(MISC, w);
        DebiWrite(CONTROL, 0x0000);
    } else {
        MiscControlSet(w & ~MISC_WD_ENABLE);
    }
}

uint16_t ClsBoardCore::WatchdogEnableGet() {
    return DebiRead(STATUS) & STATUS_WD_ENABLE;
}

void ClsBoardCore::WatchdogPeriodSet(uint16_t period) {
    if (!InRange(period, MISC_WD_PERIOD)) return;
    RegsGuard lock(*this);
    watchdogPeriod_ = period;
    // A disabled watchdog takes the stored period when it is next enabled.
    const uint16_t w = MiscControlGet();
    if (w & MISC_WD_ENABLE) MiscControlSet((w & ~MISC_WD_PERIOD) | period);
}

// The status and the stored period under one hold of the register lock:
// a period set by another thread meanwhile is read whole, in both or neither.
uint16_t ClsBoardCore::WatchdogPeriodGet() {
    RegsGuard lock(*this);
    const uint16_t s = DebiRead(STATUS);
    return (s & STATUS_WD_ENABLE) ? (s & STATUS_WD_PERIOD) : watchdogPeriod_;
}

void ClsBoardCore::WatchdogReset() {
    DebiWrite(MISC, MISC_WD_RESTART);
}
