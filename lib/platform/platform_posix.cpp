// POSIX implementation of the platform layer: boards are served by a driver
// daemon over Unix-domain sockets in the device directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "device_directory.h"
#include "driver_protocol.h"
#include "platform.h"
#include "server_credentials.h"
#include "simulated_boards.h"
#include "socket_frame.h"
#include "socket_io.h"

namespace vq9platform {

const uint32_t kErrSharingViolation = EBUSY;

namespace {

// One open device: the connection and the lock that keeps one request and
// its answer together when several threads use the handle; or a board
// simulated in this process.
struct Device {
    int fd;
    std::mutex requestLock;
    // The driver went away, a request went unanswered or a frame went
    // astray: the connection is out of step for good.
    std::atomic<bool> lost{false};
    SimulatedDevice* simulated = nullptr;
};

Device* ToDevice(DeviceHandle h) {
    return h == kInvalidDevice ? nullptr : reinterpret_cast<Device*>(h);
}

bool Fail(int error) {
    errno = error;
    return false;
}

// A transport failure or a missing answer leaves the frames out of step:
// the handle is done.
bool Lost(Device& dev, int error) {
    dev.lost = true;
    return Fail(error);
}

// Sends one frame, its header and input in one piece, and receives the
// answer into `out` (up to `outCount` buffers filled in order, together
// `outCapacity` bytes) with its header, in one system call when it is all
// there. *reply gets the answer's header; the answer's bytes are checked to
// fit.
bool Transact(Device& dev, uint32_t code, iovec* in, int inCount, iovec* out, int outCount,
              uint32_t outCapacity, wire::ReplyHeader* reply) {
    uint64_t inLength = 0;
    for (int i = 0; i < inCount; ++i) inLength += in[i].iov_len;
    // The daemon drops a connection that sends a larger frame.
    if (inLength > wire::kMaxPayload || outCapacity > wire::kMaxPayload) return Fail(EINVAL);

    wire::RequestHeader header{code, static_cast<uint32_t>(inLength), outCapacity};
    iovec request[4] = {{&header, sizeof header}};
    for (int i = 0; i < inCount; ++i) request[1 + i] = in[i];
    if (!WriteAllV(dev.fd, request, 1 + inCount)) return Lost(dev, errno);

    iovec answer[4] = {{reply, sizeof *reply}};
    for (int i = 0; i < outCount; ++i) answer[1 + i] = out[i];
    size_t got = 0;
    // A WAIT_NOTIFY waits for its notification as long as it takes.
    if (!ReadAtLeast(dev.fd, answer, 1 + outCount, sizeof *reply, &got,
                     code == drvreq::WAIT_NOTIFY)) {
        return Lost(dev, errno);
    }
    if (reply->returned > outCapacity) return Lost(dev, EPROTO);
    const size_t total = sizeof *reply + reply->returned;
    if (got > total) return Lost(dev, EPROTO);
    // The rest of a long answer.
    if (got < total) {
        size_t skip = got - sizeof *reply;
        for (int i = 0; i < outCount && got < total; ++i) {
            const size_t len = out[i].iov_len;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            const size_t want = std::min(len - skip, total - got);
            if (!ReadAll(dev.fd, static_cast<char*>(out[i].iov_base) + skip, want)) {
                return Lost(dev, errno);
            }
            got += want;
            skip = 0;
        }
    }
    return true;
}

// One frame. For READ_DMA_MEM the output bytes go to the caller's memory
// named in the record.
bool Exchange(Device& dev, uint32_t code, const void* in, uint32_t inSize, void* out,
              uint32_t outSize, uint32_t* returned) {
    iovec input[2] = {{const_cast<void*>(in), inSize}, {nullptr, 0}};
    iovec output = {out, outSize};
    const bool dmaRead = code == drvreq::READ_DMA_MEM;
    if (dmaRead || code == drvreq::WRITE_DMA_MEM) {
        if (inSize < sizeof(drvreq::DmaMemIn)) return Fail(EINVAL);
        drvreq::DmaMemIn rec;
        std::memcpy(&rec, in, sizeof rec);
        uint8_t* host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(rec.hostAddr));
        if (rec.count > wire::kMaxPayload) return Fail(EINVAL);
        if (dmaRead) {
            output = {host + rec.dstOffset, rec.count};
        } else {
            input[1] = {host + rec.srcOffset, rec.count};
        }
    }
    wire::ReplyHeader reply;
    if (!Transact(dev, code, input, 2, &output, 1, static_cast<uint32_t>(output.iov_len), &reply)) {
        return false;
    }
    if (returned) *returned = dmaRead ? 0 : reply.returned;
    if (!reply.success) return Fail(reply.error ? static_cast<int>(reply.error) : EIO);
    return true;
}

// The compact form of FETCH_FIFO_BUFFERS (wire::kFetchEntries): the entries
// land in `entries` directly.
bool ExchangeFetch(Device& dev, uint32_t irqId, uint32_t slots, uint32_t entrySize, void* entries,
                   uint32_t* returned) {
    const uint64_t room = uint64_t{slots} * entrySize;
    if (room + sizeof(uint32_t) > wire::kMaxPayload) return Fail(EINVAL);
    wire::FetchEntriesRequest request{irqId, slots, entrySize};
    iovec input = {&request, sizeof request};
    uint32_t count = 0;
    iovec output[2] = {{&count, sizeof count}, {entries, static_cast<size_t>(room)}};
    wire::ReplyHeader reply;
    if (!Transact(dev, wire::kFetchEntries, &input, 1, output, 2,
                  static_cast<uint32_t>(sizeof count + room), &reply)) {
        return false;
    }
    if (reply.returned > 0 && reply.returned < sizeof count) return Lost(dev, EPROTO);
    // The entries land in place, so only whole ones, as many as the count
    // hands out, may come: an answer with a part of one is out of step.
    if (reply.returned > 0 &&
        reply.returned - sizeof count != drvreq::FetchedEntryBytes(count, slots, entrySize)) {
        return Lost(dev, EPROTO);
    }
    if (returned) *returned = reply.returned ? count : 0;
    if (!reply.success) return Fail(reply.error ? static_cast<int>(reply.error) : EIO);
    return true;
}

std::optional<std::string> InfoValue(const std::string& text, const char* key) {
    const std::string prefix = std::string(key) + "=";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (text.compare(pos, prefix.size(), prefix) == 0) {
            return text.substr(pos + prefix.size(), end - pos - prefix.size());
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// The text of an info file, at most 4 KiB of it; empty when there is none
// or it is no plain file.
std::string ReadInfo(int dirFd, const std::string& name) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) text.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// "board<N>" with N decimal and nothing after it.
bool ParseBoardName(const char* name, unsigned* index) {
    static const char kPrefix[] = "board";
    if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char* digits = name + sizeof kPrefix - 1;
    if (!*digits || std::strlen(digits) > 6) return false;
    unsigned n = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    *index = n;
    return true;
}

// Threads that marked their end and have not been closed yet.
struct EndedThreads {
    std::mutex lock;
    std::condition_variable changed;
    std::set<ThreadHandle> ended;
};

// Destroyed when the library is unloaded; by then its threads have ended.
EndedThreads endedThreads;

EndedThreads& Ended() {
    return endedThreads;
}

}  // namespace

DeviceHandle OpenDevice(const std::string& path) {
    if (IsSimulatedPath(path)) {
        SimulatedDevice* simulated = OpenSimulatedDevice(path);
        if (!simulated) return kInvalidDevice;
        Device* dev = new (std::nothrow) Device{-1, {}, false, simulated};
        if (dev) return reinterpret_cast<DeviceHandle>(dev);
        CloseSimulatedDevice(simulated);
        errno = ENOMEM;
        return kInvalidDevice;
    }
    sockaddr_un addr;
    size_t addrLen = 0;
    if (!FillUnixAddress(path, &addr, &addrLen)) return kInvalidDevice;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalidDevice;
    // Every send and receive on the connection, the grant below included,
    // fails once the daemon has taken or sent nothing for this long.
    const timeval limit{kRequestTimeoutMs / 1000, (kRequestTimeoutMs % 1000) * 1000};
    wire::OpenReply granted{0};
    int error = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(addrLen)) != 0 ||
        !ServerTrusted(fd) || !ReadAll(fd, &granted, sizeof granted)) {
        error = errno;
    } else if (granted.error != 0) {
        error = static_cast<int>(granted.error);
    }
    if (error == 0) {
        Device* dev = new (std::nothrow) Device{fd, {}};
        if (dev) return reinterpret_cast<DeviceHandle>(dev);
        error = ENOMEM;
    }
    ::close(fd);
    errno = error;
    return kInvalidDevice;
}

