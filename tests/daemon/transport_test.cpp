// The platform layer and the driver daemon between them: enumeration of the
// device directory, requests over a board's socket, exclusive opening.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "driver_protocol.h"
#include "in_process_daemon.h"
#include "platform.h"
#include "socket_frame.h"
#include "socket_io.h"

namespace pf = vq9platform;

namespace {

// Tests the platform layer against the simulated driver daemon. The daemon serves each board as a
// Unix socket in the device directory, and pf::EnumerateInterfaces lists those sockets. OpenDevice
// connects to one and waits for an open reply. SendRequest writes a request header plus input,
// then reads a reply header plus output; failures come back through pf::LastError as errno values.
// The Requests fixture opens board 0 in SetUp and closes it in TearDown. SlowDriver swaps the
// daemon for a bare listening socket whose server thread writes wire frames by hand, to produce
// timeouts and malformed answers.
const drvreq::ReadMemIn in0x4C{0x04C};

// With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string Basename(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Runs `body` in a child process and returns its exit status.
template <typename Body>
int InChild(Body body) {
    // The child leaves through _exit with body's result, so it runs no exit handlers or static
    // destructors. WEXITSTATUS keeps only the low 8 bits, and death by a signal gives -1.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Enumeration, ListsBoardsInIndexOrderAndSkipsWhatIsNotABoard) {
    // With eleven boards, board10 must come after board9, so the listing follows the index and not
    // the name's text order.
    InProcessDaemon daemon(11);
    // board3 is replaced by a plain file: it is skipped and later boards move up.
    const std::string board3 = daemon.Server().BoardPath(3);
    // Removing the socket first lets ofstream create a regular file at the same path.
    ASSERT_EQ(::unlink(board3.c_str()), 0);
    std::ofstream(board3) << "not a socket";

    std::vector<pf::DeviceInterface> found;
    ASSERT_TRUE(pf::EnumerateInterfaces(drvreq::kInterfaceClass, &found));
    std::vector<std::string> names;
    for (const auto& d : found) names.push_back(Basename(d.path));
    EXPECT_EQ(names, (std::vector<std::string>{"board0", "board1", "board2", "board4", "board5",
                                               "board6", "board7", "board8", "board9", "board10"}));
    EXPECT_EQ(found[0].friendlyName, "Vortalis Q9 data-acquisition board 0");
    EXPECT_EQ(found[0].description, "Vortalis Q9 PCI multifunction board (simulated)");
}

TEST(Enumeration, ReportsOnlyTheNamesABoardHas) {
    char tmpl[] = "/tmp/vq9drv-test-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    vq9sim::Board a, b;
    vq9sim::BoardServer server(
        dir, {{&a, 1, std::nullopt, "desc only"}, {&b, 2, std::nullopt, std::nullopt}});
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    ::setenv(pf::kDeviceDirVariable, dir.c_str(), 1);

    std::vector<pf::DeviceInterface> found;
    ASSERT_TRUE(pf::EnumerateInterfaces(drvreq::kInterfaceClass, &found));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].friendlyName, std::nullopt);
    EXPECT_EQ(found[0].description, "desc only");
    EXPECT_EQ(found[1].friendlyName, std::nullopt);
    EXPECT_EQ(found[1].description, std::nullopt);

    // Cleanup runs only if every ASSERT above passed.
    server.Stop();
    ::unsetenv(pf::kDeviceDirVariable);
    std::filesystem::remove_all(dir);
}

TEST(Enumeration, NoDaemonEverMeansNoBoards) {
    char tmpl[] = "/tmp/vq9drv-test-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::setenv(pf::kDeviceDirVariable, dir.c_str(), 1);
    // found starts with one element, so the check also shows that enumeration clears the vector
    // before filling it.
    std::vector<pf::DeviceInterface> found(1);
    EXPECT_TRUE(pf::EnumerateInterfaces(drvreq::kInterfaceClass, &found));
    EXPECT_TRUE(found.empty());
    ::unsetenv(pf::kDeviceDirVariable);
    std::filesystem::remove_all(dir);
}

