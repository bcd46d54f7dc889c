// A host buffer with guard bytes on both sides, so that a write outside it shows.
#ifndef TWDL_TESTS_GUARDED_BUFFER_H
#define TWDL_TESTS_GUARDED_BUFFER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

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

// A buffer whose last byte is the last of a page, followed by a page that
// may not be touched: a read or write one byte past the end faults.
class page_end_buffer {
  public:
    explicit page_end_buffer(size_t size) {
        const size_t page = page_size();
        pages_ = (size + page - 1) / page + 1;
        void *p = nullptr;
#if defined(_WIN32)
        p = VirtualAlloc(nullptr, pages_ * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        DWORD old = 0;
        if (p != nullptr) {
            VirtualProtect(static_cast<uint8_t *>(p) + (pages_ - 1) * page, page, PAGE_NOACCESS,
                           &old);
        }
#else
        p = mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                 0);
        if (p == MAP_FAILED) {
            p = nullptr;
        } else {
            mprotect(static_cast<uint8_t *>(p) + (pages_ - 1) * page, page, PROT_NONE);
        }
#endif
        base_ = static_cast<uint8_t *>(p);
        data_ = base_ == nullptr ? nullptr : base_ + (pages_ - 1) * page - size;
    }
    ~page_end_buffer() {
        if (base_ == nullptr) {
            return;
        }
#if defined(_WIN32)
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, pages_ * page_size());
#endif
    }
    page_end_buffer(const page_end_buffer &) = delete;
    page_end_buffer &operator=(const page_end_buffer &) = delete;
    uint8_t *data() {
        return data_;
    }

  private:
    static size_t page_size() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return size_t(info.dwPageSize);
#else
        return size_t(sysconf(_SC_PAGESIZE));
#endif
    }
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t pages_ = 0;
};

}  // namespace testhost

#endif
