#include "eeprom_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "device_directory.h"

namespace vq9sim {

namespace {

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool WriteWhole(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

EepromStore::~EepromStore() {
    if (dirFd_ >= 0) ::close(dirFd_);
}

std::string EepromStore::ImageName(unsigned index) {
    return "board" + std::to_string(index) + ".eeprom";
}

bool EepromStore::Open(const std::string& dir, std::string* error) {
    dir_ = dir;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = Errno("cannot create " + dir);
        return false;
    }
    dirFd_ = vq9platform::OpenTrustedDirectory(AT_FDCWD, dir, vq9platform::DirectoryOwner::Self);
    if (dirFd_ < 0) {
        *error = errno == EPERM ? dir +
                                      " must be a directory of this user that its group and "
                                      "others cannot write (not a link)"
                                : Errno("cannot open " + dir);
        return false;
    }
    return true;
}

bool EepromStore::Attach(unsigned index, Board& board, std::string* error) {
    const std::string name = ImageName(index);
    // Non-blocking: a FIFO put in the image's place must not hold the open.
    const int fd = ::openat(dirFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        Eeprom::Bytes bytes;
        struct stat st;
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const bool whole =
            regular && st.st_size == static_cast<off_t>(bytes.size()) &&
            ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        if (!whole) {
            *error = dir_ + "/" + name +
                     (regular ? " is not an EEPROM image of 256 bytes" : " is not a regular file");
            return false;
        }
        board.SetEepromContents(bytes);
    } else if (errno != ENOENT) {
        *error = Errno("cannot read " + dir_ + "/" + name);
        return false;
    } else if (!Save(index, board.EepromBytes(), error)) {
        return false;
    }
    // Called with the board's lock held, so saves of one board come in order.
    // A write cycle whose image cannot be saved fails on the bus, so that
    // the application learns of it and no write is acknowledged that a
    // restart would lose.
    board.SetEepromWriteListener(
        [this, index, failing = false](const Eeprom::Bytes& bytes) mutable {
            std::string problem;
            const bool saved = Save(index, bytes, &problem);
            // Reported when saving starts to fail, not at every write cycle.
            if (!saved && !failing) {
                std::cerr << "vq9sim: " << problem << "; EEPROM writes fail until it can be saved"
                          << std::endl;
            }
            failing = !saved;
            return saved;
        });
    return true;
}

bool EepromStore::Save(unsigned index, const Eeprom::Bytes& bytes, std::string* error) const {
    const std::string name = ImageName(index);
    const std::string temporary = "." + name + ".new";
    ::unlinkat(dirFd_, temporary.c_str(), 0);  // left by a daemon killed while saving
    const int fd = ::openat(dirFd_, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool saved = fd >= 0 && WriteWhole(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) saved = false;
    saved = saved && ::renameat(dirFd_, temporary.c_str(), dirFd_, name.c_str()) == 0 &&
            ::fsync(dirFd_) == 0;
    if (!saved) {
        *error = Errno("cannot save the EEPROM image " + dir_ + "/" + name);
        ::unlinkat(dirFd_, temporary.c_str(), 0);  // a partial copy takes room for nothing
    }
    return saved;
}

}  // namespace vq9sim