class Requests : public ::testing::Test {
  protected:
    void SetUp() override {
        device = pf::OpenDevice(daemon.Server().BoardPath(0));
        ASSERT_NE(device, pf::kInvalidDevice) << std::strerror(errno);
    }
    void TearDown() override { pf::CloseDevice(device); }

    template <typename In, typename Out>
    bool Send(uint32_t code, const In& in, Out* out) {
        uint32_t returned = 0;
        return pf::SendRequest(device, code, &in, sizeof in, out, sizeof *out, &returned);
    }

    InProcessDaemon daemon;
    pf::DeviceHandle device = pf::kInvalidDevice;
};

TEST_F(Requests, DmaCopiesMoveHostMemoryAtBothOffsets) {
    drvreq::AllocDmabOut grant{};
    ASSERT_TRUE(Send(drvreq::ALLOC_DMAB, drvreq::AllocDmabIn{64}, &grant));
    EXPECT_EQ(grant.size, 64u);

    uint8_t source[32];
    for (int i = 0; i < 32; ++i) source[i] = static_cast<uint8_t>(0xA0 + i);
    drvreq::DmaMemIn write{};
    write.id = grant.id;
    write.hostAddr = reinterpret_cast<uintptr_t>(source);
    // The write copies source[4..19] to buffer[8..23]. So bytes[8] = 0xA4 and bytes[23] = 0xA0 +
    // 19 = 0xB3, while bytes 7 and 24 keep their 0.
    write.srcOffset = 4;  // host offset
    write.dstOffset = 8;  // DMA offset
    write.count = 16;
    // Starting at 99 shows that a request with no output sets returned to 0.
    uint32_t returned = 99;
    ASSERT_TRUE(pf::SendRequest(device, drvreq::WRITE_DMA_MEM, &write, sizeof write, nullptr, 0,
                                &returned));
    EXPECT_EQ(returned, 0u);
    {
        // The board's mutex is held while the buffer is read, as the daemon's side also uses that
        // buffer.
        std::lock_guard<std::recursive_mutex> lock(daemon.Board().Mutex());
        const std::vector<uint8_t>& bytes = *daemon.Board().Dma().Buffer(grant.id);
        EXPECT_EQ(bytes[7], 0);
        EXPECT_EQ(bytes[8], 0xA4);
        EXPECT_EQ(bytes[23], 0xB3);
        EXPECT_EQ(bytes[24], 0);
    }

    uint8_t target[32] = {};
    drvreq::DmaMemIn read{};
    read.id = grant.id;
    read.hostAddr = reinterpret_cast<uintptr_t>(target);
    // The read copies buffer[8..23] back into target[2..17], which must match source[4..19];
    // target[1] and target[18] stay 0.
    read.srcOffset = 8;  // DMA offset
    read.dstOffset = 2;  // host offset
    read.count = 16;
    ASSERT_TRUE(
        pf::SendRequest(device, drvreq::READ_DMA_MEM, &read, sizeof read, nullptr, 0, &returned));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(target[1], 0);
    EXPECT_EQ(0, std::memcmp(target + 2, source + 4, 16));
    EXPECT_EQ(target[18], 0);
}

