/* Counts counter interrupts delivered to an interrupt function: counter
 * channel 0 divides the board's 2 MHz time base into 10 ms periods and
 * interrupts at the end of each, for one second of real time. */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <time.h>

#include <vq9drv.h>

static volatile int interrupts;

static void on_interrupt(void) {
    uint16_t status[4];
    VQ9_InterruptStatus(0, status);
    if (status[3] & 0x0400) { /* overflow flag of counter channel 0 */
        VQ9_CounterCapFlagsReset(0, 0);
        ++interrupts;
    }
    VQ9_InterruptEnable(0, 1);
}

static void sleep_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

int main(void) {
    VQ9_OpenBoard(0, 0, on_interrupt, 1);
    if (VQ9_GetErrors(0) != 0) {
        printf("open failed\n");
        return 1;
    }
    VQ9_CounterModeSet(0, 0, 0x00AC); /* clock source 2, down from the preload */
    VQ9_CounterPreload(0, 0, 20000);  /* 10 ms of the 2 MHz time base */
    VQ9_CounterSoftIndex(0, 0);       /* load it now */
    VQ9_CounterLoadTrigSet(0, 0, 1);  /* reload at each overflow */
    VQ9_CounterCapFlagsReset(0, 0);
    VQ9_CounterIntSourceSet(0, 0, 1); /* interrupt on overflow */
    VQ9_InterruptEnable(0, 1);
    sleep_ms(1000);
    VQ9_CloseBoard(0);
    printf("count_interrupts: %d\n", interrupts);
    /* 100 periods in a second; a loaded machine may deliver fewer. */
    return interrupts >= 5 && interrupts <= 110 ? 0 : 1;
}
