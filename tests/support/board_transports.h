// Simulated boards described by a daemon configuration file, served to the
// library by one of its transports, each with a view of the boards
// (BoardUnderTest):
//  Daemon     `vq9sim serve` as a child process; the library finds its
//             boards through VQ9DRV_DEVICE_DIR, the view opens a board's
//             socket as the library does.
//  InProcess  VQ9DRV_SIMULATE names the file: the library loads the
//             simulator module; the view opens a driver session through
//             the module's table once the library has made the simulation.
// The library reads the variables when it first enumerates, so a test
// process serves one transport's boards at most once before that.
// Needs VQ9SIM_PATH and VQ9SIM_MODULE_PATH.
#ifndef VQ9_TESTS_BOARD_TRANSPORTS_H
#define VQ9_TESTS_BOARD_TRANSPORTS_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "board_under_test.h"
#include "daemon_child.h"
#include "device_directory.h"
#include "driver_protocol.h"
#include "inprocess_module_abi.h"
#include "platform.h"
#include "vq9drv.h"

enum class Transport { Daemon, InProcess };

inline std::ostream& operator<<(std::ostream& os, Transport t) {
    return os << (t == Transport::Daemon ? "Daemon" : "InProcess");
}

class BoardTransport {
  public:
    virtual ~BoardTransport() = default;
    // A view of board `index`; the library must hold a board of the
    // simulation open while it is used.
    virtual std::unique_ptr<BoardUnderTest> Board(unsigned index) = 0;
};

class DaemonTransport : public BoardTransport {
  public:
    explicit DaemonTransport(const std::string& configJson) {
        const std::string config = (daemon_.Dir() / "boards.json").string();
        std::ofstream(config) << configJson;
        const size_t boards = nlohmann::json::parse(configJson).at("boards").size();
        daemon_.Serve({"--boards", std::to_string(boards), "--config", config});
    }

    std::unique_ptr<BoardUnderTest> Board(unsigned index) override {
        const std::string path =
            (daemon_.Dir() / vq9platform::ClassDirectoryName(drvreq::kInterfaceClass) /
             vq9platform::BoardSocketName(index))
                .string();
        return std::make_unique<SocketBoard>(path);
    }

  private:
    class SocketBoard : public BoardUnderTest {
      public:
        explicit SocketBoard(const std::string& path) : device_(vq9platform::OpenDevice(path)) {
            EXPECT_NE(device_, vq9platform::kInvalidDevice) << "cannot open " << path;
        }
        ~SocketBoard() override {
            if (device_ != vq9platform::kInvalidDevice) vq9platform::CloseDevice(device_);
        }

      protected:
        bool Request(uint32_t code, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize) override {
            return vq9platform::SendRequest(device_, code, in, inSize, out, outSize, nullptr);
        }

      private:
        vq9platform::DeviceHandle device_;
    };

    DaemonChild daemon_;
};

class InProcessTransport : public BoardTransport {
  public:
    explicit InProcessTransport(const std::string& configJson) {
        char tmpl[] = "/tmp/vq9drv-simulate-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const std::string config = dir_ + "/boards.json";
        std::ofstream(config) << configJson;
        ::setenv(vq9platform::kSimulateVariable, config.c_str(), 1);
        // No board of a daemon can be found from here.
        ::setenv(vq9platform::kDeviceDirVariable, (dir_ + "/no-daemon").c_str(), 1);
    }
    ~InProcessTransport() override {
        ::unsetenv(vq9platform::kSimulateVariable);
        ::unsetenv(vq9platform::kDeviceDirVariable);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::unique_ptr<BoardUnderTest> Board(unsigned index) override {
        // The module the library loaded, not a second copy of it.
        void* module = ::dlopen(VQ9SIM_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
        if (!module) {
            ADD_FAILURE() << "the library has not loaded " << VQ9SIM_MODULE_PATH;
            return nullptr;
        }
        auto table = reinterpret_cast<const Vq9SimulatorModule* (*)()>(
            ::dlsym(module, vq9platform::kSimulatorModuleEntry));
        auto latest =
            reinterpret_cast<void* (*)()>(::dlsym(module, vq9platform::kLatestSimulationEntry));
        ::dlclose(module);
        if (!table || !latest || !latest()) {
            ADD_FAILURE() << "no simulation in " << VQ9SIM_MODULE_PATH;
            return nullptr;
        }
        return std::make_unique<ModuleBoard>(*table(), latest(), index);
    }

  private:
    class ModuleBoard : public BoardUnderTest {
      public:
        ModuleBoard(const Vq9SimulatorModule& module, void* simulation, unsigned index)
            : module_(module), handle_(module.open(simulation, index)) {
            EXPECT_NE(handle_, nullptr) << "no board " << index << " in the simulation";
        }
        ~ModuleBoard() override {
            if (handle_) module_.close(handle_);
        }

      protected:
        bool Request(uint32_t code, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize) override {
            // Register requests go as they are: one piece each way.
            const Vq9SimBytes input{const_cast<void*>(in), inSize};
            const Vq9SimBytes output{out, outSize};
            uint32_t returned = 0, error = 0;
            return handle_ && module_.request(handle_, code, &input, in ? 1 : 0, &output,
                                              out ? 1 : 0, &returned, &error) == 1;
        }

      private:
        const Vq9SimulatorModule& module_;
        void* handle_;
    };

    std::string dir_;
};

inline std::unique_ptr<BoardTransport> ServeBoards(Transport transport,
                                                   const std::string& configJson) {
    if (transport == Transport::Daemon) return std::make_unique<DaemonTransport>(configJson);
    return std::make_unique<InProcessTransport>(configJson);
}

// Boards served by the transport of the test's parameter; every board the
// test left open is closed before they go.
template <typename Param = Transport>
class BoardTransportTest : public ::testing::TestWithParam<Param> {
  protected:
    ~BoardTransportTest() override {
        for (uint32_t h = 0; h < 16; ++h) VQ9_CloseBoard(h);
    }

    void Serve(Transport transport, const std::string& configJson = R"({"boards": [{}]})") {
        transport_ = ServeBoards(transport, configJson);
    }
    BoardTransport& Boards() { return *transport_; }

  private:
    std::unique_ptr<BoardTransport> transport_;
};

#endif