TEST_F(Requests, RejectedRequestsReportTheDriversErrorAndKeepTheHandleUsable) {
    drvreq::ReadMemOut value{0x55};
    struct Case {
        uint32_t code;
        uint32_t address;
        uint32_t error;
    };
    // Offset 0x200 lies past the register space and 0x0FE is not a multiple of 4, so both give
    // EINVAL. An unknown request code gives ENOTTY.
    for (const Case& c : {Case{drvreq::READ_MEM, 0x200, EINVAL},  // outside the register space
                          Case{drvreq::READ_MEM, 0x0FE, EINVAL},  // not word aligned
                          Case{drvreq::WAIT_NOTIFY + 0x1000, 0, ENOTTY}}) {
        // Clearing the last error first keeps an error left from earlier from passing the check.
        pf::SetLastError(0);
        EXPECT_FALSE(Send(c.code, drvreq::ReadMemIn{c.address}, &value)) << std::hex << c.code;
        EXPECT_EQ(pf::LastError(), c.error) << std::hex << c.code;
    }
    // A frame larger than the daemon takes is refused before it is sent.
    drvreq::GetAddressOut address{7};
    // An output size of kMaxRequestBytes + 1 is refused with EINVAL before anything is sent.
    EXPECT_FALSE(pf::SendRequest(device, drvreq::GET_ADDRESS, nullptr, 0, &address,
                                 pf::kMaxRequestBytes + 1, nullptr));
    EXPECT_EQ(pf::LastError(), static_cast<uint32_t>(EINVAL));

    // The injected EIO covers GET_ADDRESS only. The failed call also resets returned from 5 to 0.
    daemon.Driver().FailRequests(drvreq::GET_ADDRESS, EIO);
    uint32_t returned = 5;
    EXPECT_FALSE(pf::SendRequest(device, drvreq::GET_ADDRESS, nullptr, 0, &address, sizeof address,
                                 &returned));
    EXPECT_EQ(pf::LastError(), static_cast<uint32_t>(EIO));
    EXPECT_EQ(returned, 0u);

    // After every failure above, a READ_MEM on the same handle still works.
    daemon.Board().WriteReg(0x04C, 0x12345678);
    EXPECT_TRUE(Send(drvreq::READ_MEM, drvreq::ReadMemIn{0x04C}, &value));
    EXPECT_EQ(value.value, 0x12345678u);
}

