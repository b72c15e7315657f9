#include "regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vq9sim {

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
    if (ok && got > limit) {
        *error = path + " is longer than " + std::to_string(limit) + " bytes";
        ok = false;
    }
    content->resize(ok ? got : 0);
    return ok;
}

}  // namespace vq9sim
