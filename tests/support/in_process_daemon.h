// Simulated boards served in this process on a temporary device directory,
// which the library finds through VQ9DRV_DEVICE_DIR.
#ifndef VQ9_TESTS_IN_PROCESS_DAEMON_H
#define VQ9_TESTS_IN_PROCESS_DAEMON_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_server.h"
#include "device_directory.h"
#include "vq9drv.h"

class InProcessDaemon {
  public:
    explicit InProcessDaemon(unsigned boards = 1) {
        char tmpl[] = "/tmp/vq9drv-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::vector<vq9sim::ServedBoard> served;
        for (unsigned i = 0; i < boards; ++i) {
            boards_.push_back(std::make_unique<vq9sim::Board>());
            served.push_back(vq9sim::DefaultServedBoard(boards_.back().get(), i));
        }
        server_ = std::make_unique<vq9sim::BoardServer>(dir_, served);
        std::string error;
        EXPECT_TRUE(server_->Start(&error)) << error;
        ::setenv(vq9platform::kDeviceDirVariable, dir_.c_str(), 1);
    }
    ~InProcessDaemon() {
        LeaveLibraryClean();
        server_->Stop();
        ::unsetenv(vq9platform::kDeviceDirVariable);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    InProcessDaemon(const InProcessDaemon&) = delete;
    InProcessDaemon& operator=(const InProcessDaemon&) = delete;

    vq9sim::Board& Board(unsigned i = 0) { return *boards_.at(i); }
    vq9sim::Driver& Driver(unsigned i = 0) { return server_->DriverOf(i); }
    vq9sim::BoardServer& Server() { return *server_; }
    const std::string& Dir() const { return dir_; }

    // Waits (as a hang guard, not a timing check) until board i has `n`
    // handles open; the server notices a closed handle asynchronously.
    bool WaitOpenHandles(unsigned i, unsigned n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server_->OpenHandles(i) != n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

  private:
    // The library keeps its board list, and so the paths into this
    // directory, until its last open board closes, also after a failed
    // open. Close every board and drop the list, so that the next test's
    // library enumerates afresh.
    void LeaveLibraryClean() {
        for (uint32_t h = 0; h < 16; ++h) VQ9_CloseBoard(h);
        if (boards_.empty()) return;
        VQ9_OpenBoard(0, 0, nullptr, 0);
        VQ9_CloseBoard(0);
    }

    std::string dir_;
    std::vector<std::unique_ptr<vq9sim::Board>> boards_;
    std::unique_ptr<vq9sim::BoardServer> server_;
};

#endif