TEST_F(Requests, ThreadsSharingAHandleGetTheirOwnAnswers) {
    // Each of the two threads reads its own register 200 times through the shared handle. A reply
    // handed to the wrong thread shows up as a wrong value and is counted.
    auto reader = [this](uint32_t offset, uint32_t expected, std::atomic<int>* wrong) {
        for (int i = 0; i < 200; ++i) {
            drvreq::ReadMemOut v{0};
            if (!Send(drvreq::READ_MEM, drvreq::ReadMemIn{offset}, &v) || v.value != expected) {
                ++*wrong;
            }
        }
    };
    daemon.Board().WriteReg(0x04C, 0x1111);
    daemon.Board().WriteReg(0x0C8, 0x2222);
    std::atomic<int> wrong{0};
    std::thread a(reader, 0x04C, 0x1111, &wrong);
    std::thread b(reader, 0x0C8, 0x2222, &wrong);
    a.join();
    b.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(Requests, AnotherProcessIsRefusedWhileAnyHandleIsOpen) {
    const std::string path = daemon.Server().BoardPath(0);
    auto openInChild = [&path] {
        const pf::DeviceHandle h = pf::OpenDevice(path);
        // The child reports the open error as its exit status, so the comparison sees only the
        // error's low 8 bits.
        if (h == pf::kInvalidDevice) return static_cast<int>(pf::LastError());
        pf::CloseDevice(h);
        return 0;
    };

    // A second handle of this process is fine.
    const pf::DeviceHandle second = pf::OpenDevice(path);
    ASSERT_NE(second, pf::kInvalidDevice);
    // Opening is exclusive per process: two handles of this process count as 2. The child is
    // refused while either of them is open.
    EXPECT_EQ(daemon.Server().OpenHandles(0), 2u);
    EXPECT_EQ(InChild(openInChild), static_cast<int>(pf::kErrSharingViolation));
    pf::CloseDevice(second);
    EXPECT_EQ(InChild(openInChild), static_cast<int>(pf::kErrSharingViolation));

    pf::CloseDevice(device);
    device = pf::kInvalidDevice;
    // The daemon processes the close on its own side, so the test waits for its count to reach 0
    // before the child tries.
    ASSERT_TRUE(daemon.WaitOpenHandles(0, 0));
    EXPECT_EQ(InChild(openInChild), 0);
}

TEST_F(Requests, DmaBuffersOfAClosedHandleAreFreed) {
    drvreq::AllocDmabOut grant{};
    ASSERT_TRUE(Send(drvreq::ALLOC_DMAB, drvreq::AllocDmabIn{16}, &grant));
    pf::CloseDevice(device);
    device = pf::kInvalidDevice;
    ASSERT_TRUE(daemon.WaitOpenHandles(0, 0));
    std::lock_guard<std::recursive_mutex> lock(daemon.Board().Mutex());
    // Closing the handle freed the buffer, so its id no longer finds one.
    EXPECT_EQ(daemon.Board().Dma().Buffer(grant.id), nullptr);
}

TEST_F(Requests, DisconnectEndsAWaitForANotificationAndEveryLaterRequest) {
    std::promise<bool> waited;
    std::thread waiter([&] {
        drvreq::NotifyRecord record{};
        waited.set_value(pf::SendRequest(device, drvreq::WAIT_NOTIFY, nullptr, 0, &record,
                                         sizeof record, nullptr));
    });
    std::future<bool> result = waited.get_future();
    // No notification comes: the wait is still pending (this is no timing check).
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Disconnecting from another thread ends the pending wait with false. It also marks the handle
    // lost, so the next request fails with EPIPE and leaves value at 0x55.
    pf::DisconnectDevice(device);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the wait was not ended";
    waiter.join();
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(pf::DeviceLost(device));
    drvreq::ReadMemOut value{0x55};
    EXPECT_FALSE(Send(drvreq::READ_MEM, drvreq::ReadMemIn{0x04C}, &value));
    EXPECT_EQ(pf::LastError(), static_cast<uint32_t>(EPIPE));
    EXPECT_EQ(value.value, 0x55u);
}

// A driver socket whose other end takes connections and requests but
// answers only when the test says so: a driver that stopped, then resumed.
class SlowDriver : public ::testing::Test {
  protected:
    // The socket listens with a backlog of 4 but accepts only when a test's server thread does, so
    // connections queue unanswered.
    void SetUp() override {
        char tmpl[] = "/tmp/vq9drv-test-XXXXXX";
        dir = ::mkdtemp(tmpl);
        path = dir + "/board0";
        listenFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr;
        size_t len = 0;
        ASSERT_TRUE(pf::FillUnixAddress(path, &addr, &len));
        ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(::listen(listenFd, 4), 0);
    }
    void TearDown() override {
        ::shutdown(listenFd, SHUT_RDWR);  // ends an accept still waiting
        if (server.joinable()) server.join();
        ::close(listenFd);
        std::filesystem::remove_all(dir);
    }

    std::string dir, path;
    int listenFd = -1;
    std::thread server;
};

TEST_F(SlowDriver, OpenThatGetsNoAnswerFailsWithATimeOut) {
    // Nothing accepts: the connection waits in the backlog, unanswered.
    pf::SetLastError(0);
    // The connect lands in the backlog and no open reply ever arrives, so the open times out with
    // ETIMEDOUT.
    EXPECT_EQ(pf::OpenDevice(path), pf::kInvalidDevice);
    EXPECT_EQ(pf::LastError(), static_cast<uint32_t>(ETIMEDOUT));
}

TEST_F(SlowDriver, UnansweredRequestTimesOutAndItsLateAnswerIsNeverTakenForTheNext) {
    std::promise<void> clientGaveUp;
    std::atomic<size_t> bytesAfterFirst{0};
    server = std::thread([&] {
        // The server grants the open and reads one READ_MEM request. It answers with 0xDEAD only
        // after the client has given up, then counts any bytes the client sends later.
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0) return;
        const pf::wire::OpenReply granted{0};
        pf::WriteAll(fd, &granted, sizeof granted);
        pf::wire::RequestHeader header;
        drvreq::ReadMemIn in;
        if (pf::ReadAll(fd, &header, sizeof header) && pf::ReadAll(fd, &in, sizeof in)) {
            clientGaveUp.get_future().wait();
            const pf::wire::ReplyHeader reply{1, 0, 4};
            const drvreq::ReadMemOut late{0xDEAD};
            pf::WriteAll(fd, &reply, sizeof reply);
            pf::WriteAll(fd, &late, sizeof late);
        }
        char byte;
        while (::recv(fd, &byte, 1, 0) == 1) ++bytesAfterFirst;
        ::close(fd);
    });

    const pf::DeviceHandle device = pf::OpenDevice(path);
    ASSERT_NE(device, pf::kInvalidDevice) << std::strerror(errno);
    drvreq::ReadMemOut value{0x55};
    EXPECT_FALSE(pf::SendRequest(device, drvreq::READ_MEM, &in0x4C, sizeof in0x4C, &value,
                                 sizeof value, nullptr));
    EXPECT_EQ(pf::LastError(), static_cast<uint32_t>(ETIMEDOUT));
    // A timed-out request marks the handle lost.
    EXPECT_TRUE(pf::DeviceLost(device));
    // Only now may the server write its answer, so the answer is sure to be late.
    clientGaveUp.set_value();

    // The next request fails at once: it is not sent, and the late answer
    // is not read as its own.
    EXPECT_FALSE(pf::SendRequest(device, drvreq::READ_MEM, &in0x4C, sizeof in0x4C, &value,
                                 sizeof value, nullptr));
    EXPECT_EQ(pf::LastError(), static_cast<uint32_t>(EPIPE));
    EXPECT_EQ(value.value, 0x55u);
    pf::CloseDevice(device);
    server.join();
    // The server received nothing after the first request, so the second was never sent.
    EXPECT_EQ(bytesAfterFirst, 0u);
}

