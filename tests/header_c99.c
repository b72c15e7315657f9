/* Compiled as C99: the public header must be usable from C. */
#include "vq9drv.h"

static void on_error(uint32_t flags) { (void)flags; }
static void on_interrupt(void) {}

int vq9_header_check(void);
int vq9_header_check(void) {
    VQ9_ErrorCallback cb = on_error;
    VQ9_IsrFunction isr = on_interrupt;
    void (*open_fn)(uint32_t, uint32_t, VQ9_IsrFunction, int32_t) = VQ9_OpenBoard;
    uint32_t bits = ErrIllegalParam | ErrI2C | ErrMemAlloc;
    (void)cb;
    (void)isr;
    (void)open_fn;
    return bits == 0x00030004u ? 0 : 1;
}
