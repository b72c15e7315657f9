// How late a timed board event reaches the application: a counter overflow,
// from the moment it is due to the entry of the application's interrupt
// function. The board is served in this process on the real-time clock, as
// vq9sim serves it, so that its clock and its next due time can be read.
#ifndef VQ9_BENCH_INTERRUPT_LATENCY_H
#define VQ9_BENCH_INTERRUPT_LATENCY_H

#include <memory>

namespace bench {

class InterruptLatency {
  public:
    // Serves the board and opens it as board 0 with an interrupt function;
    // counter channel 0 overflows once a millisecond. No other board may be
    // open (the library then finds the board in this one's directory).
    InterruptLatency();
    ~InterruptLatency();
    InterruptLatency(const InterruptLatency&) = delete;
    InterruptLatency& operator=(const InterruptLatency&) = delete;

    bool Ok() const;
    // Median over the next `interrupts` interrupts, in nanoseconds.
    double MedianLatencyNs(unsigned interrupts);
    // One request round trip on the same board (a register read).
    double RoundTripNs(unsigned count);

  private:
    struct Served;
    static void OnOverflow();

    static Served* current_;  // the one the interrupt function measures
    std::unique_ptr<Served> served_;
};

}  // namespace bench

#endif
