/*
 * Answers the program's questions about arguments, environment, terminals, cores, files and
 * standard input with POSIX calls and Linux's CPU affinity; the functions share no state.
 */
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "system.h"

namespace bmpread {

std::vector<std::string> program_arguments(int argc, char **argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool environment_variable(const char *name, std::string &value) {
    const char *text = std::getenv(name);
    if (text == nullptr) {
        return false;
    }
    value = text;
    return true;
}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}

int terminal_columns() {
    struct winsize size {};
    // The call fails when standard error is not a terminal, which gives 0.
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? int(size.ws_col) : 0;
}

bool stdout_is_terminal() {
    return isatty(STDOUT_FILENO) != 0;
}

int available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only cores this process may use. If it cannot be had, the
    // hardware's count serves, raised to 1 because it may be 0.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

uint64_t file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t read_stdin(void *buffer, size_t size) {
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, size);
        // A signal that interrupts the read before any byte came is no error: the read is
        // repeated.
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

}  // namespace bmpread
