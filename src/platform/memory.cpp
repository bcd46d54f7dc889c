// Movable global memory blocks. Handles name entries of a handle table, so
// a freed handle stays dead after its slot is reused and a made-up value
// almost never names a live block; 32-bit handles spread reuse over every
// slot of the table to make up for their few generation bits.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "../handle_table.h"
#include "twdl_platform.h"

namespace {

struct block {
    void *data;
    size_t size;
    uint32_t locks;
};

#if UINTPTR_MAX > 0xFFFFFFFFu
using block_table = twdl::handle_table<block, 24, 32, uintptr_t{0xB7} << 56>;
#else
using block_table = twdl::handle_table<block, 16, 16, 0>;
#endif

std::mutex g_mutex;

// Never destroyed: a host may free a block while static objects are being
// destroyed at exit.
block_table &blocks() {
    alignas(block_table) static unsigned char storage[sizeof(block_table)];
    static block_table *const table = new (storage) block_table;
    return *table;
}

}  // namespace

extern "C" {

twp_mem twp_global_alloc(unsigned flags, size_t size) {
    (void)flags;  // every block is zero-filled and stays where it is
    std::lock_guard<std::mutex> lock(g_mutex);
    void *data = std::calloc(size ? size : 1, 1);
    if (!data) {
        return 0;
    }
    const twp_mem mem = blocks().add(block{data, size, 0});
    if (mem == 0) {
        std::free(data);
        return 0;
    }
    return mem;
}

void *twp_global_lock(twp_mem mem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    block *b = blocks().find(mem);
    if (!b) {
        return nullptr;
    }
    ++b->locks;
    return b->data;
}

int twp_global_unlock(twp_mem mem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    block *b = blocks().find(mem);
    if (!b || b->locks == 0) {
        return 0;
    }
    --b->locks;
    return b->locks != 0;
}

twp_mem twp_global_free(twp_mem mem) {
    void *data;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        block *b = blocks().find(mem);
        if (!b) {
            return mem;
        }
        data = b->data;
        blocks().remove(mem);
    }
    std::free(data);
    return 0;
}

twp_mem twp_global_handle(const void *address) {
    if (!address) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    return blocks().find_if([address](const block &b) { return b.data == address; });
}

size_t twp_global_size(twp_mem mem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    block *b = blocks().find(mem);
    return b ? b->size : 0;
}

}  // extern "C"
