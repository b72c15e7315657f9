/* Scans analog inputs 0 to 3 of board 0 ten times and prints each scan in
 * volts. */
#include <stdio.h>
#include <vq9drv.h>

#define CHANNELS 4
#define SCANS 10

int main(void) {
    /* Bits 0-3 the channel; bit 7 marks the last entry. */
    static const uint8_t pollList[CHANNELS] = {0x00, 0x01, 0x02, 0x83};
    uint16_t codes[CHANNELS];

    VQ9_OpenBoard(0, 0, NULL, 0);
    uint32_t errors = VQ9_GetErrors(0);
    if (errors != 0) {
        fprintf(stderr, "scan_inputs: board 0 did not open (error word 0x%08X)\n",
                (unsigned)errors);
        return 1;
    }
    VQ9_ResetADC(0, pollList);
    for (int scan = 0; scan < SCANS; ++scan) {
        VQ9_ReadADC(0, codes);
        errors = VQ9_GetErrors(0);
        if (errors != 0) break;
        for (int ch = 0; ch < CHANNELS; ++ch) {
            /* Signed codes: -32768 to 32767 for -10 V to +10 V. */
            printf("%s%+8.4f", ch ? " " : "", (int16_t)codes[ch] * 10.0 / 32768);
        }
        printf("\n");
    }
    VQ9_CloseBoard(0);
    if (errors != 0) {
        fprintf(stderr, "scan_inputs: scan failed (error word 0x%08X)\n", (unsigned)errors);
        return 1;
    }
    return 0;
}
