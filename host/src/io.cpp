// The module's file procedures over files and memory.
#include <algorithm>
#include <cstring>
#include <new>

#include "native_file.h"
#include "twdl_host.h"

namespace twhost {

// Positions the module can name are 32-bit.
int32_t seek_target(int64_t current, int32_t position, int32_t whence) {
    int64_t target;
    if (whence == 0) {
        target = position;
    } else if (whence == 1) {
        target = current + position;
    } else {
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
    explicit file_stream(detail::native_handle file) : file_(file), buffer_(kBufferSize) {}
    ~file_stream() override { detail::close_file(file_); }

    int32_t read(void *buffer, int32_t count) override {
        if (count <= 0) {
            return 0;
        }
        auto *out = static_cast<uint8_t *>(buffer);
        int32_t done = 0;
        while (done < count) {
            if (!buffered() && !fill(std::min(size_t(count - done), buffer_.size()))) {
                break;
            }
            const auto offset = size_t(position_ - start_);
            const size_t n = std::min(size_t(count - done), length_ - offset);
            std::memcpy(out + done, buffer_.data() + offset, n);
            done += int32_t(n);
            position_ += int64_t(n);
        }
        return done;
    }

    int32_t seek(int32_t position, int32_t whence) override {
        const int32_t target = seek_target(position_, position, whence);
        if (target >= 0) {
            position_ = target;
        }
        return target;
    }

    int64_t size() override { return detail::file_size(file_); }

    int32_t read_at(int64_t position, void *buffer, int32_t count) override {
        if (position < 0) {
            return -1;
        }
        position_ = position;
        return read(buffer, count);
    }

    int32_t getc() override {
        if (!buffered() && !fill(1)) {
            return -1;
        }
        return buffer_[size_t(position_++ - start_)];
    }

  private:
    static constexpr size_t kBufferSize = 64 * 1024;

    bool buffered() const { return position_ >= start_ && position_ < start_ + int64_t(length_); }

    // Reads a buffer's worth of bytes that holds the `want` bytes at the
    // position; false at the end of the file or on an error. Bottom-up rows
    // are read from the end of the file towards its start: after a step back
    // the buffer ends with the wanted bytes and holds the rows before them.
    bool fill(size_t want) {
        const auto size = int64_t(buffer_.size());
        const bool step_back = position_ < start_ && position_ >= start_ - size;
        start_ = step_back ? std::max<int64_t>(0, position_ + int64_t(want) - size) : position_;
        length_ = 0;
        while (length_ < buffer_.size()) {
            const int64_t n = detail::read_at(file_, start_ + int64_t(length_),
                                              buffer_.data() + length_, buffer_.size() - length_);
            if (n <= 0) {
                break;
            }
            length_ += size_t(n);
        }
        return buffered();
    }

    detail::native_handle file_;
    std::vector<uint8_t> buffer_;
    int64_t start_ = 0;     // file position of buffer_[0]
    size_t length_ = 0;     // valid bytes in buffer_
    int64_t position_ = 0;  // the stream's position
};

class memory_stream : public stream {
  public:
    explicit memory_stream(std::shared_ptr<const std::vector<uint8_t>> bytes)
        : bytes_(std::move(bytes)) {}

    int32_t read(void *buffer, int32_t count) override {
        if (count <= 0 || position_ >= bytes_->size()) {
            return 0;
        }
        const size_t n = std::min(size_t(count), bytes_->size() - position_);
        std::memcpy(buffer, bytes_->data() + position_, n);
        position_ += n;
        return int32_t(n);
    }

    int32_t seek(int32_t position, int32_t whence) override {
        const int32_t target = seek_target(int64_t(position_), position, whence);
        if (target >= 0) {
            position_ = size_t(target);
        }
        return target;
    }

    int64_t size() override { return int64_t(bytes_->size()); }

    int32_t read_at(int64_t position, void *buffer, int32_t count) override {
        if (position < 0) {
            return -1;
        }
        position_ = size_t(std::min<uint64_t>(uint64_t(position), bytes_->size()));
        return read(buffer, count);
    }

    int32_t getc() override { return position_ < bytes_->size() ? (*bytes_)[position_++] : -1; }

  private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    size_t position_ = 0;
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
    delete as_stream(file);
    return 1;
}

int32_t TWDL_CALL proc_read(twdl_value file, void *buffer, int32_t count) {
    return as_stream(file)->read(buffer, count);
}

int32_t TWDL_CALL proc_seek(twdl_value file, int32_t position, int32_t whence) {
    return as_stream(file)->seek(position, whence);
}

int32_t TWDL_CALL proc_getc(twdl_value file) {
    return as_stream(file)->getc();
}

const io_procs kProcs = {proc_open, proc_close, proc_read, nullptr, proc_seek, proc_getc};

}  // namespace

const io_procs *source::procs() {
    return &kProcs;
}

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
