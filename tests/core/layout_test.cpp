// The order of the virtual operations is part of the board object's binary
// interface: the concrete board class keeps it and appends to it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "clsboardcore.h"
#include "clscounter.h"

namespace {

#if defined(__GNUC__) && !defined(_WIN32)
// Under the Itanium C++ ABI a pointer to a virtual member function holds
// 1 + the byte offset of its vtable entry; the destructor takes two entries.
template <typename F>
std::ptrdiff_t Slot(F pmf) {
    // Mirrors the two-word Itanium member pointer: `ptr` is the vtable byte offset plus 1 for a
    // virtual function, `adj` the this-adjustment. On a 64-bit target an entry at byte offset 24
    // gives ptr 25 and slot (25 - 1) / 8 = 3. For a non-virtual function `ptr` holds an address,
    // so the result means nothing.
    struct {
        std::ptrdiff_t ptr, adj;
    } raw;
    // Fails the build if the member pointer is not exactly two words, where the copy below would
    // read the wrong bytes.
    static_assert(sizeof pmf == sizeof raw, "unexpected member pointer size");
    std::memcpy(&raw, &pmf, sizeof raw);
    return (raw.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}
// Streams the operation's name so a failure says which operation moved.
#define EXPECT_SLOT(cls, op, n) EXPECT_EQ(Slot(&cls::op), n) << #op
#endif

// The destructor's two entries come first, so DebiInit lands at entry 2 and each number equals the
// vtable index. Inserting, removing or reordering any operation shifts every number after it; new
// operations go after ModifyBit at 89.
TEST(LayoutTest, BoardCoreOperationsKeepTheirSlots) {
#if defined(__GNUC__) && !defined(_WIN32)
    // Numbered from the destructor as 1; entry n of the table is slot n here.
    EXPECT_SLOT(ClsBoardCore, DebiInit, 2);
    EXPECT_SLOT(ClsBoardCore, DebiRead, 3);
    EXPECT_SLOT(ClsBoardCore, DebiWrite, 4);
    EXPECT_SLOT(ClsBoardCore, DebiReplace, 5);
    EXPECT_SLOT(ClsBoardCore, I2CRead, 6);
    EXPECT_SLOT(ClsBoardCore, I2CWrite, 7);
    EXPECT_SLOT(ClsBoardCore, InterruptEnable, 8);
    EXPECT_SLOT(ClsBoardCore, InterruptEnableGet, 9);
    EXPECT_SLOT(ClsBoardCore, InterruptDisable, 10);
    EXPECT_SLOT(ClsBoardCore, InterruptPending, 11);
    EXPECT_SLOT(ClsBoardCore, InterruptStatus, 12);
    EXPECT_SLOT(ClsBoardCore, ReadADC, 13);
    EXPECT_SLOT(ClsBoardCore, ResetADC, 14);
    EXPECT_SLOT(ClsBoardCore, ReadADCSingle, 15);
    EXPECT_SLOT(ClsBoardCore, WriteDAC, 16);
    EXPECT_SLOT(ClsBoardCore, WriteTrimDAC, 17);
    EXPECT_SLOT(ClsBoardCore, BackupEnableSet, 18);
    EXPECT_SLOT(ClsBoardCore, BackupEnableGet, 19);
    EXPECT_SLOT(ClsBoardCore, ChargeEnableSet, 20);
    EXPECT_SLOT(ClsBoardCore, ChargeEnableGet, 21);
    EXPECT_SLOT(ClsBoardCore, WatchdogTimeout, 22);
    EXPECT_SLOT(ClsBoardCore, WatchdogEnableSet, 23);
    EXPECT_SLOT(ClsBoardCore, WatchdogEnableGet, 24);
    EXPECT_SLOT(ClsBoardCore, WatchdogPeriodSet, 25);
    EXPECT_SLOT(ClsBoardCore, WatchdogPeriodGet, 26);
    EXPECT_SLOT(ClsBoardCore, WatchdogReset, 27);
    EXPECT_SLOT(ClsBoardCore, DIOChanCapEnableGet, 28);
    EXPECT_SLOT(ClsBoardCore, DIOChanCapEnableSet, 29);
    EXPECT_SLOT(ClsBoardCore, DIOChanCapReset, 30);
    EXPECT_SLOT(ClsBoardCore, DIOChanCapStatus, 31);
    EXPECT_SLOT(ClsBoardCore, DIOChanEdgeSet, 32);
    EXPECT_SLOT(ClsBoardCore, DIOChanEdgeGet, 33);
    EXPECT_SLOT(ClsBoardCore, DIOChanIntEnableSet, 34);
    EXPECT_SLOT(ClsBoardCore, DIOChanIntEnableGet, 35);
    EXPECT_SLOT(ClsBoardCore, DIOModeSet, 36);
    EXPECT_SLOT(ClsBoardCore, DIOModeGet, 37);
    EXPECT_SLOT(ClsBoardCore, DIOChanRead, 38);
    EXPECT_SLOT(ClsBoardCore, DIOChanWriteSet, 39);
    EXPECT_SLOT(ClsBoardCore, DIOChanWriteGet, 40);
    EXPECT_SLOT(ClsBoardCore, DIOCapEnableGet, 41);
    EXPECT_SLOT(ClsBoardCore, DIOCapEnableSet, 42);
    EXPECT_SLOT(ClsBoardCore, DIOCapReset, 43);
    EXPECT_SLOT(ClsBoardCore, DIOCapStatus, 44);
    EXPECT_SLOT(ClsBoardCore, DIOEdgeSet, 45);
    EXPECT_SLOT(ClsBoardCore, DIOEdgeGet, 46);
    EXPECT_SLOT(ClsBoardCore, DIOIntEnableSet, 47);
    EXPECT_SLOT(ClsBoardCore, DIOIntEnableGet, 48);
    EXPECT_SLOT(ClsBoardCore, DIOReadBank, 49);
    EXPECT_SLOT(ClsBoardCore, DIOWriteBankSet, 50);
    EXPECT_SLOT(ClsBoardCore, DIOWriteBankGet, 51);
    EXPECT_SLOT(ClsBoardCore, CounterCapStatus, 52);
    EXPECT_SLOT(ClsBoardCore, CounterClockModeSet, 53);
    EXPECT_SLOT(ClsBoardCore, CounterClockModeGet, 54);
    EXPECT_SLOT(ClsBoardCore, CounterClockSourceSet, 55);
    EXPECT_SLOT(ClsBoardCore, CounterClockSourceGet, 56);
    EXPECT_SLOT(ClsBoardCore, CounterClockPolaritySet, 57);
    EXPECT_SLOT(ClsBoardCore, CounterClockPolarityGet, 58);
    EXPECT_SLOT(ClsBoardCore, CounterEnableGet, 59);
    EXPECT_SLOT(ClsBoardCore, CounterEnableSet, 60);
    EXPECT_SLOT(ClsBoardCore, CounterIndexFlagGet, 61);
    EXPECT_SLOT(ClsBoardCore, CounterIndexPolaritySet, 62);
    EXPECT_SLOT(ClsBoardCore, CounterIndexPolarityGet, 63);
    EXPECT_SLOT(ClsBoardCore, CounterIndexSourceSet, 64);
    EXPECT_SLOT(ClsBoardCore, CounterIndexSourceGet, 65);
    EXPECT_SLOT(ClsBoardCore, CounterIntSourceGet, 66);
    EXPECT_SLOT(ClsBoardCore, CounterIntSourceSet, 67);
    EXPECT_SLOT(ClsBoardCore, CounterLatchSourceGet, 68);
    EXPECT_SLOT(ClsBoardCore, CounterLatchSourceSet, 69);
    EXPECT_SLOT(ClsBoardCore, CounterLoadTrigGet, 70);
    EXPECT_SLOT(ClsBoardCore, CounterLoadTrigSet, 71);
    EXPECT_SLOT(ClsBoardCore, CounterModeGet, 72);
    EXPECT_SLOT(ClsBoardCore, CounterModeSet, 73);
    EXPECT_SLOT(ClsBoardCore, CounterOverflowFlagGet, 74);
    EXPECT_SLOT(ClsBoardCore, CounterPreload, 75);
    EXPECT_SLOT(ClsBoardCore, CounterReadLatch, 76);
    EXPECT_SLOT(ClsBoardCore, CounterCapFlagsReset, 77);
    EXPECT_SLOT(ClsBoardCore, CounterSoftIndex, 78);
    EXPECT_SLOT(ClsBoardCore, LockRegs, 79);
    EXPECT_SLOT(ClsBoardCore, UnlockRegs, 80);
    EXPECT_SLOT(ClsBoardCore, LockAdc, 81);
    EXPECT_SLOT(ClsBoardCore, UnlockAdc, 82);
    EXPECT_SLOT(ClsBoardCore, ReadMem, 83);
    EXPECT_SLOT(ClsBoardCore, WriteMem, 84);
    EXPECT_SLOT(ClsBoardCore, ReadDmaMem, 85);
    EXPECT_SLOT(ClsBoardCore, WriteDmaMem, 86);
    EXPECT_SLOT(ClsBoardCore, AllocDMAB, 87);
    EXPECT_SLOT(ClsBoardCore, CloseDMAB, 88);
    EXPECT_SLOT(ClsBoardCore, ModifyBit, 89);
#else
    // MSVC and Windows lay out member pointers and vtables differently, so the slots cannot be
    // read this way there.
    GTEST_SKIP() << "slot numbers are read from Itanium ABI member pointers";
#endif
}

// Slot 0 for EnableGet means nothing precedes these ten operations in ClsCounter's table: they
// fill entries 0 to 9 in exactly this order.
TEST(LayoutTest, CounterOperationsComeFirstInTheirOrder) {
#if defined(__GNUC__) && !defined(_WIN32)
    EXPECT_SLOT(ClsCounter, EnableGet, 0);
    EXPECT_SLOT(ClsCounter, IntSourceGet, 1);
    EXPECT_SLOT(ClsCounter, LoadTrigGet, 2);
    EXPECT_SLOT(ClsCounter, ModeGet, 3);
    EXPECT_SLOT(ClsCounter, SoftIndex, 4);
    EXPECT_SLOT(ClsCounter, EnableSet, 5);
    EXPECT_SLOT(ClsCounter, IntSourceSet, 6);
    EXPECT_SLOT(ClsCounter, LoadTrigSet, 7);
    EXPECT_SLOT(ClsCounter, ModeSet, 8);
    EXPECT_SLOT(ClsCounter, CapFlagsReset, 9);
#else
    GTEST_SKIP() << "slot numbers are read from Itanium ABI member pointers";
#endif
}

}  // namespace
