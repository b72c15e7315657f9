/*
 * Measures a bare socket round trip. The constructor forks a child that reads a fixed-size request
 * and writes a fixed-size answer until either fails, and Exchange is the parent's side. The
 * destructor closes the parent's end, which ends the child, then reaps it.
 */
#include "ping_pong.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "socket_io.h"

namespace bench {

PingPong::PingPong(size_t requestBytes, size_t answerBytes)
    : request_(requestBytes), answer_(answerBytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
        ::close(fds[0]);
        while (vq9platform::ReadAll(fds[1], request_.data(), request_.size()) &&
               vq9platform::WriteAll(fds[1], answer_.data(), answer_.size())) {
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (child_ < 0) {
        ::close(fds[0]);
        return;
    }
    fd_ = fds[0];
}

PingPong::~PingPong() {
    if (fd_ >= 0) ::close(fd_);  // the child reads end of file and ends
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
}

void PingPong::Exchange() {
    vq9platform::WriteAll(fd_, request_.data(), request_.size());
    vq9platform::ReadAll(fd_, answer_.data(), answer_.size());
}

}  // namespace bench
