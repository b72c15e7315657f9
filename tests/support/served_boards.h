// Simulated boards on manual clocks, served in this process on a temporary
// device directory, for tests that load the library themselves and so
// cannot call it to tidy up as InProcessDaemon does.
#ifndef VQ9_TESTS_SERVED_BOARDS_H
#define VQ9_TESTS_SERVED_BOARDS_H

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

class ServedBoards {
  public:
    explicit ServedBoards(unsigned boards = 1) {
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
    ~ServedBoards() {
        server_->Stop();
        ::unsetenv(vq9platform::kDeviceDirVariable);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ServedBoards(const ServedBoards&) = delete;
    ServedBoards& operator=(const ServedBoards&) = delete;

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
    std::string dir_;
    std::vector<std::unique_ptr<vq9sim::Board>> boards_;
    std::unique_ptr<vq9sim::BoardServer> server_;
};

#endif
