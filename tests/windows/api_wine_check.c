/* The exports of vq9drv.dll from a C program for Windows, run under Wine on
 * a board the library simulates in process (VQ9DRV_SIMULATE, the
 * configuration of simulated_wine_test.sh): bound by name through an import
 * library made from the module definition file, the same exports found by
 * their ordinals, the cdecl convention (32-bit), and open, scan, DAC,
 * digital I/O, counters, an interrupt function, a FIFO set, close and reopen
 * checked against the simulated board.
 *   api_wine_check.exe DEFFILE
 * One line per failed check, then "N passed, N failed"; the exit code is the
 * failure count. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "vq9drv.h"

static int g_passed, g_failed;

static void Check(int ok, const char* what, unsigned long detail) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        printf("FAIL: %s (0x%lX)\n", what, detail);
    }
}

/* Every name of the .def is exported, and its ordinal names the same function. */
static void CheckOrdinals(const char* defFile) {
    HMODULE dll = GetModuleHandleA("vq9drv.dll");
    FILE* def = fopen(defFile, "r");
    char line[256];
    int inExports = 0, count = 0;
    Check(dll && def, "the DLL and the .def are there", 0);
    if (!dll || !def) return;
    while (fgets(line, sizeof line, def)) {
        char name[128];
        unsigned ordinal = 0;
        if (strncmp(line, "EXPORTS", 7) == 0) {
            inExports = 1;
            continue;
        }
        if (!inExports || sscanf(line, " %127s @%u", name, &ordinal) != 2) continue;
        ++count;
        FARPROC byName = GetProcAddress(dll, name);
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
        if (!byName || byName != byOrdinal) {
            printf("FAIL: %s is not export @%u\n", name, ordinal);
            ++g_failed;
        }
    }
    fclose(def);
    Check(count == 56, "the .def lists the 56 exports", (unsigned long)count);
    Check(GetProcAddress(dll, MAKEINTRESOURCEA(57)) == NULL, "no export beyond ordinal 56", 0);
}

#if defined(__i386__)
/* A cdecl function leaves its arguments for the caller to remove; a stdcall
 * one would remove them itself. The export is called by hand to see which. */
static void CheckCdecl(void) {
    void* fn = (void*)GetProcAddress(GetModuleHandleA("vq9drv.dll"), "VQ9_GetErrors");
    unsigned before, after, result;
    __asm__ volatile(
        "movl %%esp, %0\n\t"
        "pushl $15\n\t"
        "call *%3\n\t"
        "movl %%esp, %1\n\t"
        "movl %0, %%esp\n\t"
        : "=&r"(before), "=&r"(after), "=a"(result)
        : "r"(fn)
        : "ecx", "edx", "memory", "cc");
    Check(after + 4 == before, "VQ9_GetErrors leaves its argument on the stack (cdecl)",
          before - after);
    Check(result == ErrIllegalParam, "VQ9_GetErrors by hand returns its result in eax", result);
}
#endif

static volatile LONG g_interrupts;

static void VQ9_CALL CountInterrupt(void) {
    VQ9_CounterCapFlagsReset(0, 0);
    VQ9_InterruptEnable(0, 1);
    InterlockedIncrement(&g_interrupts);
}

/* Counter channel 0 counts the 2 MHz time base down from 2000 and reloads at
 * each overflow: its overflow flag rises once a millisecond. */
static void StartMillisecondOverflows(void) {
    VQ9_CounterModeSet(0, 0, 0x00AC);
    VQ9_CounterPreload(0, 0, 2000);
    VQ9_CounterSoftIndex(0, 0);
    VQ9_CounterLoadTrigSet(0, 0, 1);
    VQ9_CounterCapFlagsReset(0, 0);
}

