// vq9sim serving boards as a process of its own, on a private device
// directory, for as long as the object lives.
#ifndef VQ9_BENCH_DAEMON_PROCESS_H
#define VQ9_BENCH_DAEMON_PROCESS_H

#include <sys/types.h>

#include <string>

namespace bench {

class DaemonProcess {
  public:
    DaemonProcess(const std::string& program, unsigned boards);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // True once the daemon answers on its control socket.
    bool Ready() const { return ready_; }
    const std::string& Dir() const { return dir_; }
    pid_t Pid() const { return pid_; }
    std::string BoardPath(unsigned board) const;

  private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace bench

#endif
