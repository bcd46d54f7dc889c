// A table of handles: each live entry is named by its slot index and the
// slot's generation, so that a handle stays dead once its entry is removed.
// A handle resolves again only when its slot comes round to the same
// generation. With few generation bits (handles of 32 bits) a freed slot is
// reused only once every slot of the table exists, oldest freed first, so
// that a slot is reused once in 2^IndexBits removals and a handle value
// comes back only after about 2^(IndexBits + GenerationBits) removals; with
// 32 generation bits a slot is reused at once.
//
// The table does no locking; its users hold their own lock around each call.
#ifndef TWDL_HANDLE_TABLE_H
#define TWDL_HANDLE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace twdl {

template <class Payload, unsigned IndexBits, unsigned GenerationBits, uintptr_t Tag>
class handle_table {
    static_assert(IndexBits + GenerationBits <= sizeof(uintptr_t) * 8, "handles fit a pointer");
    static_assert(GenerationBits <= 32, "generations are 32-bit counters");

  public:
    static constexpr uintptr_t kIndexMask = (uintptr_t{1} << IndexBits) - 1;
    static constexpr uintptr_t kGenerationMask = (uintptr_t{1} << GenerationBits) - 1;
    // Index 0 is never used: handle 0 names nothing.
    static constexpr size_t kMaxSlots = size_t(kIndexMask);
    static constexpr bool kSpreadReuse = GenerationBits < 32;

    handle_table() = default;
    ~handle_table() {
        std::free(slots_);
        std::free(free_);
    }
    handle_table(const handle_table &) = delete;
    handle_table &operator=(const handle_table &) = delete;

    // A new live entry holding payload; 0 when the table cannot grow.
    uintptr_t add(const Payload &payload) {
        size_t index;
        if (free_count_ > 0 && (!kSpreadReuse || count_ == kMaxSlots)) {
            index = free_[free_head_];
            free_head_ = (free_head_ + 1) % capacity_;
            --free_count_;
        } else {
            if (count_ == capacity_ && !grow()) {
                if (free_count_ == 0) {
                    return 0;
                }
                // Memory for more slots is short: reuse the oldest freed one.
                index = free_[free_head_];
                free_head_ = (free_head_ + 1) % capacity_;
                --free_count_;
                return fill(index, payload);
            }
            index = count_++;
            slots_[index].generation = 1;
        }
        return fill(index, payload);
    }

    // The payload of the live entry a handle names, or null.
    Payload *find(uintptr_t handle) {
        slot *s = slot_of(handle);
        return s != nullptr ? &s->payload : nullptr;
    }

    // Removes the live entry a handle names; false when there is none.
    bool remove(uintptr_t handle) {
        slot *s = slot_of(handle);
        if (s == nullptr) {
            return false;
        }
        s->live = false;
        s->generation = uint32_t((s->generation + 1) & kGenerationMask);
        if (s->generation == 0) {
            s->generation = 1;
        }
        free_[(free_head_ + free_count_) % capacity_] = size_t(s - slots_);
        ++free_count_;
        return true;
    }

    // The handle of the first live entry whose payload satisfies pred, or 0.
    template <class Pred>
    uintptr_t find_if(Pred pred) const {
        for (size_t i = 0; i < count_; ++i) {
            if (slots_[i].live && pred(slots_[i].payload)) {
                return handle_of(i, slots_[i].generation);
            }
        }
        return 0;
    }

  private:
    struct slot {
        Payload payload;
        uint32_t generation;
        bool live;
    };

    static uintptr_t handle_of(size_t index, uint32_t generation) {
        return Tag | ((uintptr_t(generation) & kGenerationMask) << IndexBits) |
               uintptr_t(index + 1);
    }

    slot *slot_of(uintptr_t handle) {
        if (handle == 0 || (handle & ~(kIndexMask | (kGenerationMask << IndexBits))) != Tag) {
            return nullptr;
        }
        const size_t index = size_t(handle & kIndexMask);
        if (index == 0 || index > count_) {
            return nullptr;
        }
        slot *s = &slots_[index - 1];
        if (!s->live || handle_of(index - 1, s->generation) != handle) {
            return nullptr;
        }
        return s;
    }

    uintptr_t fill(size_t index, const Payload &payload) {
        slot &s = slots_[index];
        s.payload = payload;
        s.live = true;
        return handle_of(index, s.generation);
    }

    // Doubles both arrays; the ring of free indices is laid out afresh from 0.
    bool grow() {
        if (capacity_ >= kMaxSlots) {
            return false;
        }
        size_t capacity = capacity_ != 0 ? capacity_ * 2 : 64;
        if (capacity > kMaxSlots) {
            capacity = kMaxSlots;
        }
        auto *slots = static_cast<slot *>(std::realloc(slots_, capacity * sizeof(slot)));
        if (slots == nullptr) {
            return false;
        }
        slots_ = slots;
        auto *free_list = static_cast<size_t *>(std::malloc(capacity * sizeof(size_t)));
        if (free_list == nullptr) {
            return false;
        }
        for (size_t i = 0; i < free_count_; ++i) {
            free_list[i] = free_[(free_head_ + i) % capacity_];
        }
        std::free(free_);
        free_ = free_list;
        free_head_ = 0;
        capacity_ = capacity;
        return true;
    }

    slot *slots_ = nullptr;
    size_t count_ = 0;  // slots in use or freed; those past it were never used
    size_t capacity_ = 0;
    size_t *free_ = nullptr;  // ring of freed slot indices, oldest at free_head_
    size_t free_head_ = 0;
    size_t free_count_ = 0;
};

// Image handles. 64-bit handles carry a tag of their own, so that no block
// handle of the platform layer is ever an image handle.
#if UINTPTR_MAX > 0xFFFFFFFFu
template <class Payload>
using image_handle_table = handle_table<Payload, 24, 32, uintptr_t{0xB9} << 56>;
#else
template <class Payload>
using image_handle_table = handle_table<Payload, 16, 16, 0>;
#endif

}  // namespace twdl

#endif  // TWDL_HANDLE_TABLE_H