// Runs one exchange of a request on the device under its request lock; a
// handle that is no device or has been lost fails without one.
template <typename Op>
bool OnLiveDevice(DeviceHandle device, uint32_t* returned, Op exchange) {
    if (returned) *returned = 0;
    Device* dev = ToDevice(device);
    if (!dev) return Fail(EBADF);
    std::lock_guard<std::mutex> lock(dev->requestLock);
    if (dev->lost) return Fail(EPIPE);
    return exchange(*dev);
}

bool SendRequest(DeviceHandle device, uint32_t code, const void* in, uint32_t inSize, void* out,
                 uint32_t outSize, uint32_t* returned) {
    return OnLiveDevice(device, returned, [&](Device& dev) {
        if (dev.simulated) {
            return SendSimulatedRequest(*dev.simulated, code, in, inSize, out, outSize, returned);
        }
        return Exchange(dev, code, in, inSize, out, outSize, returned);
    });
}

bool FetchFifoEntries(DeviceHandle device, uint32_t irqId, uint32_t slots, uint32_t entrySize,
                      void* entries, uint32_t* returned) {
    return OnLiveDevice(device, returned, [&](Device& dev) {
        if (dev.simulated) {
            return FetchSimulatedEntries(*dev.simulated, irqId, slots, entrySize, entries,
                                         returned);
        }
        return ExchangeFetch(dev, irqId, slots, entrySize, entries, returned);
    });
}

