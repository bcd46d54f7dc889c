// The module over bytes that are still arriving.
#include "incremental.h"

#include <algorithm>
#include <cstring>

#include "plugin_common.h"
#include "twdl_bmp_format.h"

namespace twpixbuf {

// The bytes given so far. A read that reaches past them before the last
// bytes have come marks the bytes `starved`: whatever the module made of that
// read is not the file's answer, and is asked again later.
struct shared_bytes {
    std::vector<uint8_t> data;
    bool complete = false;
    bool starved = false;
};

namespace {

// The module reads a whole info header before it knows the header's form.
constexpr size_t kLeastHeaderBytes = twbmp::kFileHeaderSize + twbmp::kInfoHeaderSize;
// A header is asked for once the bytes up to the pixel data have come; a
// larger pixel offset than this is not waited for (it is most likely a lie),
// the module is asked and the bytes it lacked are waited for.
constexpr uint32_t kLongestWait = 16u << 20;
// Run-length rows are decoded again from the start after a row ran past the
// bytes so far; they are only retried after at least this many more bytes,
// and at least a quarter of the codes so far, so the repeated decoding costs
// a constant factor over decoding once.
constexpr size_t kLeastRetryBytes = 4096;

class growing_stream : public twplugin::positioned_stream {
  public:
    explicit growing_stream(std::shared_ptr<shared_bytes> bytes) : bytes_(std::move(bytes)) {}

    int32_t read(void *buffer, int32_t count) override {
        if (count <= 0) {
            return 0;
        }
        const size_t size = bytes_->data.size();
        const auto at = size_t(position_);  // a seek never makes it negative
        const size_t n = at < size ? std::min(size_t(count), size - at) : 0;
        if (n < size_t(count)) {
            note_end();
        }
        if (n != 0) {
            std::memcpy(buffer, bytes_->data.data() + at, n);
        }
        position_ += int64_t(n);
        return int32_t(n);
    }

    int32_t getc() override {
        const auto at = size_t(position_);
        if (at < bytes_->data.size()) {
            ++position_;
            return bytes_->data[at];
        }
        note_end();
        return -1;
    }

  private:
    void note_end() {
        if (!bytes_->complete) {
            bytes_->starved = true;
        }
    }

    std::shared_ptr<shared_bytes> bytes_;
};

class growing_source : public twhost::source {
  public:
    explicit growing_source(std::shared_ptr<shared_bytes> bytes) : bytes_(std::move(bytes)) {}
    std::unique_ptr<twhost::stream> open() const override {
        return std::make_unique<growing_stream>(bytes_);
    }
    std::string describe() const override { return "incremental data"; }