static void CheckInterruptFunction(void) {
    int waited = 0;
    LONG atClose;
    VQ9_OpenBoard(0, 0, CountInterrupt, 0);
    Check(VQ9_GetErrors(0) == 0, "board 0 opens with an interrupt function", VQ9_GetErrors(0));
    StartMillisecondOverflows();
    VQ9_CounterIntSourceSet(0, 0, 1);
    VQ9_InterruptEnable(0, 1);
    while (g_interrupts < 5 && waited < 20000) {
        Sleep(10);
        waited += 10;
    }
    Check(g_interrupts >= 5, "the interrupt function runs on counter overflows",
          (unsigned long)g_interrupts);
    VQ9_CloseBoard(0);
    atClose = g_interrupts;
    Sleep(50);
    Check(g_interrupts == atClose, "the close ends the interrupt function's calls",
          (unsigned long)(g_interrupts - atClose));
    Check(VQ9_GetErrors(0) == ErrIllegalParam, "a closed handle has no board", VQ9_GetErrors(0));
}

static void CheckInputsAndOutputs(void) {
    static const uint8_t pollList[] = {0x03, 0x85};
    uint16_t ain[2] = {0, 0};
    VQ9_OpenBoard(0, 0, NULL, 0);
    Check(VQ9_GetErrors(0) == 0, "board 0 opens again", VQ9_GetErrors(0));
    Check(VQ9_GetAddress(0) == 0xF7000000u, "the board's bus address", VQ9_GetAddress(0));
    Check(VQ9_I2CRead(0, 0x40) == 0x80, "the EEPROM's trim value", VQ9_I2CRead(0, 0x40));

    VQ9_ResetADC(0, pollList);
    VQ9_ReadADC(0, ain);
    Check(ain[0] == 4096, "input 3 reads 1.25 V", ain[0]);
    Check(ain[1] == (uint16_t)-8192, "input 5 reads -2.5 V", ain[1]);

    VQ9_WriteDAC(0, 1, -1000);
    VQ9_WriteDAC(0, 3, 9000);
    Check(VQ9_GetErrors(0) == 0, "the DACs take their values", VQ9_GetErrors(0));

    Check(VQ9_DIOReadBank(0, 1) == 0x1234, "digital group 1 reads its inputs",
          VQ9_DIOReadBank(0, 1));
    VQ9_DIOWriteBankSet(0, 2, 0x00F0);
    VQ9_DO_SetActive(0, 35);
    Check(VQ9_DIOWriteBankGet(0, 2) == 0x00F8, "digital outputs of group 2",
          VQ9_DIOWriteBankGet(0, 2));
    VQ9_DO_SetInActive(0, 36);
    Check(VQ9_DIOWriteBankGet(0, 2) == 0x00E8, "an output switched off", VQ9_DIOWriteBankGet(0, 2));
    Check(VQ9_GetErrors(0) == 0, "no error on the way", VQ9_GetErrors(0));
}

static void CheckFifoSet(void) {
    static const uint32_t words[] = {0x82};
    uint8_t entries[16 * 12];
    uint32_t bytes = 0, first = 0, second = 0;
    int32_t buffers = 4;
    int waited = 0;
    StartMillisecondOverflows();
    OpenIrqFifoBuffers(0, 46, words, 1, &buffers);
    Check(buffers == 4, "a FIFO set of four buffers", (unsigned long)buffers);
    VQ9_InterruptEnable(0, 1);
    memset(entries, 0xEE, sizeof entries);
    while (bytes < 2 * 12 && waited < 20000) {
        Sleep(10);
        waited += 10;
        bytes += FetchIrqFifoBuffers(0, 46, entries + bytes, sizeof entries - bytes);
    }
    Check(bytes >= 2 * 12 && bytes % 12 == 0, "whole entries are fetched", bytes);
    memcpy(&first, entries, 4);
    memcpy(&second, entries + 12, 4);
    Check(first == 1 && second == 2, "the entries carry their word counts", first << 8 | second);
    Check(bytes == sizeof entries || entries[bytes] == 0xEE, "nothing lands past the entries",
          bytes < sizeof entries ? entries[bytes] : 0);
    CloseIrqFifoBuffers(0, 46);
    VQ9_CloseBoard(0);
    Check(VQ9_GetErrors(0) == ErrIllegalParam, "board 0 is closed", VQ9_GetErrors(0));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: api_wine_check DEFFILE\n");
        return 100;
    }
    CheckOrdinals(argv[1]);
#if defined(__i386__)
    CheckCdecl();
#endif
    CheckInterruptFunction();
    CheckInputsAndOutputs();
    CheckFifoSet();
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed;
}