bool DeviceLost(DeviceHandle device) {
    const Device* dev = ToDevice(device);
    return dev && dev->lost;
}

void DisconnectDevice(DeviceHandle device) {
    Device* dev = ToDevice(device);
    if (!dev) return;
    dev->lost = true;
    // Not the request lock: a waiting request holds it. The descriptor stays
    // open, so it cannot be reused under the waiting request.
    if (!dev->simulated) ::shutdown(dev->fd, SHUT_RDWR);
}

bool CloseDevice(DeviceHandle device) {
    Device* dev = ToDevice(device);
    if (!dev) return Fail(EBADF);
    if (dev->simulated) {
        CloseSimulatedDevice(dev->simulated);
        delete dev;
        return true;
    }
    const int rc = ::close(dev->fd);
    const int error = errno;
    delete dev;
    if (rc != 0) return Fail(error);
    return true;
}

uint32_t LastError() {
    return static_cast<uint32_t>(errno);
}

void SetLastError(uint32_t code) {
    errno = static_cast<int>(code);
}

bool EnumerateInterfaces(const Guid& guid, std::vector<DeviceInterface>* out) {
    if (SimulationRequested()) return EnumerateSimulatedBoards(out);
    out->clear();
    std::string root;
    if (!ResolveDeviceDirectory(&root)) return false;
    // Only directories that no other user could have planted anything in.
    const int rootFd = OpenTrustedDirectory(AT_FDCWD, root, DirectoryOwner::SelfOrRoot);
    if (rootFd < 0) return errno == ENOENT;  // no daemon ever served here
    const std::string className = ClassDirectoryName(guid);
    const int classFd = OpenTrustedDirectory(rootFd, className, DirectoryOwner::SelfOrRoot);
    const int classError = errno;
    ::close(rootFd);
    if (classFd < 0) return classError == ENOENT;  // no board of the class was ever served here
    // Both are closed however this ends: an allocation below may throw.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } classGuard{classFd};
    std::vector<std::pair<unsigned, std::string>> boards;
    {
        const int listFd = ::dup(classFd);
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(listFd >= 0 ? ::fdopendir(listFd) : nullptr,
                                                      ::closedir);
        if (!dir) {
            const int error = errno;
            if (listFd >= 0) ::close(listFd);
            errno = error;
            return false;
        }
        while (const dirent* e = ::readdir(dir.get())) {
            unsigned index = 0;
            if (ParseBoardName(e->d_name, &index)) boards.emplace_back(index, e->d_name);
        }
    }
    std::sort(boards.begin(), boards.end());

    const std::string classDir = root + "/" + className;
    for (const auto& [index, name] : boards) {
        struct stat st;
        if (::fstatat(classFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(st.st_mode)) {
            continue;
        }
        DeviceInterface entry;
        entry.path = classDir + "/" + name;
        const std::string text = ReadInfo(classFd, BoardInfoName(index));
        entry.friendlyName = InfoValue(text, kFriendlyNameKey);
        entry.description = InfoValue(text, kDescriptionKey);
        out->push_back(std::move(entry));
    }
    return true;
}

void MarkThreadEnding() {
    static_assert(sizeof(pthread_t) <= sizeof(ThreadHandle));
    EndedThreads& e = Ended();
    {
        std::lock_guard<std::mutex> lock(e.lock);
        e.ended.insert(static_cast<ThreadHandle>(::pthread_self()));
    }
    e.changed.notify_all();
}

WaitResult WaitForThread(ThreadHandle thread, uint32_t timeoutMs) {
    if (thread == 0) {
        errno = EINVAL;
        return WaitResult::Failed;
    }
    EndedThreads& e = Ended();
    std::unique_lock<std::mutex> lock(e.lock);
    const bool ended = e.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                          [&] { return e.ended.count(thread) != 0; });
    return ended ? WaitResult::Ended : WaitResult::TimedOut;
}