// A fetch hands out whole entries only. The entries land in place, so an
// answer that carries a part of one (or more than its count hands out) puts
// the handle out of step; the byte counts of sound answers pass.
TEST_F(SlowDriver, FetchAnswerWithPartOfAnEntryIsAProtocolError) {
    // Each entry is 12 bytes and the caller's buffer has 3 slots (36 bytes).
    constexpr uint32_t kEntry = 12, kSlots = 3;
    struct Case {
        const char* what;
        uint32_t count;  // the driver's byte count for the record
        uint32_t bytes;  // entry bytes that follow it
        bool sound;
    };
    // count is the record's byte count, the header bytes plus entry bytes. For "an entry and a
    // half" the count promises 12 entry bytes but 18 follow. For "more than the count" 24 follow a
    // count for 12.
    const Case cases[] = {
        {"two entries", drvreq::FetchHeaderBytes(kSlots) + 2 * kEntry, 2 * kEntry, true},
        {"none", drvreq::FetchHeaderBytes(kSlots), 0, true},
        {"an entry and a half", drvreq::FetchHeaderBytes(kSlots) + kEntry, kEntry + kEntry / 2,
         false},
        {"a count of one and a half", drvreq::FetchHeaderBytes(kSlots) + kEntry + kEntry / 2,
         kEntry + kEntry / 2, false},
        {"more than the count", drvreq::FetchHeaderBytes(kSlots) + kEntry, 2 * kEntry, false},
    };
    server = std::thread([&] {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) return;
            const pf::wire::OpenReply granted{0};
            pf::WriteAll(fd, &granted, sizeof granted);
            pf::wire::RequestHeader header;
            pf::wire::FetchEntriesRequest request;
            if (pf::ReadAll(fd, &header, sizeof header) &&
                pf::ReadAll(fd, &request, sizeof request)) {
                // The reply's length covers the 4-byte count plus the entry bytes, which matches
                // what is written after it.
                const pf::wire::ReplyHeader reply{1, 0, 4 + cases[i].bytes};
                std::vector<uint8_t> entries(cases[i].bytes, 0xE0);
                pf::WriteAll(fd, &reply, sizeof reply);
                pf::WriteAll(fd, &cases[i].count, sizeof cases[i].count);
                pf::WriteAll(fd, entries.data(), entries.size());
            }
            char byte;
            // Reading until the client closes keeps this end open until the client is done.
            while (::recv(fd, &byte, 1, 0) == 1) {
            }
            ::close(fd);
        }
    });
    // The server thread accepts one connection per case, in the same order as this loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pf::DeviceHandle device = pf::OpenDevice(path);
        ASSERT_NE(device, pf::kInvalidDevice) << std::strerror(errno);
        uint8_t entries[kSlots * kEntry];
        uint32_t returned = 77;
        const bool ok =
            pf::FetchFifoEntries(device, drvreq::kBoardIrqBase, kSlots, kEntry, entries, &returned);
        EXPECT_EQ(ok, c.sound);
        EXPECT_EQ(pf::DeviceLost(device), !c.sound);
        if (c.sound) {
            EXPECT_EQ(returned, c.count);
        } else {
            EXPECT_EQ(pf::LastError(), static_cast<uint32_t>(EPROTO));
            EXPECT_EQ(returned, 0u);
        }
        pf::CloseDevice(device);
    }
}

