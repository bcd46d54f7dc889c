// Outputs on POSIX systems: unnamed temporary files where the system has
// them, links followed, devices and sockets written in place.
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output_file.h"
#include "pending_files.h"
#include "system.h"
#include "twdl_host.h"

namespace bmpread {

namespace {

pending_files<char, PATH_MAX> g_pending;

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    return base_name(path);
}

// ".NAME.xxxxxx" beside the target; unique enough that O_EXCL rarely retries.
std::string temporary_name(const std::string &path) {
    const std::string suffix = temporary_suffix(uint64_t(getpid()));
    const std::string dir = directory_of(path);
    return (dir == "." && path.find('/') == std::string::npos ? "" : dir + "/") + "." +
           base_of(path) + "." + suffix;
}

// Claims a slot for a fresh temporary name, then lets `make` create it (false
// on EEXIST to try another name). The slot is filled before the file exists,
// so a signal can never leave it behind.
template <typename Make>
bool named_temporary(const std::string &path, std::string &temp, int &slot, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temporary_name(path);
        if (!g_pending.begin_create()) {
            // A signal handler is removing the files and ending the program.
            for (;;) {
                pause();
            }
        }
        slot = g_pending.claim(temp);
        if (slot < 0) {
            g_pending.end_create();
            errno = ENAMETOOLONG;
            return false;
        }
        const bool made = make(temp);
        g_pending.end_create();
        if (made) {
            return true;
        }
        const int saved = errno;
        g_pending.release(slot);
        temp.clear();
        errno = saved;
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool unnamed_files_allowed() {
#ifdef O_TMPFILE
    // Tests take the fallback path this way; linkat needs the descriptor's
    // name under /proc.
    static const bool allowed = std::getenv("BMPREAD_TEST_NAMED_TEMPORARY") == nullptr &&
                                access("/proc/self/fd", X_OK) == 0;
    return allowed;
#else
    return false;
#endif
}

// Names under which the system shows the program's own descriptors: they are
// written in place, as the descriptor they name.
bool descriptor_name(const std::string &path) {
    return path == "/dev/stdout" || path == "/dev/stderr" || path.compare(0, 8, "/dev/fd/") == 0 ||
           path.compare(0, 6, "/proc/") == 0;
}

// Follows symbolic links to the name they finally give; stops at a name of a
// descriptor.
bool follow_links(std::string &path, bool &descriptor, std::string &why) {
    for (int depth = 0;; ++depth) {
        if (descriptor_name(path)) {
            descriptor = true;
            return true;
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return true;
        }
        if (depth == 40) {
            why = reason(ELOOP);
            return false;
        }
        std::vector<char> buffer(PATH_MAX + 1);
        const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size() - 1);
        if (n < 0) {
            why = reason(errno);
            return false;
        }
        std::string link(buffer.data(), size_t(n));
        if (link.empty() || link[0] != '/') {
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos) {
                link = path.substr(0, slash + 1) + link;
            }
        }
        path = link;
    }
}

