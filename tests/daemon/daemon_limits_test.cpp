// The daemon against clients that ask too much: sizes past the limits,
// frames past the transport's limit, failed allocations and thread starts,
// too many connections and no descriptors left. Each client is answered or
// dropped, and the board serves the others on.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "control_channel.h"
#include "daemon_child.h"
#include "driver_protocol.h"
#include "request_loop.h"
#include "served_boards.h"
#include "socket_frame.h"
#include "socket_io.h"

namespace wire = vq9platform::wire;

namespace {

// A board connection spoken to frame by frame, as a hostile client would.
class RawClient {
  public:
    // openError_ stays -1 unless the address fits, the connect succeeds and a whole OpenReply
    // arrives; the 20 s receive bound turns a hang into that failure.
    explicit RawClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Hang guard: every answer the tests wait for comes at once or not at all.
        const timeval bound{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sockaddr_un addr;
        size_t len = 0;
        wire::OpenReply reply{};
        if (vq9platform::FillUnixAddress(path, &addr, &len) &&
            ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(len)) == 0 &&
            vq9platform::ReadAll(fd_, &reply, sizeof reply)) {
            openError_ = static_cast<int>(reply.error);
        }
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // -1 when no open answer came.
    int OpenError() const { return openError_; }

    // Sends one frame; the answer's errno (0 on success), or -1 when the
    // daemon dropped the connection.
    int Request(uint32_t code, const void* in, uint32_t inLength, uint32_t outCapacity,
                std::vector<uint8_t>* out = nullptr) {
        // Sends the header and then the body, reads the reply header, and always drains its
        // `returned` bytes even for an error, so the next frame starts aligned. Any short write or
        // read counts as a dropped connection.
        const wire::RequestHeader header{code, inLength, outCapacity};
        wire::ReplyHeader reply{};
        if (!vq9platform::WriteAll(fd_, &header, sizeof header) ||
            !vq9platform::WriteAll(fd_, in, inLength) ||
            !vq9platform::ReadAll(fd_, &reply, sizeof reply)) {
            return -1;
        }
        std::vector<uint8_t> bytes(reply.returned);
        if (!vq9platform::ReadAll(fd_, bytes.data(), bytes.size())) return -1;
        if (out) *out = std::move(bytes);
        return reply.success ? 0 : static_cast<int>(reply.error);
    }

    // Sends the whole object as the body, sized by sizeof(In).
    template <typename In>
    int Request(uint32_t code, const In& in, uint32_t outCapacity = 64,
                std::vector<uint8_t>* out = nullptr) {
        return Request(code, &in, sizeof in, outCapacity, out);
    }

    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
    int openError_ = -1;
};

// Copies the grant out only on success, and only when the caller asked for it.
int AllocDma(RawClient& client, uint32_t size, drvreq::AllocDmabOut* grant = nullptr) {
    std::vector<uint8_t> out;
    const int error = client.Request(drvreq::ALLOC_DMAB, drvreq::AllocDmabIn{size},
                                     sizeof(drvreq::AllocDmabOut), &out);
    if (error == 0 && grant) std::memcpy(grant, out.data(), sizeof *grant);
    return error;
}

// A READ_MEM at offset 0 answering 0 is taken as the connection still being served.
bool Alive(RawClient& client) {
    return client.Request(drvreq::READ_MEM, drvreq::ReadMemIn{0}) == 0;
}

// A control client the daemon cannot serve gets the control channel's own
// failure reply, naming the reason.
void ExpectControlRefused(const std::string& dir, int error) {
    // Reads the daemon's state over the control channel; the channel itself must work, while the
    // reply carries ok false and the strerror text of `error`.
    nlohmann::json reply;
    std::string failure;
    ASSERT_TRUE(
        vq9sim::SendControlRequest(dir, {{"command", "state"}, {"board", 0}}, &reply, &failure))
        << failure;
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply.value("error", "").find(std::strerror(error)), std::string::npos) << reply;
}

// Zero is EINVAL; 0xFFFFFFFF and 0xFFFFFFFD are ENOMEM rather than wrapping to a small buffer; 16
// MiB + 1 is one byte past the largest single buffer.
TEST(DaemonLimits, DmaSizesPastTheLimitsAreRefusedBeforeAnythingIsAllocated) {
    ServedBoards served;
    RawClient client(served.Server().BoardPath(0));
    ASSERT_EQ(client.OpenError(), 0);

    struct Case {
        uint32_t size;
        int error;
    };
    // Sizes near 2^32 once rounded up to a 0-byte buffer reported as granted.
    for (const Case& c : {Case{0, EINVAL}, Case{0xFFFFFFFFu, ENOMEM}, Case{0xFFFFFFFDu, ENOMEM},
                          Case{(16u << 20) + 1, ENOMEM}}) {
        EXPECT_EQ(AllocDma(client, c.size), c.error) << c.size;
    }
    // Four of the largest fill a board's share; a fifth byte does not fit.
    std::vector<drvreq::AllocDmabOut> grants(4);
    for (auto& g : grants) ASSERT_EQ(AllocDma(client, 16u << 20, &g), 0);
    EXPECT_EQ(AllocDma(client, 4), ENOMEM);
    // Their bus ranges stay apart, so no buffer reaches into another.
    for (size_t i = 1; i < grants.size(); ++i) {
        // Each physAddr lies strictly past the end of the one before it, leaving a gap between
        // buffers.
        EXPECT_GT(grants[i].physAddr, grants[i - 1].physAddr + grants[i - 1].size);
    }
    // Closing the second grant frees room and its id; a 4-byte buffer then gets that id back.
    ASSERT_EQ(client.Request(drvreq::CLOSE_DMAB, drvreq::CloseDmabIn{grants[1].id}), 0);
    drvreq::AllocDmabOut small{};
    ASSERT_EQ(AllocDma(client, 4, &small), 0);
    EXPECT_EQ(small.id, grants[1].id);  // ids are reused, so the driver's addresses stay distinct
    EXPECT_TRUE(Alive(client));
}

