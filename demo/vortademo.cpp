// VortaDemo: loads the board library at run time, opens board 0 and either
// reports its error bits or measures a frequency for ten seconds with two
// counters and a counter interrupt.
#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_stdio.h>
#include <ace/OS_NS_unistd.h>
#include <ace/OS_main.h>
#include <ace/Time_Value.h>

#include <cstdint>
#include <cstdio>

#include "api_library.h"
#include "console_key.h"
#include "vq9drv.h"

// Every line goes through the ACE log with this file's name recorded.
#define DEMO_LOG(X)                                                            \
    do {                                                                       \
        const int demoErr = ACE_OS::last_error();                              \
        ACE_Log_Msg* demoLog = ACE_Log_Msg::instance();                        \
        demoLog->conditional_set(ACE_TEXT("vortademo"), __LINE__, 0, demoErr); \
        demoLog->log X;                                                        \
    } while (0)

namespace {

// Counts the channel 0 overflow notifications FrequencyIsr has handled, for its log line; only the
// notification thread touches it, and as 16 bits it wraps to 0 after 65535.
uint16_t g_frequencyEvents = 0;

// The 48 entry points, typed after the exports they are bound to.
#define DEMO_ENTRY_POINT(n) decltype(&::n) p##n = nullptr;
// Each pointer stays null until BindApiEntries fills it; decltype(&::n) takes the type of the
// header's own declaration, so every call through a pointer is checked against the prototype.
DEMO_ENTRY_POINT(VQ9_GetAddress)
DEMO_ENTRY_POINT(VQ9_GetErrors)
DEMO_ENTRY_POINT(VQ9_OpenBoard)
DEMO_ENTRY_POINT(VQ9_CloseBoard)
DEMO_ENTRY_POINT(VQ9_InterruptEnable)
DEMO_ENTRY_POINT(VQ9_InterruptStatus)
DEMO_ENTRY_POINT(VQ9_I2CRead)
DEMO_ENTRY_POINT(VQ9_I2CWrite)
DEMO_ENTRY_POINT(VQ9_RegRead)
DEMO_ENTRY_POINT(VQ9_RegWrite)
DEMO_ENTRY_POINT(VQ9_ReadADC)
DEMO_ENTRY_POINT(VQ9_ResetADC)
DEMO_ENTRY_POINT(VQ9_WriteDAC)
DEMO_ENTRY_POINT(VQ9_WriteTrimDAC)
DEMO_ENTRY_POINT(VQ9_DIOReadBank)
DEMO_ENTRY_POINT(VQ9_DIOWriteBankGet)
DEMO_ENTRY_POINT(VQ9_DIOWriteBankSet)
DEMO_ENTRY_POINT(VQ9_DIOEdgeGet)
DEMO_ENTRY_POINT(VQ9_DIOEdgeSet)
DEMO_ENTRY_POINT(VQ9_DIOCapEnableSet)
DEMO_ENTRY_POINT(VQ9_DIOCapEnableGet)
DEMO_ENTRY_POINT(VQ9_DIOCapReset)
DEMO_ENTRY_POINT(VQ9_DIOCapStatus)
DEMO_ENTRY_POINT(VQ9_DIOIntEnableGet)
DEMO_ENTRY_POINT(VQ9_DIOIntEnableSet)
DEMO_ENTRY_POINT(VQ9_DIOModeGet)
DEMO_ENTRY_POINT(VQ9_DIOModeSet)
DEMO_ENTRY_POINT(VQ9_CounterModeSet)
DEMO_ENTRY_POINT(VQ9_CounterModeGet)
DEMO_ENTRY_POINT(VQ9_CounterEnableSet)
DEMO_ENTRY_POINT(VQ9_CounterPreload)
DEMO_ENTRY_POINT(VQ9_CounterLoadTrigSet)
DEMO_ENTRY_POINT(VQ9_CounterLatchSourceSet)
DEMO_ENTRY_POINT(VQ9_CounterReadLatch)
DEMO_ENTRY_POINT(VQ9_CounterCapStatus)
DEMO_ENTRY_POINT(VQ9_CounterCapFlagsReset)
DEMO_ENTRY_POINT(VQ9_CounterSoftIndex)
DEMO_ENTRY_POINT(VQ9_CounterIntSourceSet)
DEMO_ENTRY_POINT(VQ9_BackupEnableGet)
DEMO_ENTRY_POINT(VQ9_BackupEnableSet)
DEMO_ENTRY_POINT(VQ9_ChargeEnableGet)
DEMO_ENTRY_POINT(VQ9_ChargeEnableSet)
DEMO_ENTRY_POINT(VQ9_WatchdogTimeout)
DEMO_ENTRY_POINT(VQ9_WatchdogEnableGet)
DEMO_ENTRY_POINT(VQ9_WatchdogEnableSet)
DEMO_ENTRY_POINT(VQ9_WatchdogPeriodGet)
DEMO_ENTRY_POINT(VQ9_WatchdogPeriodSet)
DEMO_ENTRY_POINT(VQ9_WatchdogReset)
#undef DEMO_ENTRY_POINT

struct Entry {
    const char* name;
    void** slot;
};

// Lets one loop store the untyped address from apilib::Entry into pointers of 48 different types,
// through a void** view of each variable.
template <typename F>
void** Slot(F*& p) {
    return reinterpret_cast<void**>(&p);
}

// Stringizing the same token that names the pointer keeps the export looked up and the slot
// written from ever disagreeing.
#define DEMO_ENTRY(n)  \
    Entry {            \
#n, Slot(p##n) \
    }
// Exports are bound in this order, so the first missing one here is the one reported.
const Entry kEntries[] = {
    DEMO_ENTRY(VQ9_GetAddress),
    DEMO_ENTRY(VQ9_GetErrors),
    DEMO_ENTRY(VQ9_OpenBoard),
    DEMO_ENTRY(VQ9_CloseBoard),
    DEMO_ENTRY(VQ9_InterruptEnable),
    DEMO_ENTRY(VQ9_InterruptStatus),
    DEMO_ENTRY(VQ9_I2CRead),
    DEMO_ENTRY(VQ9_I2CWrite),
    DEMO_ENTRY(VQ9_RegRead),
    DEMO_ENTRY(VQ9_RegWrite),
    DEMO_ENTRY(VQ9_ReadADC),
    DEMO_ENTRY(VQ9_ResetADC),
    DEMO_ENTRY(VQ9_WriteDAC),
    DEMO_ENTRY(VQ9_WriteTrimDAC),
    DEMO_ENTRY(VQ9_DIOReadBank),
    DEMO_ENTRY(VQ9_DIOWriteBankGet),
    DEMO_ENTRY(VQ9_DIOWriteBankSet),
    DEMO_ENTRY(VQ9_DIOEdgeGet),
    DEMO_ENTRY(VQ9_DIOEdgeSet),
    DEMO_ENTRY(VQ9_DIOCapEnableSet),
    DEMO_ENTRY(VQ9_DIOCapEnableGet),
    DEMO_ENTRY(VQ9_DIOCapReset),
    DEMO_ENTRY(VQ9_DIOCapStatus),
    DEMO_ENTRY(VQ9_DIOIntEnableGet),
    DEMO_ENTRY(VQ9_DIOIntEnableSet),
    DEMO_ENTRY(VQ9_DIOModeGet),
    DEMO_ENTRY(VQ9_DIOModeSet),
    DEMO_ENTRY(VQ9_CounterModeSet),
    DEMO_ENTRY(VQ9_CounterModeGet),
    DEMO_ENTRY(VQ9_CounterEnableSet),
    DEMO_ENTRY(VQ9_CounterPreload),
    DEMO_ENTRY(VQ9_CounterLoadTrigSet),
    DEMO_ENTRY(VQ9_CounterLatchSourceSet),
    DEMO_ENTRY(VQ9_CounterReadLatch),
    DEMO_ENTRY(VQ9_CounterCapStatus),
    DEMO_ENTRY(VQ9_CounterCapFlagsReset),
    DEMO_ENTRY(VQ9_CounterSoftIndex),
    DEMO_ENTRY(VQ9_CounterIntSourceSet),
    DEMO_ENTRY(VQ9_BackupEnableGet),
    DEMO_ENTRY(VQ9_BackupEnableSet),
    DEMO_ENTRY(VQ9_ChargeEnableGet),
    DEMO_ENTRY(VQ9_ChargeEnableSet),
    DEMO_ENTRY(VQ9_WatchdogTimeout),
    DEMO_ENTRY(VQ9_WatchdogEnableGet),
    DEMO_ENTRY(VQ9_WatchdogEnableSet),
    DEMO_ENTRY(VQ9_WatchdogPeriodGet),
    DEMO_ENTRY(VQ9_WatchdogPeriodSet),
    DEMO_ENTRY(VQ9_WatchdogReset),
};
#undef DEMO_ENTRY
// Adding or removing a row means updating this count too, or the build stops here.
static_assert(sizeof kEntries / sizeof kEntries[0] == 48, "the demo binds 48 exports");

// Points at a name literal inside kEntries, so it stays readable after the library has been
// unloaded again.
const char* g_missingName = nullptr;

// Stops at the first export the library lacks and returns -1; slots bound before it keep their
// addresses.
int BindApiEntries() {
    for (const Entry& e : kEntries) {
        void* p = apilib::Entry(e.name);
        if (!p) {
            g_missingName = e.name;
            return -1;
        }
        *e.slot = p;
    }
    return 0;
}

// 0 when every entry is bound, 1 when the library does not load, 2 when an export is missing, in
// which case the library is unloaded again; main turns 1 and 2 into its exit codes.
int LoadApiLibrary() {
    if (!apilib::Load()) return 1;
    if (BindApiEntries() != 0) {
        apilib::Free();
        return 2;
    }
    return 0;
}

void SetupFrequencyCounter(uint16_t chan, uint16_t gate) {
    // Channel 0 pairs with 3, the counter whose latch FrequencyIsr reads; chan must be 0 to 2 for
    // the partner to stay within counters 0 to 5.
    const uint16_t partner = chan + 3;
    pVQ9_CounterModeSet(0, chan, 0x00AC);
    pVQ9_CounterModeSet(0, partner, 0x0484);
    pVQ9_CounterPreload(0, partner, 0);
    pVQ9_CounterLatchSourceSet(0, partner, 3);
    pVQ9_CounterPreload(0, chan, 100000);
    pVQ9_CounterSoftIndex(0, chan);
    pVQ9_CounterPreload(0, chan, static_cast<uint32_t>(gate) * 2000);
    pVQ9_CounterLoadTrigSet(0, chan, 1);
    pVQ9_CounterCapFlagsReset(0, chan);
    // The header's capture status orders overflow flags by channels 0, 3, 1, 4, 2, 5 in bits 10 to
    // 15: chan 0 gives bit 10 (0x0400, the bit FrequencyIsr tests), chan 4 gives 2*4+5 = 13.
    const uint16_t mask = 1u << (chan <= 2 ? 2 * chan + 10 : 2 * chan + 5);
    // Polls every 50 ms, with no limit, until chan's first overflow has been captured; the flag is
    // then reset so the first notification comes from a later overflow.
    while ((pVQ9_CounterCapStatus(0) & mask) == 0) {
        ACE_OS::sleep(ACE_Time_Value(0, 50000));
    }
    pVQ9_CounterCapFlagsReset(0, chan);
}

// The driver disables the board interrupt with each notification, so the final VQ9_InterruptEnable
// is what lets the next one arrive.
void FrequencyIsr() {
    uint16_t status[4] = {0, 0, 0, 0};
    pVQ9_InterruptStatus(0, status);
    // status[3] is the counter word; 0x0400 is channel 0's overflow flag.
    if (status[3] & 0x0400) {
        pVQ9_CounterCapFlagsReset(0, 0);
        ++g_frequencyEvents;
        // Multiplying by 1000 and dividing by 1000 leaves the latched count as it was; the 64-bit
        // product cannot overflow before the division.
        const uint64_t f = static_cast<uint64_t>(pVQ9_CounterReadLatch(0, 3)) * 1000 / 1000;
        DEMO_LOG((LM_DEBUG, ACE_TEXT("DEBUG %t %I%2d: Frequency (Hz) = %8d.\n"),
                  static_cast<int>(g_frequencyEvents), static_cast<int>(f)));
    } else {
        ACE_OS::printf("UNEXPECTED INTERRUPT!!!\n");
        ACE_OS::fflush(stdout);
        // The pause before re-enabling spaces out notifications from any other source.
        ACE_OS::sleep(ACE_Time_Value(0, 250000));
    }
    pVQ9_InterruptEnable(0, 1);
}

struct ErrorLine {
    uint32_t bit;
    const ACE_TCHAR* text;
};

// The transient bits are described by what the library raises them for.
const ErrorLine kErrorLines[] = {
    {ErrDriverOpen, ACE_TEXT("DEBUG %t %I * Failed to open kernel-mode driver\n")},
    {ErrBoardDetect, ACE_TEXT("DEBUG %t %I * Can't detect/register board\n")},
    {ErrMemAlloc, ACE_TEXT("DEBUG %t %I * Memory allocation error\n")},
    {ErrDmaLock, ACE_TEXT("DEBUG %t %I * Can't lock DMA buffer\n")},
    {ErrThreadLaunch, ACE_TEXT("DEBUG %t %I * Can't launch interrupt thread\n")},
    {ErrIrqEnable, ACE_TEXT("DEBUG %t %I * Can't enable IRQ\n")},
    {ErrMissedIrq, ACE_TEXT("DEBUG %t %I * Missed interrupt\n")},
    {ErrBoardObject, ACE_TEXT("DEBUG %t %I * Can't instantiate board object\n")},
    {ErrDriverVersion, ACE_TEXT("DEBUG %t %I * Unsupported kernel-mode driver version\n")},
    {ErrIllegalParam, ACE_TEXT("DEBUG %t %I * Illegal parameter or board not open\n")},
    {ErrI2C, ACE_TEXT("DEBUG %t %I * EEPROM (I2C) transfer failed\n")},
    {ErrTimeout, ACE_TEXT("DEBUG %t %I * Board did not answer in time\n")},
};

// Only bits listed in kErrorLines get a line; any other set bit prints nothing beyond the header
// line.
void ReportErrors(uint32_t flags) {
    DEMO_LOG((LM_DEBUG, ACE_TEXT("DEBUG %t %IONE OR MORE ERRORS DETECTED:\n")));
    for (const ErrorLine& line : kErrorLines) {
        if (flags & line.bit) DEMO_LOG((LM_DEBUG, line.text));
    }
    DEMO_LOG((LM_DEBUG, ACE_TEXT("DEBUG %t %I\nHit any key to exit ...")));
    // On POSIX this switches the terminal to unbuffered, unechoed input until it goes out of
    // scope; input that is no terminal ends the wait at once.
    ConsoleKey key;
    while (!key.Hit()) {
        ACE_OS::sleep(ACE_Time_Value(0, 50000));
    }
}

}  // namespace