TEST(Server, ReplacesAStaleSocketButNotALiveOne) {
    InProcessDaemon daemon;
    const std::string dir = daemon.Dir();
    vq9sim::Board other;
    vq9sim::BoardServer second(dir, {vq9sim::DefaultServedBoard(&other, 0)});
    std::string error;
    // A second server on the same directory is refused while the first still answers, and the
    // first keeps serving.
    EXPECT_FALSE(second.Start(&error));
    EXPECT_NE(error.find("another running server"), std::string::npos) << error;
    const pf::DeviceHandle first = pf::OpenDevice(daemon.Server().BoardPath(0));
    EXPECT_NE(first, pf::kInvalidDevice);
    pf::CloseDevice(first);

    // A socket left behind by a server that died: nothing answers on it.
    daemon.Server().Stop();
    std::filesystem::create_directories(daemon.Server().ClassDirectory());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    size_t len = 0;
    ASSERT_TRUE(pf::FillUnixAddress(daemon.Server().BoardPath(0), &addr, &len));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ::close(fd);
    EXPECT_TRUE(second.Start(&error)) << error;
    struct stat st;
    ASSERT_EQ(::stat(second.BoardPath(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DeviceDirectory, PrivateRuntimeDirectoryIsCreatedOwnerOnlyAndRefusedWhenForeign) {
    char tmpl[] = "/tmp/vq9drv-test-XXXXXX";
    const std::string runtime = ::mkdtemp(tmpl);
    ::unsetenv(pf::kDeviceDirVariable);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    std::string dir;
    // With the device directory variable unset, the directory is $XDG_RUNTIME_DIR/vq9drv, created
    // with mode 0700.
    ASSERT_TRUE(pf::ResolveDeviceDirectory(&dir));
    EXPECT_EQ(dir, runtime + "/vq9drv");
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    if (::geteuid() == 0) {  // only root can hand the directory to someone else
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        errno = 0;
        // Once the directory belongs to another user (uid 65534 here), resolving it fails with
        // EPERM.
        EXPECT_FALSE(pf::ResolveDeviceDirectory(&dir));
        EXPECT_EQ(errno, EPERM);
    }
    std::filesystem::remove_all(runtime);
}

TEST(Threads, WaitEndsWhenTheThreadMarksItsEnd) {
    std::atomic<bool> finish{false};
    std::atomic<pf::ThreadHandle> self{0};
    std::thread t([&] {
        // The handle is the thread's pthread_self. The thread spins until finish is set, then
        // marks its end.
        self = static_cast<pf::ThreadHandle>(::pthread_self());
        while (!finish) std::this_thread::yield();
        pf::MarkThreadEnding();
    });
    while (self == 0) std::this_thread::yield();
    // While the thread spins, a short wait times out. Once finish is set, the long wait sees the
    // marked end, and a 0 handle makes the wait fail.
    EXPECT_EQ(pf::WaitForThread(self, 20), pf::WaitResult::TimedOut);
    finish = true;
    EXPECT_EQ(pf::WaitForThread(self, 60000), pf::WaitResult::Ended);
    pf::CloseThread(self);
    t.join();
    EXPECT_EQ(pf::WaitForThread(0, 0), pf::WaitResult::Failed);
}

}  // namespace
