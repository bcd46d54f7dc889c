// The module's file procedures over files and memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "copy_bytes.h"
#include "native_file.h"
#include "twdl_host.h"

namespace twhost {

// Positions the module can name are 32-bit.
int32_t seek_target(int64_t current, int32_t position, int32_t whence) {
    // 64 bits wide, so the sum cannot overflow: from 100, a relative move of -40 gives 60 and one
    // of -140 gives -1.
    int64_t target;
    if (whence == 0) {
        target = position;
    } else if (whence == 1) {
        target = current + position;
    } else {
        // Only the start of the file (0) and the current position (1) are accepted as origins.
        return -1;
    }
    return target < 0 || target > INT32_MAX ? -1 : int32_t(target);
}

int64_t stream::size() {
    return -1;
}

int32_t stream::read_at(int64_t position, void *buffer, int32_t count) {
    if (position < 0 || position > INT32_MAX || seek(int32_t(position), 0) != position) {
        return -1;
    }
    return read(buffer, count);
}

namespace {

class file_stream : public stream {
  public:
    explicit file_stream(detail::native_handle file) : file_(file) { allocate(kBufferSize); }
    ~file_stream() override { detail::close_file(file_); }

    int32_t read(void *buffer, int32_t count) override {
        if (count <= 0) {
            return 0;
        }
        auto *out = static_cast<uint8_t *>(buffer);
        int64_t position = this->position();
        int32_t done = 0;
        while (done < count) {
            const auto want = size_t(count - done);
            if (buffered(position)) {
                const auto offset = size_t(position - start_);
                const size_t n = std::min(want, length_ - offset);
                twdl_common::copy_bytes(out + done, buffer_ + offset, n);
                done += int32_t(n);
                position += int64_t(n);
            } else if (want >= kDirectBytes && !rows_in_a_run(position, want) &&
                       !slow_copy_into(out + done, position)) {
                // Straight into the caller's memory: a row is copied once.
                const int64_t n = detail::read_at(file_, position, out + done, want);
                if (n <= 0) {
                    break;
                }
                last_direct_ = position;
                done += int32_t(n);
                position += n;
            } else if (!fill(position, std::min(want, capacity_ / 4))) {
                break;
            }
        }
        place(position);
        return done;
    }

    int32_t seek(int32_t position, int32_t whence) override {
        const int32_t target = seek_target(this->position(), position, whence);
        if (target >= 0) {
            place(target);
        }
        return target;
    }

    int64_t size() override { return detail::file_size(file_); }

    int32_t read_at(int64_t position, void *buffer, int32_t count) override {
        if (position < 0) {
            return -1;
        }
        place(position);
        return read(buffer, count);
    }

    int32_t getc() override {
        if (next_ != end_) {
            return *next_++;
        }
        const int64_t position = this->position();
        if (!fill(position, 1)) {
            place(position);
            return -1;
        }
        place(position);
        return *next_++;
    }

  private:
    static constexpr size_t kBufferSize = 64 * 1024;
    // Reads of at least this many bytes that the buffer does not hold skip it.
    static constexpr size_t kDirectBytes = 8 * 1024;
    // Rows read one by one, each near the last (a strip, upwards or
    // downwards), cost a system call each: 8192 rows of 24 KiB read from the
    // end of a file towards its start took 30 % longer than the same bytes
    // read 512 KiB at a time and copied out.
    static constexpr size_t kRunBufferSize = 512 * 1024;

    // The system copies the file's bytes at a third of its speed into memory
    // that lies 1 to 31 bytes further into a page than they lie in theirs
    // (201 MB in one read: 80 against 25 ms). The buffer starts on a page,
    // and its fills start on one of the file's.
    static constexpr int64_t kPage = 4096;

    // True when reading straight into `to` would be slow: the bytes then go
    // through the larger buffer, and out of it by a copy that keeps its speed.
    bool slow_copy_into(const uint8_t *to, int64_t position) {
        return twdl_common::copies_slowly(reinterpret_cast<uintptr_t>(to), uintptr_t(position)) &&
               enlarge();
    }

    void allocate(size_t capacity) {
        storage_.reset(new uint8_t[capacity + size_t(kPage)]);
        const auto at = reinterpret_cast<uintptr_t>(storage_.get());
        buffer_ = storage_.get() + ((uintptr_t(kPage) - at % uintptr_t(kPage)) % uintptr_t(kPage));
        capacity_ = capacity;
    }

    // The buffer at its larger size, empty; false when memory is short.
    bool enlarge() {
        if (capacity_ >= kRunBufferSize) {
            return true;
        }
        try {
            allocate(kRunBufferSize);
        } catch (const std::bad_alloc &) {
            return false;  // the buffer as it was
        }
        start_ = 0;
        length_ = 0;
        next_ = end_ = nullptr;
        return true;
    }

    // True when a read of `want` bytes at `position` continues a run of rows
    // near each other; the buffer is then made large enough for several.
    bool rows_in_a_run(int64_t position, size_t want) {
        if (want > kRunBufferSize / 4 || last_direct_ < 0 ||
            std::abs(position - last_direct_) > int64_t(kRunBufferSize)) {
            return false;
        }
        if (capacity_ < kRunBufferSize) {
            if (!enlarge()) {
                return false;
            }
            // Placed so that a run going towards the file's start fills it
            // with the rows before this one.
            start_ = last_direct_;
        }
        return true;
    }

    bool buffered(int64_t position) const {
        return position >= start_ && position < start_ + int64_t(length_);
    }

    // While the window is set, the position is where next_ stands in the buffer.
    int64_t position() const { return end_ != nullptr ? start_ + (next_ - buffer_) : position_; }

