// The request trace of simulated boards: one text line per event, in the
// order the events happened, each line written and flushed on its own so
// that another program can follow the file while the boards run.
//
// Line forms (numbers in upper-case hex with a 0x prefix, no padding; the
// board is its index in the server, also in hex):
//   REQ <board> <NAME> ok            a driver request answered successfully
//   REQ <board> <NAME> fail <errno>  a driver request that failed
//   RM  <board> <offset> <value>     bridge register read by a request
//   WM  <board> <offset> <value>     bridge register write by a request,
//                                    the value as written (mask bits too)
//   CR  <board> <address> <value>    controller register read over DEBI,
//   CW  <board> <address> <value>    and write, started by the host or by
//                                    the RPS sequencer
//   I2C <board> <word> <result>      I2C transfer word as uploaded, and as
//                                    the transfer left it
//   SER <board> <target> <word>      serial word delivered to dac0 .. dac3
//                                    or trim
//   INT <board> <w0> <w1> <w2> <w3>  the status words the driver captured
//                                    at an interrupt
// NAME is the request's protocol name, or its code for a code that names
// no request. A REQ line follows the accesses its request made, since the
// outcome is known only then; requests of one board on different handles
// run concurrently, so their access lines may interleave. The driver's own
// acknowledgement of an interrupt at the bridge is no request's access and
// shows no line; the INT line stands for it.
#ifndef VQ9SIM_DAEMON_TRACE_LOG_H
#define VQ9SIM_DAEMON_TRACE_LOG_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sim_driver.h"
#include "trace.h"

namespace vq9sim {

class BoardServer;

class TraceLog {
  public:
    // Appends to the file at `path`, creating it; see Ok().
    explicit TraceLog(const std::string& path);
    // Detaches from every board first.
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    bool Ok() const { return file_ != nullptr; }

    // Traces the board behind `driver` as board `index`: the model's
    // accesses, and the driver's requests and captured interrupts. Attach
    // and detach only while the driver serves no request; the log must
    // stay attached no longer than the driver and its board exist.
    void Attach(unsigned index, Driver& driver);
    // Every board of `server`, under its index there.
    void Attach(BoardServer& server);
    void DetachAll();

    // The line writers behind the hooks; safe from any thread.
    void Access(unsigned board, const TraceEvent& event);
    void Request(unsigned board, uint32_t code, const Answer& answer);
    void Interrupt(unsigned board, const std::array<uint16_t, 4>& status);

  private:
    void Write(const char* line);

    std::mutex lock_;  // a leaf lock: held only while one line is written
    std::FILE* file_ = nullptr;
    std::vector<Driver*> attached_;
};

}  // namespace vq9sim

#endif