// A socket's name is written to through a connection to it.
int connect_socket(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Read once: bmpread never changes its mask, and reading it takes two calls
// that a batch would otherwise make for every file.
mode_t new_file_mode() {
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

}  // namespace

resolved resolve_output(const std::string &in, const std::string &out,
                        std::optional<output_format> wanted, output_target &target,
                        std::string &why) {
    if (standard_output(out, wanted, target)) {
        return resolved::ok;
    }
    struct stat st {};
    std::string path;
    // Nothing of that name, not even a link: a new file, as the calls below
    // would find with four more lookups of the name (a batch's usual case).
    const bool absent = !descriptor_name(out) && lstat(out.c_str(), &st) != 0 && errno == ENOENT;
    const resolved named =
        output_name(in, out, !absent && stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "/",
                    wanted, target, path, why);
    if (named != resolved::ok || absent) {
        if (named == resolved::ok) {
            target.path = path;
            target.mode = new_file_mode();
        }
        return named;
    }
    bool descriptor = false;
    if (!follow_links(path, descriptor, why)) {
        return resolved::failed;
    }
    target.path = path;
    if (stat(path.c_str(), &st) == 0) {
        target.exists = true;
        target.mode = st.st_mode & 0777;
        target.in_place = descriptor || !S_ISREG(st.st_mode);
        if (S_ISDIR(st.st_mode)) {
            why = reason(EISDIR);
            return resolved::failed;
        }
    } else if (errno == ENOENT && !descriptor) {
        target.mode = new_file_mode();
    } else {
        why = reason(errno);
        return resolved::failed;
    }
    return resolved::ok;
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool file_identity(const std::string &path, std::pair<uint64_t, uint64_t> &id) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    return true;
}

bool make_directories(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return true;
        }
        errno = ENOTDIR;
        return false;
    }
    const size_t slash = path.find_last_not_of('/') == std::string::npos
                             ? std::string::npos
                             : path.rfind('/', path.find_last_not_of('/'));
    if (slash != std::string::npos && slash != 0 && !make_directories(path.substr(0, slash))) {
        return false;
    }
    if (mkdir(path.c_str(), 0777) == 0) {
        return true;
    }
    // EEXIST also answers a link to nothing, or a file made meanwhile.
    if (errno != EEXIST || stat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

output_file::output_file(const output_target &target) : target_(target) {
    if (target.standard_output) {
        fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    } else if (target.in_place) {
        struct stat st {};
        const bool found = stat(target.path.c_str(), &st) == 0;
        if (found && S_ISSOCK(st.st_mode)) {
            fd_ = connect_socket(target.path);
        } else {
            const bool regular = found && S_ISREG(st.st_mode);
            fd_ = ::open(target.path.c_str(),
                         O_WRONLY | O_NOCTTY | O_CLOEXEC | (regular ? O_TRUNC : 0));
        }
    } else {
#ifdef O_TMPFILE
        if (unnamed_files_allowed()) {
            fd_ = ::open(directory_of(target.path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            unnamed_ = fd_ >= 0;
        }
#endif
        if (fd_ < 0) {
            named_temporary(target.path, temp_, slot_, [this](const std::string &name) {
                fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                return fd_ >= 0;
            });
        }
        if (fd_ < 0) {
            const int saved = errno;
            g_pending.release(slot_);
            throw_output_error("cannot create a file beside " + target.shown + ": " + reason(saved),
                               saved);
        }
        fchmod(fd_, target.mode);
    }
    if (fd_ < 0) {
        const int saved = errno;
        throw_output_error("cannot write " + target.shown + ": " + reason(saved), saved);
    }
    open_stream();
}

void output_file::open_stream() {
    cookie_io_functions_t io{};
    io.write = on_write;
    file_ = fopencookie(this, "w", io);
    if (file_ == nullptr) {
        const int saved = errno;
        discard();
        throw_output_error("cannot write " + target_.shown + ": " + reason(saved), saved);
    }
    setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
}

ssize_t output_file::on_write(void *self, const char *data, size_t size) {
    auto *out = static_cast<output_file *>(self);
    if (out->dropping_) {
        return ssize_t(size);
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(out->fd_, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (out->write_error_ == 0) {
                out->write_error_ = n < 0 ? errno : EIO;
            }
            return 0;  // the stream's error flag is set
        }
        done += size_t(n);
    }
    out->written_ += size;
    return ssize_t(size);
}

std::string output_file::describe_failure(const std::string &fallback) const {
    return write_error_ != 0 ? "cannot write " + target_.shown + ": " + reason(write_error_)
                             : fallback;
}

void output_file::discard() {
    if (file_ != nullptr) {
        dropping_ = true;  // what is still buffered never reaches the file
        std::fclose(file_);
        file_ = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
    g_pending.release(slot_);
}

void output_file::commit() {
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
        fail_commit(errno);
    }
    std::fclose(file_);
    file_ = nullptr;
    if (unnamed_) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        // A new file takes its name at once; a file that exists is replaced
        // by a rename, which linkat cannot do.
        bool linked = false;
        if (!target_.exists) {
            linked = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.path.c_str(),
                            AT_SYMLINK_FOLLOW) == 0;
            if (!linked && errno != EEXIST) {
                fail_commit(errno);
            }
        }
        if (!linked && !named_temporary(target_.path, temp_, slot_, [&self](const std::string &n) {
                return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, n.c_str(), AT_SYMLINK_FOLLOW) == 0;
            })) {
            fail_commit(errno);
        }
    }
    if (!temp_.empty()) {
        if (std::rename(temp_.c_str(), target_.path.c_str()) != 0) {
            fail_commit(errno);
        }
        temp_.clear();
        g_pending.release(slot_);
    }
    if (close(fd_) != 0 && target_.in_place && errno != EINTR) {
        fd_ = -1;
        fail_commit(errno);
    }
    fd_ = -1;
}

void remove_pending_files() {
    g_pending.remove_all([](const char *path) { unlink(path); },
                         [] {
                             const timespec millisecond{0, 1000000};
                             nanosleep(&millisecond, nullptr);
                         });
}

}  // namespace bmpread
