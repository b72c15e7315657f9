#include "regular_file.h"

#include <errno.h>

#include <cstring>

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vq9sim {

namespace {

bool TooLong(const std::string& path, size_t limit, size_t got, std::string* error) {
    if (got <= limit) return false;
    *error = path + " is longer than " + std::to_string(limit) + " bytes";
    return true;
}

}  // namespace

#ifdef _WIN32

// Windows keeps pipes and devices out of the file system's paths, so a path
// names a regular file, a directory or nothing.
bool ReadRegularFile(const std::string& path, size_t limit, std::string* content,
                     std::string* error) {
    std::error_code code;
    if (!std::filesystem::is_regular_file(path, code)) {
        *error =
            code ? "cannot read " + path + ": " + code.message() : path + " is not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    content->assign(limit + 1, '\0');
    in.read(content->data(), static_cast<std::streamsize>(content->size()));
    const size_t got = static_cast<size_t>(in.gcount());
    if (in.bad() || (!in && !in.eof())) {
        *error = "cannot read " + path;
        content->clear();
        return false;
    }
    if (TooLong(path, limit, got, error)) {
        content->clear();
        return false;
    }
    content->resize(got);
    return true;
}

#else

bool ReadRegularFile(const std::string& path, size_t limit, std::string* content,
                     std::string* error) {
    // Non-blocking, so that opening a FIFO with no writer returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = path + " is not a regular file";
        ok = false;
    }
    // One byte more than the limit tells a file that is too long, whatever
    // its size said when it was opened.
    content->assign(ok ? limit + 1 : 0, '\0');
    size_t got = 0;
    while (ok && got < content->size()) {
        const ssize_t n = ::read(fd, content->data() + got, content->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            ok = false;
        }
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (ok && TooLong(path, limit, got, error)) ok = false;
    content->resize(ok ? got : 0);
    return ok;
}

#endif

}  // namespace vq9sim
