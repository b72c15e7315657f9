/* A small application of the installed library: opens board 0 and uses one
 * operation of each family. With the argument "hold" it then prints "ready"
 * and keeps the board open until its standard input ends, so that the
 * effects can be seen in the simulator's state while the board is open. */
#include <stdio.h>
#include <string.h>

#include <vq9drv.h>

int main(int argc, char** argv) {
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
    VQ9_WriteTrimDAC(0, 5, 0x33); /* trim address 0x07 */
    VQ9_DIOWriteBankSet(0, 1, 0x1234);
    VQ9_BackupEnableSet(0, 1);
    VQ9_ChargeEnableSet(0, 1);
    VQ9_WatchdogPeriodSet(0, 3);
    VQ9_WatchdogEnableSet(0, 1);
    VQ9_CounterPreload(0, 1, 0x12345678);
    errors = VQ9_GetErrors(0);
    if (back != 0x5A || errors != 0) {
        printf("board check failed: read 0x%02X, errors 0x%08X\n", back, (unsigned)errors);
        VQ9_CloseBoard(0);
        return 1;
    }
    if (argc > 1 && strcmp(argv[1], "hold") == 0) {
        printf("ready\n");
        fflush(stdout);
        while (getchar() != EOF) {
        }
    }
    VQ9_CloseBoard(0);
    printf("hello_board: ok\n");
    return 0;
}
