// The vq9sim daemon as a child process of the test on a directory of its
// choosing (with a descriptor limit if it likes), ready once its control
// socket answers; stopped (SIGTERM) when the object goes, unless the test
// killed or stopped it first.
#ifndef VQ9_TESTS_SIM_DAEMON_H
#define VQ9_TESTS_SIM_DAEMON_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control_channel.h"

class SimDaemon {
  public:
    // Runs `vq9sim serve --dir dir` with `args` added; with maxFiles, under
    // that descriptor limit.
    SimDaemon(const std::string& dir, const std::vector<std::string>& args, rlim_t maxFiles = 0)
        : dir_(dir) {
        std::vector<std::string> all = {VQ9SIM_PATH, "serve", "--dir", dir};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (maxFiles) {
                const rlimit few{maxFiles, maxFiles};
                ::setrlimit(RLIMIT_NOFILE, &few);
            }
            ::execv(VQ9SIM_PATH, argv.data());
            ::_exit(127);
        }
    }
    ~SimDaemon() {
        if (pid_ > 0) Stop();
    }
    SimDaemon(const SimDaemon&) = delete;
    SimDaemon& operator=(const SimDaemon&) = delete;

    // Waits (a hang guard of 30 s) until the control socket answers; false
    // when the daemon exited or never answered.
    bool Ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        nlohmann::json reply;
        std::string error;
        while (!vq9sim::SendControlRequest(dir_, {{"command", "state"}, {"board", 0}}, &reply,
                                           &error)) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    nlohmann::json State(unsigned board = 0) {
        nlohmann::json reply;
        std::string error;
        EXPECT_TRUE(vq9sim::SendControlRequest(dir_, {{"command", "state"}, {"board", board}},
                                               &reply, &error))
            << error;
        return reply["state"];
    }

    void Kill() { Signal(SIGKILL); }

    // SIGTERM, and the exit status (also of a daemon that exited by itself).
    int Stop() { return Signal(SIGTERM); }

    pid_t Pid() const { return pid_; }

  private:
    int Signal(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

#endif
