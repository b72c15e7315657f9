/*
 * Runs a simulator program as a child process that serves a given number of boards in a fresh
 * temporary directory. The constructor polls the child's control socket until it answers. The
 * destructor stops and reaps the child, then removes the directory. BoardPath builds the socket
 * path of one board inside it.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "control_channel.h"
#include "device_directory.h"
#include "driver_protocol.h"

namespace bench {

DaemonProcess::DaemonProcess(const std::string& program, unsigned boards) {
    char tmpl[] = "/tmp/vq9bench-XXXXXX";
    // If the directory cannot be created, no child is started and Ready stays false.
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string count = std::to_string(boards);
    pid_ = ::fork();
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        // Only standard output is discarded; standard error stays attached.
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ::execl(program.c_str(), program.c_str(), "serve", "--dir", dir_.c_str(), "--boards",
                count.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) return;
    // Bounded: a daemon that does not come up within ten seconds is reported.
    for (int i = 0; i < 1000 && !ready_; ++i) {
        nlohmann::json reply;
        std::string error;
        // Readiness needs both a delivered request and a reply whose "ok" is true; board 0's state
        // is what is asked for.
        ready_ = vq9sim::SendControlRequest(dir_, {{"command", "state"}, {"board", 0}}, &reply,
                                            &error) &&
                 reply.value("ok", false);
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

DaemonProcess::~DaemonProcess() {
    // pid_ stays at or below zero when fork failed, so only a started child is signalled and
    // reaped.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string DaemonProcess::BoardPath(unsigned board) const {
    return dir_ + "/" + vq9platform::ClassDirectoryName(drvreq::kInterfaceClass) + "/" +
           vq9platform::BoardSocketName(board);
}

}  // namespace bench
