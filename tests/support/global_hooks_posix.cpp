// The test hooks outside Windows: the program defines twp_global_alloc and
// twp_global_free itself, and exports them, so that the module's calls (which
// go through the dynamic linker) and the program's own reach these counting
// versions first; they forward to the platform library's, found as the next
// definition in the search order.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "global_hooks.h"
#include "twdl_platform.h"

namespace {

using alloc_fn = twp_mem (*)(unsigned, size_t);
using free_fn = twp_mem (*)(twp_mem);

struct real_calls {
    alloc_fn alloc;
    free_fn free;
};

// Looked up on first use: the module allocates while it is loaded, which can
// be before this file's static objects are initialised.
const real_calls &real() {
    static const real_calls calls = [] {
        real_calls found{reinterpret_cast<alloc_fn>(dlsym(RTLD_NEXT, "twp_global_alloc")),
                         reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "twp_global_free"))};
        if (found.alloc == nullptr || found.free == nullptr) {
            std::fputs("global memory hooks: the platform library's calls are not found\n", stderr);
            std::abort();
        }
        return found;
    }();
    return calls;
}

std::mutex &hooks_mutex() {
    static std::mutex mutex;
    return mutex;
}

long g_fail_after = -1;
size_t g_live = 0;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) twp_mem twp_global_alloc(unsigned flags, size_t size) {
    const real_calls &calls = real();
    std::lock_guard<std::mutex> lock(hooks_mutex());
    if (g_fail_after == 0) {
        return 0;
    }
    const twp_mem mem = calls.alloc(flags, size);
    if (mem != 0) {
        ++g_live;
        if (g_fail_after > 0) {
            --g_fail_after;
        }
    }
    return mem;
}

__attribute__((visibility("default"))) twp_mem twp_global_free(twp_mem mem) {
    const real_calls &calls = real();
    std::lock_guard<std::mutex> lock(hooks_mutex());
    const twp_mem result = calls.free(mem);
    if (mem != 0 && result == 0 && g_live > 0) {
        --g_live;
    }
    return result;
}

void twp_global_fail_after(long successes) {
    std::lock_guard<std::mutex> lock(hooks_mutex());
    g_fail_after = successes < 0 ? -1 : successes;
}

size_t twp_global_live_count(void) {
    std::lock_guard<std::mutex> lock(hooks_mutex());
    return g_live;
}

}  // extern "C"
