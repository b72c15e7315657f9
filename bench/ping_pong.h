// The floor of a driver request: a bare ping-pong over a Unix-domain stream
// socket between this process and a child that only echoes, with the bytes
// of one READ_MEM exchange (request frame and answer frame).
#ifndef VQ9_BENCH_PING_PONG_H
#define VQ9_BENCH_PING_PONG_H

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace bench {

class PingPong {
  public:
    // Forks the echoing child; call it before any thread starts.
    PingPong(size_t requestBytes, size_t answerBytes);
    ~PingPong();
    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;

    bool Ok() const { return child_ > 0; }
    pid_t Child() const { return child_; }
    // One round trip.
    void Exchange();

  private:
    std::vector<char> request_;
    std::vector<char> answer_;
    int fd_ = -1;
    pid_t child_ = -1;
};

}  // namespace bench

#endif
