// Movable global memory blocks. Handles are indices into a slot table tagged
// with the slot's generation, so a freed handle stays dead after its slot is
// reused and a made-up value almost never names a live block.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "twdl_platform.h"

namespace {

struct slot {
    void *data;
    size_t size;
    uint32_t generation;
    uint32_t locks;
    bool live;
};

#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr unsigned kIndexBits = 24;
constexpr unsigned kGenerationBits = 32;
constexpr uintptr_t kMagic = uintptr_t{0xB7} << 56;
#else
constexpr unsigned kIndexBits = 20;
constexpr unsigned kGenerationBits = 12;
constexpr uintptr_t kMagic = 0;
#endif
constexpr uintptr_t kIndexMask = (uintptr_t{1} << kIndexBits) - 1;
constexpr uintptr_t kGenerationMask = (uintptr_t{1} << kGenerationBits) - 1;
constexpr size_t kMaxSlots = kIndexMask;  // index + 1 must fit in the index bits

std::mutex g_mutex;
slot *g_slots = nullptr;
size_t g_slot_count = 0;
size_t g_slot_capacity = 0;
size_t *g_free = nullptr;  // stack of free slot indices, same capacity
size_t g_free_count = 0;
size_t g_live = 0;
long g_fail_after = -1;

twp_mem make_handle(size_t index, uint32_t generation) {
    return kMagic | ((uintptr_t(generation) & kGenerationMask) << kIndexBits) |
           uintptr_t(index + 1);
}

// The live slot a handle names, or null. Caller holds g_mutex.
slot *find(twp_mem mem) {
    if (mem == 0 || (mem & ~(kIndexMask | (kGenerationMask << kIndexBits))) != kMagic) {
        return nullptr;
    }
    const size_t index = size_t(mem & kIndexMask);
    if (index == 0 || index > g_slot_count) {
        return nullptr;
    }
    slot *s = &g_slots[index - 1];
    if (!s->live || make_handle(index - 1, s->generation) != mem) {
        return nullptr;
    }
    return s;
}

bool grow() {
    if (g_slot_capacity >= kMaxSlots) {
        return false;
    }
    size_t capacity = g_slot_capacity ? g_slot_capacity * 2 : 64;
    if (capacity > kMaxSlots) {
        capacity = kMaxSlots;
    }
    auto *slots = static_cast<slot *>(std::realloc(g_slots, capacity * sizeof(slot)));
    if (!slots) {
        return false;
    }
    g_slots = slots;
    auto *free_list = static_cast<size_t *>(std::realloc(g_free, capacity * sizeof(size_t)));
    if (!free_list) {
        return false;
    }
    g_free = free_list;
    g_slot_capacity = capacity;
    return true;
}

}  // namespace

extern "C" {

twp_mem twp_global_alloc(unsigned flags, size_t size) {
    (void)flags;  // every block is zero-filled and stays where it is
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fail_after == 0) {
        return 0;
    }
    size_t index;
    if (g_free_count > 0) {
        index = g_free[--g_free_count];
    } else {
        if (g_slot_count == g_slot_capacity && !grow()) {
            return 0;
        }
        index = g_slot_count++;
        g_slots[index] = slot{nullptr, 0, 1, 0, false};
    }
    void *data = std::calloc(size ? size : 1, 1);
    if (!data) {
        g_free[g_free_count++] = index;
        return 0;
    }
    slot &s = g_slots[index];
    s.data = data;
    s.size = size;
    s.locks = 0;
    s.live = true;
    ++g_live;
    if (g_fail_after > 0) {
        --g_fail_after;
    }
    return make_handle(index, s.generation);
}

void *twp_global_lock(twp_mem mem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    slot *s = find(mem);
    if (!s) {
        return nullptr;
    }
    ++s->locks;
    return s->data;
}

int twp_global_unlock(twp_mem mem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    slot *s = find(mem);
    if (!s || s->locks == 0) {
        return 0;
    }
    --s->locks;
    return s->locks != 0;
}

twp_mem twp_global_free(twp_mem mem) {
    void *data;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        slot *s = find(mem);
        if (!s) {
            return mem;
        }
        data = s->data;
        s->data = nullptr;
        s->size = 0;
        s->live = false;
        s->generation = uint32_t((s->generation + 1) & kGenerationMask);
        if (s->generation == 0) {
            s->generation = 1;
        }
        g_free[g_free_count++] = size_t(s - g_slots);
        --g_live;
    }
    std::free(data);
    return 0;
}

twp_mem twp_global_handle(const void *address) {
    if (!address) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = 0; i < g_slot_count; ++i) {
        if (g_slots[i].live && g_slots[i].data == address) {
            return make_handle(i, g_slots[i].generation);
        }
    }
    return 0;
}

size_t twp_global_size(twp_mem mem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    slot *s = find(mem);
    return s ? s->size : 0;
}

void twp_global_fail_after(long successes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fail_after = successes < 0 ? -1 : successes;
}

size_t twp_global_live_count(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_live;
}

}  // extern "C"
