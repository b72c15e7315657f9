// Export frame and catalogue of the library.
#include "vq9drv.h"
