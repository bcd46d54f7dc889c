// The replaced global operator new of a test program (failing_new.h).
#include "failing_new.h"

#include <execinfo.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The state that arm, allocate and disarm share. While armed is set, each allocation made for the
// library takes one from countdown; the one that finds it at 1 fails, clears armed and leaves its
// form in result for disarm to report. blocks counts whether armed or not, and whoever allocates.
std::atomic<bool> armed{false};
std::atomic<long> countdown{0};
std::atomic<int> result{0};
std::atomic<long> blocks{0};

// The code of the library whose allocations are counted.
struct range {
    uintptr_t begin, end;
};
range code[16];
int code_ranges = 0;
const char *code_library = nullptr;

// Called by dl_iterate_phdr for each loaded object; the 0 it returns keeps the walk going. Once
// code is full, further segments are left out.
int note_code(dl_phdr_info *info, size_t, void *) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, code_library) == nullptr) {
        return 0;
    }
    for (int k = 0; k < info->dlpi_phnum && code_ranges < 16; ++k) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[k];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            // Segment addresses are relative to where the object was loaded: loaded at 0x70000000,
            // a segment at 0x1000 of 0x500 bytes gives 0x70001000 up to, not including,
            // 0x70001500.
            const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
            code[code_ranges++] = {begin, begin + segment.p_memsz};
        }
    }
    return 0;
}

// Looks for a return address inside the noted ranges. Only the innermost 128 frames are seen, so a
// library frame further out does not count.
bool on_behalf_of_library() {
    void *frames[128];
    const int count = backtrace(frames, 128);
    for (int f = 0; f < count; ++f) {
        const auto at = reinterpret_cast<uintptr_t>(frames[f]);
        for (int r = 0; r < code_ranges; ++r) {
            if (at >= code[r].begin && at < code[r].end) {
                return true;
            }
        }
    }
    return false;
}

// Null when this call is the one to fail, or when malloc fails.
void *allocate(std::size_t size, failnew::outcome form) {
    // The order matters: the stack is walked only while armed, and only the library's allocations
    // reach the countdown. fetch_sub answers the value before: armed with 3, the calls see 3, 2
    // and 1, and the third fails.
    if (armed.load() && on_behalf_of_library() && countdown.fetch_sub(1) == 1) {
        armed.store(false);
        result.store(int(form));
        return nullptr;
    }
    // malloc(0) may answer null, which would pass for a failure here; operator new owes a pointer
    // even for no bytes.
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        ++blocks;
    }
    return p;
}

[[maybe_unused]] void *allocate_or_throw(std::size_t size) {
    void *p = allocate(size, failnew::outcome::thrown);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

[[maybe_unused]] void release(void *p) noexcept {
    if (p != nullptr) {
        --blocks;
        std::free(p);
    }
}

}  // namespace

namespace failnew {

// The thread sanitizer's runtime defines operator new itself; its builds
// keep that one, and the tests that need failures skip.
#if TWDL_FAILNEW_INACTIVE
constexpr bool kActive = false;
#else
constexpr bool kActive = true;
#endif

bool arm(long n, const char *library) {
    code_library = library;
    code_ranges = 0;
    dl_iterate_phdr(note_code, nullptr);
    if (code_ranges == 0) {
        return false;
    }
    // armed is set last, as allocate reads the ranges and the countdown once it sees the flag.
    result.store(int(outcome::none));
    countdown.store(n);
    armed.store(true);
    return true;
}

outcome disarm() {
    armed.store(false);
    return outcome(result.load());
}

long live() {
    return blocks.load();
}

bool active() {
    return kActive;
}

}  // namespace failnew

#if !TWDL_FAILNEW_INACTIVE
void *operator new(std::size_t size) {
    return allocate_or_throw(size);
}

void *operator new[](std::size_t size) {
    return allocate_or_throw(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocate(size, failnew::outcome::nothrow);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocate(size, failnew::outcome::nothrow);
}

// Every form ends in release, since the blocks come from malloc and live() must balance.
void operator delete(void *p) noexcept {
    release(p);
}

void operator delete[](void *p) noexcept {
    release(p);
}

void operator delete(void *p, std::size_t) noexcept {
    release(p);
}

void operator delete[](void *p, std::size_t) noexcept {
    release(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept {
    release(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept {
    release(p);
}
#endif
