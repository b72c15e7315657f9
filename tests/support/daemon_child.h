// The vq9sim daemon as a child process of the test, on a temporary device
// directory of its own (removed at the end) or on one the test names.
// Stopped with SIGTERM when the object goes, unless the test killed,
// stopped or forgot it first; killed when the thread that started it ends.
// Needs VQ9SIM_PATH.
#ifndef VQ9_TESTS_DAEMON_CHILD_H
#define VQ9_TESTS_DAEMON_CHILD_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control_channel.h"
#include "device_directory.h"

class DaemonChild {
  public:
    DaemonChild() {
        char tmpl[] = "/tmp/vq9drv-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ownsDir_ = true;
    }
    // A directory of the test's choosing, which the daemon creates if missing.
    explicit DaemonChild(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ~DaemonChild() {
        if (setEnv_) ::unsetenv(vq9platform::kDeviceDirVariable);
        Stop();
        if (ownsDir_) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    DaemonChild(const DaemonChild&) = delete;
    DaemonChild& operator=(const DaemonChild&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    pid_t Pid() const { return pid_; }

    // Runs `vq9sim serve --dir DIR` with the further arguments; with
    // maxFiles, under that descriptor limit. Ready() says when it serves.
    void Start(const std::vector<std::string>& args, rlim_t maxFiles = 0) {
        std::vector<std::string> all = {VQ9SIM_PATH, "serve", "--dir", dir_.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The daemon ends with the test's thread that started it, so that
            // a test that crashes leaves no daemon behind holding the test
            // run's output open.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            if (maxFiles) {
                const rlimit few{maxFiles, maxFiles};
                ::setrlimit(RLIMIT_NOFILE, &few);
            }
            ::execv(VQ9SIM_PATH, argv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid_, 0) << "fork failed";
    }

    // Waits (a hang guard of 30 s) until the control socket answers; false
    // when the daemon exited (its status then goes to Stop()) or never
    // answered.
    bool Ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        nlohmann::json reply;
        std::string error;
        while (!vq9sim::SendControlRequest(dir_.string(), {{"command", "state"}, {"board", 0}},
                                           &reply, &error)) {
            if (pid_ <= 0 || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Start and Ready, and the library finds the boards through
    // VQ9DRV_DEVICE_DIR until the object goes.
    void Serve(const std::vector<std::string>& args) {
        Start(args);
        ASSERT_TRUE(Ready()) << "vq9sim serve did not answer on " << dir_;
        ::setenv(vq9platform::kDeviceDirVariable, dir_.c_str(), 1);
        setEnv_ = true;
    }

    nlohmann::json State(unsigned board = 0) {
        nlohmann::json reply;
        std::string error;
        EXPECT_TRUE(vq9sim::SendControlRequest(
            dir_.string(), {{"command", "state"}, {"board", board}}, &reply, &error))
            << error;
        return reply["state"];
    }

    // `vq9sim set`: the daemon's whole answer.
    nlohmann::json Set(unsigned board, const std::string& key, const std::string& value) {
        nlohmann::json reply;
        std::string error;
        EXPECT_TRUE(vq9sim::SendControlRequest(
            dir_.string(), {{"command", "set"}, {"board", board}, {"key", key}, {"value", value}},
            &reply, &error))
            << error;
        return reply;
    }

    // SIGTERM and reap; the exit status (also of a daemon that exited by
    // itself), or -1 when none ran.
    int Stop() { return Signal(SIGTERM); }
    void Kill() { Signal(SIGKILL); }
    // For a test that stops and reaps the daemon itself.
    void Forget() { pid_ = -1; }

  private:
    int Signal(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

    std::filesystem::path dir_;
    bool ownsDir_ = false;
    bool setEnv_ = false;
    pid_t pid_ = -1;
    int status_ = -1;
};

#endif