    // Moves to `position`, with the window over the buffered bytes from there.
    void place(int64_t position) {
        if (buffered(position)) {
            next_ = buffer_ + (position - start_);
            end_ = buffer_ + length_;
        } else {
            next_ = end_ = nullptr;
            position_ = position;
        }
    }

    // Reads a buffer's worth of bytes that holds the `want` bytes at
    // `position` (at most a quarter of the buffer); false at the end of the
    // file or on an error. Bottom-up rows are read from the end of the file
    // towards its start: after a step back the buffer ends with the wanted
    // bytes, up to a page after them, and holds the rows before them.
    bool fill(int64_t position, size_t want) {
        const auto size = int64_t(capacity_);
        const bool step_back = position < start_ && position >= start_ - size;
        if (step_back) {
            const int64_t from = std::max<int64_t>(0, position + int64_t(want) - size);
            start_ = std::min(position, (from + kPage - 1) / kPage * kPage);
        } else {
            start_ = position / kPage * kPage;
        }
        length_ = 0;
        next_ = end_ = nullptr;
        while (length_ < capacity_) {
            const int64_t n = detail::read_at(file_, start_ + int64_t(length_), buffer_ + length_,
                                              capacity_ - length_);
            if (n <= 0) {
                break;
            }
            length_ += size_t(n);
        }
        return buffered(position);
    }

    detail::native_handle file_;
    std::unique_ptr<uint8_t[]> storage_;
    uint8_t *buffer_ = nullptr;  // the first page boundary in storage_
    size_t capacity_ = 0;
    int64_t start_ = 0;         // file position of buffer_[0]
    size_t length_ = 0;         // valid bytes in buffer_
    int64_t position_ = 0;      // the stream's position while no window is set
    int64_t last_direct_ = -1;  // where the last read that skipped the buffer began
};

// The window is every byte from the position to the end.
class memory_stream : public stream {
  public:
    explicit memory_stream(std::shared_ptr<const std::vector<uint8_t>> bytes)
        : bytes_(std::move(bytes)) {
        place(0);
    }

    int32_t read(void *buffer, int32_t count) override {
        const size_t position = this->position();
        if (count <= 0 || position >= bytes_->size()) {
            return 0;
        }
        const size_t n = std::min(size_t(count), bytes_->size() - position);
        twdl_common::copy_bytes(buffer, bytes_->data() + position, n);
        place(position + n);
        return int32_t(n);
    }

    int32_t seek(int32_t position, int32_t whence) override {
        const int32_t target = seek_target(int64_t(this->position()), position, whence);
        if (target >= 0) {
            place(size_t(target));
        }
        return target;
    }

    int64_t size() override { return int64_t(bytes_->size()); }

    int32_t read_at(int64_t position, void *buffer, int32_t count) override {
        if (position < 0) {
            return -1;
        }
        place(size_t(std::min<uint64_t>(uint64_t(position), bytes_->size())));
        return read(buffer, count);
    }

    int32_t getc() override { return next_ != end_ ? *next_++ : -1; }

  private:
    size_t position() const { return end_ != nullptr ? size_t(next_ - bytes_->data()) : position_; }

    void place(size_t position) {
        if (position < bytes_->size()) {
            next_ = bytes_->data() + position;
            end_ = bytes_->data() + bytes_->size();
        } else {
            next_ = end_ = nullptr;
            position_ = position;
        }
    }

    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    size_t position_ = 0;  // while no window is set: at or past the end
};

stream *as_stream(twdl_value file) {
    return reinterpret_cast<stream *>(file);
}

// The procedures the module calls. They never throw: nothing may unwind
// through the module.
int32_t TWDL_CALL proc_open(twdl_value name, int32_t, twdl_value *file) {
    try {
        std::unique_ptr<stream> opened = reinterpret_cast<const source *>(name)->open();
        if (!opened) {
            return 0;
        }
        *file = reinterpret_cast<twdl_value>(opened.release());
        return 1;
    } catch (...) {
        return 0;
    }
}

int32_t TWDL_CALL proc_close(twdl_value file) {
    // Matches the release in proc_open and in the image constructor: the module's file value is a
    // stream it owns.
    delete as_stream(file);
    return 1;
}

int32_t TWDL_CALL proc_read(twdl_value file, void *buffer, int32_t count) {
    return as_stream(file)->read(buffer, count);
}

int32_t TWDL_CALL proc_seek(twdl_value file, int32_t position, int32_t whence) {
    return as_stream(file)->seek(position, whence);
}

// Called once per code byte of a run-length image: it starts a cache line of
// its own, so that where the linker places it cannot split its few
// instructions over two lines (measured at about 12 % of its time).
#if defined(__GNUC__) || defined(__clang__)
__attribute__((aligned(64)))
#endif
int32_t TWDL_CALL
proc_getc(twdl_value file) {
    return as_stream(file)->next_byte();
}

// The fourth slot is null: the host offers no procedure there. The table is static, so the module
// may keep its address.
const io_procs kProcs = {proc_open, proc_close, proc_read, nullptr, proc_seek, proc_getc};

}  // namespace

const io_procs *source::procs() {
    return &kProcs;
}

// On failure errno stays as open_for_reading set it, and the image constructor builds its message
// from it.
std::unique_ptr<stream> file_source::open() const {
    detail::native_handle file = 0;
    if (!detail::open_for_reading(path_, file)) {
        return nullptr;
    }
    return std::make_unique<file_stream>(file);
}

std::unique_ptr<stream> memory_source::open() const {
    return std::make_unique<memory_stream>(bytes_);
}

}  // namespace twhost
