/* A small application of the installed library: opens board 0, writes and
 * reads back an EEPROM byte, sets a DAC and a digital output word. */
#include <stdio.h>

#include <vq9drv.h>

int main(void) {
    uint32_t errors;
    uint8_t back;

    VQ9_OpenBoard(0, 0, NULL, 0);
    errors = VQ9_GetErrors(0);
    if (errors != 0) {
        printf("open failed: errors 0x%08X\n", (unsigned)errors);
        return 1;
    }
    VQ9_I2CWrite(0, 0x10, 0x5A);
    back = VQ9_I2CRead(0, 0x10);
    VQ9_WriteDAC(0, 1, -100);
    VQ9_DIOWriteBankSet(0, 1, 0x1234);
    errors = VQ9_GetErrors(0);
    VQ9_CloseBoard(0);
    if (back != 0x5A || errors != 0) {
        printf("board check failed: read 0x%02X, errors 0x%08X\n", back, (unsigned)errors);
        return 1;
    }
    printf("hello_board: ok\n");
    return 0;
}
