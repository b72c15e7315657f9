// The daemon's side of one board connection after the open: request frames
// in, answers out, until the client hangs up or breaks the framing.
#ifndef VQ9SIM_DAEMON_REQUEST_LOOP_H
#define VQ9SIM_DAEMON_REQUEST_LOOP_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "driver_request.h"
#include "sim_driver.h"

namespace vq9sim {

// Where frames come from and answers go: a socket in the daemon, memory
// when frames are decoded without one.
class FrameStream {
  public:
    virtual ~FrameStream() = default;
    // Fills the `count` buffers in order until at least `need` bytes came,
    // never more than they hold; *got gets the number. False when the
    // stream ended or failed first. May change `parts`.
    virtual bool ReadAtLeast(iovec* parts, int count, size_t need, size_t* got) = 0;
    // Sends all bytes of the buffers. May change `parts`.
    virtual bool WriteAll(iovec* parts, int count) = 0;

    bool Read(void* data, size_t size) {
        iovec part{data, size};
        size_t got = 0;
        return ReadAtLeast(&part, 1, size, &got);
    }
};

// Room for the input of every request but the largest DMA writes and fetches.
constexpr size_t kFrameBuffer = 1 << 13;
// A longer body is read in pieces of this size, so a frame that declares a
// large body costs memory only as its bytes arrive.
constexpr size_t kBodyPiece = 64 * 1024;

// Answers frames until the stream ends, fails, or a frame declares more
// than the transport's limit (the connection is then dropped, as the
// client refuses to send such a frame). A request that cannot get the
// memory it needs is answered with ENOMEM and the loop goes on. Runs
// `answered` after each answer.
void ServeRequests(FrameStream& stream, Driver& driver, Session& session,
                   const std::function<void()>& answered);

}  // namespace vq9sim

#endif