// The first 16-byte buffer plus kMaxBuffers - 1 more fill the table, so a further allocation is
// ENOMEM.
TEST(DaemonLimits, BufferCountIsBoundedAndAFifoSourceSizeIsCheckedFirst) {
    ServedBoards served;
    RawClient client(served.Server().BoardPath(0));
    ASSERT_EQ(client.OpenError(), 0);
    drvreq::AllocDmabOut first{};
    ASSERT_EQ(AllocDma(client, 16, &first), 0);
    for (uint32_t i = 1; i < vq9sim::DmaMemory::kMaxBuffers; ++i) ASSERT_EQ(AllocDma(client, 4), 0);
    EXPECT_EQ(AllocDma(client, 4), ENOMEM);

    drvreq::AllocFifoBuffersRecord fifo{};
    fifo.numFifoBufs = 4;
    fifo.dmaSrcAddr = first.srcAddr;
    fifo.size = 0xFFFFFFF0u;
    // With the table full, EINVAL rather than ENOMEM shows the size of 0xFFFFFFF0 against a
    // 16-byte source is refused before any buffer is sought.
    EXPECT_EQ(client.Request(drvreq::ALLOC_FIFO_BUFFERS, fifo, sizeof fifo), EINVAL);
    EXPECT_TRUE(Alive(client));
}

TEST(DaemonLimits, FramesPastTheLimitDropOnlyTheirConnection) {
    ServedBoards served;
    RawClient bystander(served.Server().BoardPath(0));
    ASSERT_EQ(bystander.OpenError(), 0);
    // One header overruns the body limit and one the reply limit; either must make the daemon
    // close only that connection, seen as recv returning 0.
    for (const wire::RequestHeader& header :
         {wire::RequestHeader{drvreq::READ_MEM, wire::kMaxPayload + 1, 4},
          wire::RequestHeader{drvreq::READ_MEM, 4, wire::kMaxPayload + 1}}) {
        RawClient hostile(served.Server().BoardPath(0));
        ASSERT_EQ(hostile.OpenError(), 0);
        ASSERT_TRUE(vq9platform::WriteAll(hostile.Fd(), &header, sizeof header));
        char byte;
        EXPECT_EQ(::recv(hostile.Fd(), &byte, 1, 0), 0) << "the connection is dropped";
    }
    // A client that declares the largest body and sends none holds up no one.
    RawClient idle(served.Server().BoardPath(0));
    // This client declares the largest body and never sends it, yet the bystander is still
    // answered.
    const wire::RequestHeader declared{drvreq::WRITE_DMA_MEM, wire::kMaxPayload, 0};
    ASSERT_TRUE(vq9platform::WriteAll(idle.Fd(), &declared, sizeof declared));
    EXPECT_TRUE(Alive(bystander));
    // Codes that are no request are answered, and counted together.
    for (uint32_t code = 0; code < 1000; ++code) {
        ASSERT_EQ(bystander.Request(0x7F000000u + code, nullptr, 0, 0), ENOTTY);
    }
    EXPECT_EQ(served.Driver().RequestCount(0x7F000000u), 1000u);
}

// Bytes from memory, recording the largest single read asked for.
class MemoryStream : public vq9sim::FrameStream {
  public:
    explicit MemoryStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // `room` is the total capacity offered across the parts, and the largest such total is
    // recorded; bytes are copied in part order until the data runs out. It fails once fewer than
    // `need` bytes remain, which ends the serving loop.
    bool ReadAtLeast(iovec* parts, int count, size_t need, size_t* got) override {
        size_t room = 0;
        for (int i = 0; i < count; ++i) room += parts[i].iov_len;
        largestRead = std::max(largestRead, room);
        *got = 0;
        for (int i = 0; i < count && pos_ < bytes_.size(); ++i) {
            const size_t n = std::min(parts[i].iov_len, bytes_.size() - pos_);
            std::memcpy(parts[i].iov_base, bytes_.data() + pos_, n);
            pos_ += n;
            *got += n;
        }
        return *got >= need;
    }
    // Replies are discarded; only the reads matter to this stream.
    bool WriteAll(iovec*, int) override { return true; }
    size_t largestRead = 0;

  private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
};

