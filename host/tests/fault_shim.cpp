// Loaded into bmpread with LD_PRELOAD: counts the program's C++ allocations
// and thread starts, and makes one of them fail.
//
//   BMPREAD_FAIL_NEW_AT=N     the N-th operator new throws std::bad_alloc
//                             (a nothrow form returns null)
//   BMPREAD_FAIL_THREAD_AT=N  the N-th pthread_create returns EAGAIN
//   BMPREAD_FAULT_COUNT=1     at exit, writes "new A\nthread T\n": how many
//                             were made, to $BMPREAD_FAULT_REPORT (a file),
//                             else to stderr
//
// Counting starts at the first getopt_long: when main parses its arguments,
// after the static initialisation of the program and its libraries.
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Gate for all counting. arm() stores it with release order after writing the two plain fail
// numbers, and the hooks load it with acquire order, so a thread that sees true also sees those
// numbers. While it is false, allocations and thread starts go through uncounted and none is made
// to fail.
std::atomic<bool> armed{false};
// Both counters are incremented before they are compared, so numbering starts at 1 and a fail
// number of 0 matches nothing.
std::atomic<unsigned long> news{0};
std::atomic<unsigned long> threads{0};
unsigned long fail_new_at = 0;     // 0: none fails
unsigned long fail_thread_at = 0;  // 0: none fails

// Reads a decimal number from the environment. An unset or empty variable, or one with trailing
// characters, gives 0, which means off: "3" gives 3, "3x" gives 0.
unsigned long number_from(const char *name) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return *end == '\0' ? value : 0;
}

// Appends "TEXT" with write(2): nothing here may allocate through new.
void put(int fd, const char *text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        // write may take only part of the text, so the loop moves on by what was accepted. An
        // error ends it silently, since there is nowhere left to report to.
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) {
            return;
        }
        text += n;
        left -= size_t(n);
    }
}

void report() {
    // Two counts of 20 digits each need 54 bytes with the labels and the terminator, so the line
    // is not cut.
    char line[96];
    std::snprintf(line, sizeof line, "new %lu\nthread %lu\n", news.load(), threads.load());
    const char *file = std::getenv("BMPREAD_FAULT_REPORT");
    if (file != nullptr && *file != '\0') {
        // O_TRUNC replaces the report of an earlier run. If the file cannot be opened the counts
        // are dropped, not sent to stderr.
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            put(fd, line);
            ::close(fd);
        }
        return;
    }
    put(STDERR_FILENO, line);
}

// On the first call, from main before it starts any thread.
void arm() {
    // A program calls getopt_long once per option, so later calls must leave here; otherwise
    // report would be registered again and printed several times.
    if (armed.load(std::memory_order_relaxed)) {
        return;
    }
    fail_new_at = number_from("BMPREAD_FAIL_NEW_AT");
    fail_thread_at = number_from("BMPREAD_FAIL_THREAD_AT");
    if (number_from("BMPREAD_FAULT_COUNT") == 1) {
        std::atexit(report);
    }
    armed.store(true, std::memory_order_release);
}

// True when this allocation is the one to fail.
bool new_fails() {
    if (!armed.load(std::memory_order_acquire)) {
        return false;
    }
    // The atomic increment hands each caller its own number, so with several threads exactly one
    // allocation gets N. Which thread that is depends on timing.
    const unsigned long n = ++news;
    return n == fail_new_at;
}

// Shared by the plain and array forms, so both draw from one sequence of numbers.
void *allocate(std::size_t size) {
    if (new_fails()) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a non-null pointer even for size 0.
    void *p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void *allocate(std::size_t size, const std::nothrow_t &) noexcept {
    if (new_fails()) {
        return nullptr;
    }
    return std::malloc(size != 0 ? size : 1);
}

void *allocate_aligned(std::size_t size, std::align_val_t alignment) {
    if (new_fails()) {
        throw std::bad_alloc();
    }
    void *p = nullptr;
    // posix_memalign refuses alignments below the size of a pointer: on a 64-bit system a request
    // for 4 is raised to 8.
    const std::size_t a = std::max(static_cast<std::size_t>(alignment), sizeof(void *));
    if (::posix_memalign(&p, a, size != 0 ? size : 1) != 0) {
        throw std::bad_alloc();
    }
    return p;
}

void *allocate_aligned(std::size_t size, std::align_val_t alignment,
                       const std::nothrow_t &) noexcept {
    if (new_fails()) {
        return nullptr;
    }
    void *p = nullptr;
    const std::size_t a = std::max(static_cast<std::size_t>(alignment), sizeof(void *));
    return ::posix_memalign(&p, a, size != 0 ? size : 1) == 0 ? p : nullptr;
}

// Finds the definition that this library hides: RTLD_NEXT searches the libraries loaded after this
// one. Without a symbol there is nothing to forward to, so the process ends with status 99, and
// _Exit skips the atexit report.
template <typename F>
F next_symbol(const char *name) {
    void *symbol = ::dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        put(STDERR_FILENO, "fault_shim: no ");
        put(STDERR_FILENO, name);
        put(STDERR_FILENO, " to forward to\n");
        std::_Exit(99);
    }
    F f;
    static_assert(sizeof f == sizeof symbol, "a function pointer is an object pointer");
    // The bytes are copied because C++ does not guarantee a cast from an object pointer to a
    // function pointer.
    std::memcpy(&f, &symbol, sizeof f);
    return f;
}

}  // namespace

void *operator new(std::size_t size) {
    return allocate(size);
}
void *operator new[](std::size_t size) {
    return allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &tag) noexcept {
    return allocate(size, tag);
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
    return allocate(size, tag);
}
void *operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void *operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t &tag) noexcept {
    return allocate_aligned(size, alignment, tag);
}
void *operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t &tag) noexcept {
    return allocate_aligned(size, alignment, tag);
}

// Every form of delete ends in free, because the forms of new above take their memory from malloc
// or posix_memalign, and free accepts both. Replacing only some of them could pair this allocator
// with another one.
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept {
    std::free(p);
}

extern "C" {

int getopt_long(int argc, char *const argv[], const char *shortopts, const option *longopts,
                int *longind) {
    using real_t = int (*)(int, char *const[], const char *, const option *, int *);
    // Looked up once; the initialisation of a local static is thread-safe.
    static const real_t real = next_symbol<real_t>("getopt_long");
    // Armed before forwarding, so allocations made inside the real getopt_long are counted
    // already.
    arm();
    return real(argc, argv, shortopts, longopts, longind);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
    using real_t = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const real_t real = next_symbol<real_t>("pthread_create");
    if (armed.load(std::memory_order_acquire)) {
        // Counted before the real call, so a start that the system itself refuses uses up a number
        // too. The injected failure is the return value, as pthread functions report errors, and
        // leaves errno and *thread untouched.
        const unsigned long n = ++threads;
        if (n == fail_thread_at) {
            return EAGAIN;
        }
    }
    return real(thread, attr, start, arg);
}

}  // extern "C"
