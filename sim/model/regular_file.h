// Reads the files a user names to the simulator (EEPROM images,
// configurations): only regular files, and never more than the caller can
// use, since a FIFO would block the reader and a device such as /dev/zero
// would never end.
#ifndef VQ9SIM_REGULAR_FILE_H
#define VQ9SIM_REGULAR_FILE_H

#include <cstddef>
#include <string>

namespace vq9sim {

// The content of `path`, which must be a regular file of at most `limit`
// bytes. False with a message naming the file otherwise.
bool ReadRegularFile(const std::string& path, size_t limit, std::string* content,
                     std::string* error);

}  // namespace vq9sim

#endif
