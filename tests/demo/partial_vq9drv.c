/* Stands in for a library that lacks most of the demo's entries. */
#include <stdint.h>

uint32_t VQ9_GetAddress(uint32_t handle);
uint32_t VQ9_GetAddress(uint32_t handle) { return handle; }
