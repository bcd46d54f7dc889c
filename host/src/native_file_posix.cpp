// File procedures' calls outside Windows: file descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "native_file.h"

namespace twhost::detail {

// `handle` is written only on success.
bool open_for_reading(const std::string &path, native_handle &handle) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A directory opens for reading, and then every read fails.
    struct stat st {};
    // When fstat itself fails, the descriptor is kept and treated as an ordinary file.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        // Set after the close, which may change errno itself.
        errno = EISDIR;
        return false;
    }
    handle = fd;
    return true;
}

// pread takes the offset with the call and leaves the descriptor's position alone. A call
// interrupted by a signal is repeated; a short read is returned as it is.
int64_t read_at(native_handle handle, int64_t offset, void *buffer, size_t count) {
    for (;;) {
        const ssize_t n = ::pread(int(handle), buffer, count, off_t(offset));
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// Pipes and devices give -1, as st_size tells the length of contents only for a regular file here.
int64_t file_size(native_handle handle) {
    struct stat st {};
    return fstat(int(handle), &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
}

void close_file(native_handle handle) {
    ::close(int(handle));
}

}  // namespace twhost::detail