int ACE_TMAIN(int, ACE_TCHAR*[]) {
    DEMO_LOG((LM_DEBUG, ACE_TEXT("DEBUG %t %I\n\nVORTALIS Q9 DEMO PROGRAM\n\n")));
    switch (LoadApiLibrary()) {
        case 0:
            break;
        case 1:
            DEMO_LOG(
                (LM_DEBUG, ACE_TEXT("DEBUG %t %ICan't load the library %C\n"), apilib::kFileName));
            return 1;
        default:
            DEMO_LOG((LM_DEBUG, ACE_TEXT("DEBUG %t %IThe library %C has no entry %C\n"),
                      apilib::kFileName, g_missingName));
            return 2;
    }

    // Address 0 is unused, FrequencyIsr runs on a notification thread of priority 1; whether the
    // open worked is read only through the error word below.
    pVQ9_OpenBoard(0, 0, FrequencyIsr, 1);
    // Reading the word also clears bits 16 to 31, so each transient error is reported once.
    const uint32_t flags = pVQ9_GetErrors(0);
    if (flags != 0) {
        ReportErrors(flags);
    } else {
        DEMO_LOG((LM_DEBUG, ACE_TEXT("DEBUG %t %IInitializing frequency counter ...\n")));
        // A gate of 1000 preloads counter 0 with 1000 * 2000 = 2,000,000.
        SetupFrequencyCounter(0, 1000);
        // Code 1 selects the overflow flag, matching the 0x0400 bit FrequencyIsr expects.
        pVQ9_CounterIntSourceSet(0, 0, 1);
        pVQ9_InterruptEnable(0, 1);
        // The notification thread does all the measuring; this thread only waits out the ten
        // seconds.
        ACE_OS::sleep(ACE_Time_Value(10));
        // Ends the notification thread first and waits for a FrequencyIsr call in progress.
        pVQ9_CloseBoard(0);
    }

    apilib::Free();
    return 0;
}