  private:
    std::shared_ptr<shared_bytes> bytes_;
};

}  // namespace

incremental_reader::incremental_reader(const twhost::module &m, events &sink)
    : module_(m),
      sink_(sink),
      bytes_(std::make_shared<shared_bytes>()),
      source_(std::make_shared<growing_source>(bytes_)) {}

incremental_reader::~incremental_reader() = default;

void incremental_reader::add(const uint8_t *data, size_t size) {
    if (stopped_ || size == 0) {
        return;
    }
    run([&] {
        bytes_->data.insert(bytes_->data.end(), data, data + size);
        advance();
    });
}

void incremental_reader::finish() {
    bytes_->complete = true;
    if (!stopped_) {
        run([this] { advance(); });
    }
}

template <class F>
void incremental_reader::run(F step) {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    try {
        step();
    } catch (...) {
        failure_ = std::current_exception();
        throw;
    }
}

bool incremental_reader::starved() const {
    return bytes_->starved && !bytes_->complete;
}

void incremental_reader::advance() {
    if (!image_ && !try_header()) {
        return;
    }
    if (stopped_) {
        return;
    }
    if (image_->info().stored == twhost::compression::none) {
        read_uncompressed();
    } else {
        read_run_length();
    }
}

bool incremental_reader::try_header() {
    const std::vector<uint8_t> &data = bytes_->data;
    if (!bytes_->complete) {
        if (data.size() < std::max(kLeastHeaderBytes, retry_at_)) {
            return false;
        }
        const size_t pixels = std::min(twbmp::le32(data.data() + twbmp::kBfOffBits), kLongestWait);
        if (data.size() < pixels) {
            return false;
        }
    }
    bytes_->starved = false;
    try {
        image_ = std::make_unique<twhost::image>(module_, source_);
    } catch (const twhost::error &) {
        if (!starved()) {
            throw;
        }
        retry_at_ = data.size() * 2;
        return false;
    }
    if (starved()) {
        image_.reset();
        retry_at_ = data.size() * 2;
        return false;
    }
    retry_at_ = 0;
    const twhost::image_info &info = image_->info();
    strip_rows_ = twplugin::strip_rows(info);
    if (!sink_.header(info)) {
        stopped_ = true;
    }
    return true;
}

void incremental_reader::read_uncompressed() {
    const twhost::image_info &info = image_->info();
    const auto &data = bytes_->data;
    const int64_t pixels = twbmp::le32(data.data() + twbmp::kBfOffBits);
    const auto size = int64_t(data.size());
    // Rows whose bytes are all here; once the file is complete the rest are
    // asked for too, and the module tells where the file ends.
    const int64_t present =
        size < pixels ? 0 : std::min<int64_t>((size - pixels) / info.stride, info.height);
    const int64_t limit = bytes_->complete ? info.height : present;
    while (next_row_ < limit) {
        int32_t n = int32_t(std::min<int64_t>(strip_rows_, limit - next_row_));
        if (next_row_ < present) {
            n = int32_t(std::min<int64_t>(n, present - next_row_));
        }
        strip_.resize(size_t(n) * size_t(info.stride));
        // Stored rows from next_row_ down the file are image rows from the
        // one placed by TWDLset_row, in the image's order; the module fills
        // the buffer in stored order.
        const int32_t top = info.top_down ? next_row_ : info.height - next_row_ - n;
        bytes_->starved = false;
        try {
            image_->set_row(top);
            image_->read_rows(strip_.data(), n, info.stride, 0, nullptr);
        } catch (const twhost::error &) {
            if (!starved()) {
                throw;
            }
            return;
        }
        if (starved()) {
            return;
        }
        sink_.rows(next_row_, n, strip_.data());
        next_row_ += n;
    }
}

void incremental_reader::read_run_length() {
    const twhost::image_info &info = image_->info();
    const size_t stride = size_t(info.stride);
    strip_.resize(size_t(strip_rows_) * stride);
    const auto flush = [this] {
        if (strip_count_ > 0) {
            sink_.rows(strip_first_, strip_count_, strip_.data());
        }
        strip_first_ = next_row_;
        strip_count_ = 0;
    };
    // One row per call: a row that fails leaves every row before it usable.
    while (next_row_ < info.height) {
        if (!bytes_->complete && bytes_->data.size() < retry_at_) {
            break;
        }
        bytes_->starved = false;
        bool ok = true;
        try {
            if (!placed_) {
                if (next_row_ == 0) {
                    image_->open();
                } else {
                    image_->set_row(next_row_);
                }
                placed_ = true;
            }
            image_->read_rows(strip_.data() + size_t(strip_count_) * stride, 1, info.stride, 0,
                              nullptr);
        } catch (const twhost::error &) {
            if (!starved()) {
                flush();
                throw;
            }
            ok = false;
        }
        if (!ok || starved()) {
            const size_t size = bytes_->data.size();
            placed_ = false;
            retry_at_ = size + std::max(kLeastRetryBytes, size / 4);
            break;
        }
        ++strip_count_;
        ++next_row_;
        if (strip_count_ == strip_rows_) {
            flush();
        }
    }
    flush();
}

}  // namespace twpixbuf
