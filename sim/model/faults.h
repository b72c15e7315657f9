// Faults a test can switch on to see how the library copes with a board that
// misbehaves.
#ifndef VQ9SIM_FAULTS_H
#define VQ9SIM_FAULTS_H

namespace vq9sim {

struct Faults {
    bool debiStuck = false;  // DEBI uploads never complete
    bool i2cStuck = false;   // I2C uploads never complete
    bool i2cNoAck = false;   // no device on the I2C bus acknowledges its address
    bool busError = false;   // every bus-master access (RPS, audio DMA) fails
    bool adcStuck = false;   // conversion pulses never complete (PSR bit 5 stays clear)
};

}  // namespace vq9sim

#endif
