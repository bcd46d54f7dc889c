// A host buffer with guard bytes on both sides, so that a write outside it shows.
#ifndef TWDL_TESTS_GUARDED_BUFFER_H
#define TWDL_TESTS_GUARDED_BUFFER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testhost {

class guarded_buffer {
  public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xE7;

    explicit guarded_buffer(size_t size, uint8_t fill = 0xA5)
        : storage_(kGuard + size + kGuard, kGuardByte), size_(size) {
        std::fill_n(storage_.begin() + long(kGuard), size, fill);
    }
    // Aligned as the system's allocator aligns, since kGuard is a multiple of 16.
    uint8_t *data() { return storage_.data() + kGuard; }
    const uint8_t *data() const { return storage_.data() + kGuard; }
    size_t size() const { return size_; }
    std::vector<uint8_t> contents() const {
        return std::vector<uint8_t>(storage_.begin() + long(kGuard),
                                    storage_.begin() + long(kGuard + size_));
    }
    std::vector<uint8_t> row(size_t index, size_t row_bytes) const {
        const auto start = storage_.begin() + long(kGuard + index * row_bytes);
        return std::vector<uint8_t>(start, start + long(row_bytes));
    }
    bool guards_intact() const {
        const auto is_guard = [](uint8_t b) { return b == kGuardByte; };
        return std::all_of(storage_.begin(), storage_.begin() + long(kGuard), is_guard) &&
               std::all_of(storage_.end() - long(kGuard), storage_.end(), is_guard);
    }

  private:
    std::vector<uint8_t> storage_;
    size_t size_;
};

}  // namespace testhost

#endif
