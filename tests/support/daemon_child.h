// The vq9sim daemon as a child process on a temporary device directory,
// which the library finds through VQ9DRV_DEVICE_DIR. Needs VQ9SIM_PATH.
#ifndef VQ9_TESTS_DAEMON_CHILD_H
#define VQ9_TESTS_DAEMON_CHILD_H

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control_channel.h"
#include "device_directory.h"

extern char** environ;

class DaemonChild {
  public:
    DaemonChild() {
        char tmpl[] = "/tmp/vq9drv-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    ~DaemonChild() {
        ::unsetenv(vq9platform::kDeviceDirVariable);
        Stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    DaemonChild(const DaemonChild&) = delete;
    DaemonChild& operator=(const DaemonChild&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    pid_t Pid() const { return pid_; }

    // Runs `vq9sim serve --dir DIR` with the further arguments and waits (as
    // a hang guard) until its control socket answers.
    void Serve(const std::vector<std::string>& args) {
        std::vector<std::string> all = {VQ9SIM_PATH, "serve", "--dir", dir_.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&pid_, VQ9SIM_PATH, nullptr, nullptr, argv.data(), environ), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        nlohmann::json reply;
        std::string error;
        while (!vq9sim::SendControlRequest(dir_.string(), {{"command", "state"}, {"board", 0}},
                                           &reply, &error)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << error;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::setenv(vq9platform::kDeviceDirVariable, dir_.c_str(), 1);
    }

    // SIGTERM and reap; the exit status, or -1 when no daemon runs.
    int Stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // For a test that stops the daemon itself.
    void Forget() { pid_ = -1; }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

#endif