void CloseThread(ThreadHandle thread) {
    EndedThreads& e = Ended();
    std::lock_guard<std::mutex> lock(e.lock);
    e.ended.erase(thread);
}

// A thread's end takes no lock that an unload (dlclose) holds.
const bool kUnloadWaitsForThreads = true;

bool ProcessEnding() {
    return false;
}

namespace {

struct ExitMark {
    std::mutex lock;
    std::condition_variable changed;
    bool set = false;
};

}  // namespace

ThreadExit::ThreadExit() : mark_(new ExitMark) {}

ThreadExit::~ThreadExit() {
    delete static_cast<ExitMark*>(mark_);
}

void ThreadExit::AtEnd() {
    ExitMark& mark = *static_cast<ExitMark*>(mark_);
    int expected = kRunning;
    const bool returning = state_.compare_exchange_strong(expected, kReturning);
    {
        // Notified under the lock: the waiter may free the mark once it has it.
        std::lock_guard<std::mutex> lock(mark.lock);
        mark.set = true;
        mark.changed.notify_all();
    }
    if (returning) return;
    // Parked on a signal of its own, which outlives the mark and everything.
    static std::mutex* parkLock = new std::mutex;
    static std::condition_variable* never = new std::condition_variable;
    std::unique_lock<std::mutex> lock(*parkLock);
    for (;;) never->wait(lock);
}

void ThreadExit::Claim() {
    int expected = kRunning;
    state_.compare_exchange_strong(expected, kClaimed);
}

WaitResult ThreadExit::Park(ThreadHandle thread, uint32_t timeoutMs) {
    Claim();
    if (state_ == kReturning) return WaitForThread(thread, timeoutMs);
    ExitMark& mark = *static_cast<ExitMark*>(mark_);
    std::unique_lock<std::mutex> lock(mark.lock);
    return mark.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&mark] { return mark.set; })
               ? WaitResult::Ended
               : WaitResult::TimedOut;
}

}  // namespace vq9platform