// With 100 body bytes behind a header declaring kMaxPayload, every read offered at most kBodyPiece
// bytes, so the loop never sets aside room for the full declared size up front.
TEST(DaemonLimits, ABodyIsReadInPiecesAsItsBytesArrive) {
    vq9sim::Board board;
    vq9sim::Driver driver(board, 0);
    vq9sim::Session session;
    // Declares the largest body and ends after a few bytes of it.
    std::vector<uint8_t> bytes(sizeof(wire::RequestHeader) + 100);
    const wire::RequestHeader header{drvreq::WRITE_DMA_MEM, wire::kMaxPayload, 0};
    std::memcpy(bytes.data(), &header, sizeof header);
    MemoryStream stream(bytes);
    vq9sim::ServeRequests(stream, driver, session, nullptr);
    EXPECT_LE(stream.largestRead, vq9sim::kBodyPiece);
}

// A bad_alloc thrown while a request is handled becomes an ENOMEM reply, and the same connection
// then goes on being served.
TEST(DaemonLimits, AFailedAllocationAnswersENOMEMAndTheConnectionGoesOn) {
    ServedBoards served;
    served.Driver().SetBeforeRequest([](uint32_t code) {
        if (code == drvreq::GET_ADDRESS) throw std::bad_alloc();
    });
    RawClient client(served.Server().BoardPath(0));
    ASSERT_EQ(client.OpenError(), 0);
    EXPECT_EQ(client.Request(drvreq::GET_ADDRESS, nullptr, 0, 4), ENOMEM);
    EXPECT_TRUE(Alive(client));
    served.Driver().SetBeforeRequest(nullptr);
}

// With thread starts failing, the new board client gets EAGAIN at open and the control client gets
// the same reason.
TEST(DaemonLimits, AThreadThatCannotStartRefusesItsClientOnly) {
    ServedBoards served;
    RawClient open(served.Server().BoardPath(0));
    ASSERT_EQ(open.OpenError(), 0);
    served.Server().FailThreadStarts(true);
    {
        RawClient refused(served.Server().BoardPath(0));
        EXPECT_EQ(refused.OpenError(), EAGAIN);
        ExpectControlRefused(served.Dir(), EAGAIN);
    }
    served.Server().FailThreadStarts(false);
    // Only `open` is counted once `refused` is gone, so the refused connection left no handle
    // behind.
    EXPECT_EQ(served.Server().OpenHandles(0), 1u);
    EXPECT_TRUE(Alive(open));
    RawClient later(served.Server().BoardPath(0));
    EXPECT_EQ(later.OpenError(), 0);
}

// kMaxConnections clients all open; one more gets EAGAIN while the first is still served.
TEST(DaemonLimits, ConnectionsPastTheLimitAreRefused) {
    ServedBoards served;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < vq9sim::BoardServer::kMaxConnections; ++i) {
        clients.push_back(std::make_unique<RawClient>(served.Server().BoardPath(0)));
        ASSERT_EQ(clients.back()->OpenError(), 0) << i;
    }
    RawClient beyond(served.Server().BoardPath(0));
    EXPECT_EQ(beyond.OpenError(), EAGAIN);
    EXPECT_TRUE(Alive(*clients.front()));
    clients.pop_back();
    // Closing a client frees its slot only once the daemon notices, so the test waits for the
    // count to drop before opening again.
    ASSERT_TRUE(served.WaitOpenHandles(0, vq9sim::BoardServer::kMaxConnections - 1));
    RawClient again(served.Server().BoardPath(0));
    EXPECT_EQ(again.OpenError(), 0);
}

// The daemon as a child process with few descriptors.
TEST(DaemonLimits, OutOfDescriptorsClientsAreToldAndServedOnceSomeAreFree) {
    // Started with 32, the child runs out of descriptors well within the 40 connections below.
    DaemonChild daemon;
    daemon.Start({}, 32);
    ASSERT_TRUE(daemon.Ready());
    const std::string dir = daemon.Dir().string();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string board =
        dir + "/" + vq9platform::ClassDirectoryName(drvreq::kInterfaceClass) + "/board0";
    std::vector<std::unique_ptr<RawClient>> clients;
    size_t granted = 0, told = 0;
    // Each client is either opened or told EMFILE, never left without an answer; more than ten
    // must get in and at least one must be told.
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<RawClient>(board));
        const int e = clients.back()->OpenError();
        ASSERT_TRUE(e == 0 || e == EMFILE) << i << ": " << e;
        (e == 0 ? granted : told)++;
    }
    EXPECT_GT(granted, 10u);
    EXPECT_GT(told, 0u);
    ExpectControlRefused(dir, EMFILE);
    EXPECT_TRUE(Alive(*clients.front()));
    // Closing every client frees descriptors only as the daemon notices, so opens are retried
    // every 20 ms until the 30 s deadline.
    clients.clear();
    bool servedAgain = false;
    while (!servedAgain && std::chrono::steady_clock::now() < deadline) {
        RawClient client(board);
        servedAgain = client.OpenError() == 0 && Alive(client);
        if (!servedAgain) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(servedAgain);
    // Stop gives the child's wait status, which must be a normal exit with code 0.
    const int status = daemon.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
