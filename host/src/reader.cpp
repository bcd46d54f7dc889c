// Top-down rows from whatever order the file stores them in.
#include <algorithm>
#include <new>

#include "twdl_host.h"
#include "twdl_row_convert.h"

namespace twhost {

namespace {

constexpr int64_t kDefaultStripBytes = 256 * 1024;

std::string row_range(int32_t first, int32_t count) {
    return std::to_string(first) + ":" + std::to_string(count);
}

// What the rows take at once, against the request's limit (0: none).
void check_row_memory(uint64_t memory, uint64_t max_memory) {
    if (max_memory != 0 && memory > max_memory) {
        throw limit_exceeded("reading the rows takes " + std::to_string(memory) +
                                 " bytes of memory, more than the limit of " +
                                 std::to_string(max_memory),
                             limit_exceeded::limit::memory);
    }
}

}  // namespace

row_reader::row_reader(image &img, const read_request &request, progress *report)
    : image_(img), report_(report), partial_(request.partial) {
    const image_info &info = img.info();
    const uint64_t pixels = uint64_t(info.width) * uint64_t(info.height);
    if (request.max_pixels != 0 && pixels > request.max_pixels) {
        throw limit_exceeded("the image has " + std::to_string(info.width) + " x " +
                                 std::to_string(info.height) + " = " + std::to_string(pixels) +
                                 " pixels, more than the limit of " +
                                 std::to_string(request.max_pixels),
                             limit_exceeded::limit::pixels);
    }
    if (request.file_order) {
        init_file_order(request);
        return;
    }
    first_ = request.first_row;
    count_ = request.row_count < 0 ? info.height - first_ : request.row_count;
    if (first_ < 0 || first_ >= info.height || count_ <= 0 ||
        int64_t(first_) + count_ > info.height) {
        throw error("rows " + row_range(request.first_row, request.row_count) +
                    " are outside the image's " + std::to_string(info.height) + " rows");
    }
    const int32_t pixel_bytes = info.pixel_bytes();
    skip_ = request.skip;
    row_bytes_ = request.bytes < 0 ? pixel_bytes - skip_ : request.bytes;
    if (skip_ < 0 || skip_ >= pixel_bytes || row_bytes_ <= 0 ||
        int64_t(skip_) + row_bytes_ > pixel_bytes) {
        throw error("window " + row_range(request.skip, request.bytes) + " is outside the " +
                    std::to_string(pixel_bytes) + " bytes of a row's pixels");
    }
    const int32_t pixel_size = info.bit_count / 8;
    if (pixel_size > 1 && (skip_ % pixel_size != 0 || row_bytes_ % pixel_size != 0)) {
        throw error("a window of a " + std::to_string(info.bit_count) +
                    "-bit image must start and end on whole pixels");
    }
    const int64_t first_pixel = int64_t(skip_) * 8 / info.bit_count;
    width_ = int32_t(
        std::min<int64_t>(int64_t(row_bytes_) * 8 / info.bit_count, info.width - first_pixel));

    int64_t strip = request.strip_rows > 0 ? request.strip_rows
                                           : std::max<int64_t>(1, kDefaultStripBytes / row_bytes_);
    if (request.strip_rows <= 0 && request.max_memory != 0) {
        strip = std::min<int64_t>(
            strip,
            int64_t(std::min<uint64_t>(INT32_MAX, request.max_memory / uint64_t(row_bytes_))));
    }
    // One call delivers at most INT32_MAX bytes.
    strip_ = int32_t(std::clamp<int64_t>(strip, 1, std::max<int64_t>(1, INT32_MAX / row_bytes_)));
    strip_ = std::min(strip_, count_);

    // What the rows will take at once: run-length images hold every requested
    // row, others one strip (the stored rows when a strip is the image).
    uint64_t memory = uint64_t(strip_) * uint64_t(row_bytes_);
    if (info.stored != compression::none) {
        memory = uint64_t(count_) * uint64_t(row_bytes_);
    } else if (strip_ == info.height && !img.banded()) {
        memory = uint64_t(info.height) * uint64_t(info.stride);
    }
    check_row_memory(memory, request.max_memory);

    init_progress();
}

void row_reader::init_progress() {
    const uint64_t total = uint64_t(count_) * uint64_t(row_bytes_);
    status_.proc = report_ != nullptr ? on_progress : nullptr;
    status_.total = uint32_t(std::min<uint64_t>(total, UINT32_MAX));
    status_.interval = std::max<uint32_t>(1, status_.total / 100);
    status_.proc_arg1 = reinterpret_cast<twdl_value>(this);
}

void row_reader::init_file_order(const read_request &request) {
    const image_info &info = image_.info();
    if (request.first_row != 0 || request.row_count != -1 || request.skip != 0 ||
        request.bytes != -1) {
        throw error("rows in file order are whole rows of the whole image");
    }
    file_order_ = true;
    first_ = 0;
    count_ = info.height;
    skip_ = 0;
    row_bytes_ = info.stride;
    width_ = info.width;
    const int64_t strip = request.strip_rows > 0
                              ? request.strip_rows
                              : std::max<int64_t>(1, kDefaultStripBytes / row_bytes_);
    strip_ = int32_t(std::clamp<int64_t>(strip, 1, std::max<int64_t>(1, INT32_MAX / row_bytes_)));
    strip_ = std::min(strip_, count_);
    const uint64_t memory = uint64_t(strip_) * uint64_t(row_bytes_);
    check_row_memory(memory, request.max_memory);
    init_progress();
}

int32_t TWDL_CALL row_reader::on_progress(twdl_value self, int32_t percent, twdl_value) {
    try {
        return reinterpret_cast<row_reader *>(self)->report_->report(percent) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 1;  // a report that cannot be shown is no reason to stop
    } catch (...) {
        return 0;  // nothing unwinds through the module; stop the read instead
    }
}

template <typename Step>
bool row_reader::attempt(Step step) {
    try {
        step();
        return true;
    } catch (const cancelled &) {
        throw;
    } catch (const error &e) {
        if (!partial_) {
            throw;
        }
        if (failure_.empty()) {
            failure_ = e.what();
        }
        return false;
    }
}

bool row_reader::read_strip(image &target, void *buffer, int32_t count, int32_t row_bytes,
                            int32_t skip, status_info *status) {
    return attempt([&] { target.read_rows(buffer, count, row_bytes, skip, status); });
}

bool row_reader::place(image &target, int32_t row) {
    return attempt([&] {
        if (row == 0) {
            target.open();
        } else {
            target.set_row(row);
        }
    });
}

const uint8_t *row_reader::next_strip(int32_t &first, int32_t &count) {
    if (!file_order_) {
        return nullptr;
    }
    if (delivered_ == count_) {
        ended_in_file_order();  // a strip refused, then read row by row
        return nullptr;
    }
    if (!file_order_rows_held()) {
        return nullptr;
    }
    first = delivered_;
    count = strip_first_ + strip_count_ - delivered_;
    delivered_ += count;
    return buffer_.data() + size_t(first - strip_first_) * size_t(pitch_);
}

bool row_reader::ended_in_file_order() {
    if (!refusal_) {
        return false;
    }
    if (!partial_) {
        std::rethrow_exception(refusal_);
    }
    if (failure_.empty()) {
        try {
            std::rethrow_exception(refusal_);
        } catch (const std::exception &e) {
            failure_ = e.what();
        }
    }
    return true;
}

bool row_reader::file_order_rows_held() {
    if (delivered_ < strip_first_ + strip_count_ && strip_count_ != 0) {
        return true;
    }
    if (ended_in_file_order()) {
        return false;
    }
    fill_file_order();
    return strip_count_ != 0 || !ended_in_file_order();
}

const uint8_t *row_reader::next_stored() {
    if (delivered_ == count_) {
        if (file_order_) {
            ended_in_file_order();
        }
        return nullptr;
    }
    if (file_order_) {
        if (!file_order_rows_held()) {
            return nullptr;
        }
        return buffer_.data() + size_t(delivered_++ - strip_first_) * size_t(pitch_);
    }
    const int32_t row = first_ + delivered_;
    if (row < strip_first_ || row >= strip_first_ + strip_count_ || strip_count_ == 0) {
        if (image_.info().stored == compression::none) {
            fill_uncompressed();
        } else {
            fill_run_length();
        }
    }
    ++delivered_;
    // Within a strip the lowest row comes first, except in a top-down file.
    const int32_t index =
        image_.info().top_down ? row - strip_first_ : strip_first_ + strip_count_ - 1 - row;
    return buffer_.data() + size_t(index) * size_t(pitch_) + size_t(offset_);
}

const uint8_t *row_reader::next() {
    const uint8_t *p = next_stored();
    if (p == nullptr || image_.info().bit_count <= 8) {
        return p;
    }
    // Blue and red change places on the way out of the strip, which stays
    // as the module wrote it.
    row_.resize(size_t(row_bytes_));
    convert_row(module_row_form(image_.info()), p, width_,
                image_.info().bit_count == 32 ? row_target::rgba : row_target::rgb, row_.data());
    return row_.data();
}

bool row_reader::next(row_target target, uint8_t *out) {
    const uint8_t *p = next_stored();
    if (p == nullptr) {
        return false;
    }
    convert_row(module_row_form(image_.info()), p, width_, target, out);
    return true;
}

void row_reader::fill_uncompressed() {
    const image_info &info = image_.info();
    const int32_t row = first_ + delivered_;
    int32_t n = std::min(strip_, first_ + count_ - row);
    // A banded image's strips stay within a band, each read through its
    // band's handle, and placed anew in each band.
    image *target = &image_;
    int32_t target_row = row;
    bool new_band = false;
    if (image_.banded()) {
        int32_t top = 0, rows = 0;
        target = &image_.band_holding(row, top, rows);
        n = std::min(n, top + rows - row);
        target_row = row - top;
        new_band = top != band_top_;
        band_top_ = top;
    }
    if (n == info.height && !image_.banded()) {
        // The module reads a whole image in one go, in file order, without
        // applying the window and without reporting progress.
        buffer_.assign(size_t(n) * size_t(info.stride), 0);
        read_strip(image_, buffer_.data(), n, info.stride, 0, nullptr);
        pitch_ = info.stride;
        offset_ = skip_;
        if (report_ != nullptr && !report_->report(100)) {
            throw cancelled();
        }
    } else {
        // Stale rows of the last strip must not show where a refused read
        // leaves the buffer untouched.
        if (partial_) {
            buffer_.assign(size_t(n) * size_t(row_bytes_), 0);
        } else {
            buffer_.resize(size_t(n) * size_t(row_bytes_));
        }
        // TWDLopen places the file at the top row, TWDLset_row at any other;
        // later strips go on from where the last one left the file.
        // After a refused strip the file's place is unknown: the next strip
        // is placed again, so that a file cut short still gives the rows it
        // holds, wherever they are.
        if (delivered_ == 0 || unplaced_ || new_band) {
            unplaced_ = !place(*target, target_row);
        }
        if (!unplaced_) {
            unplaced_ = !read_strip(*target, buffer_.data(), n, row_bytes_, skip_, &status_);
        }
        pitch_ = row_bytes_;
        offset_ = 0;
    }
    strip_first_ = row;
    strip_count_ = n;
}

void row_reader::fill_file_order() {
    const image_info &info = image_.info();
    const int32_t first = delivered_;
    const int32_t n = std::min(strip_, count_ - first);
    buffer_.resize(size_t(n) * size_t(row_bytes_));
    status_info *status = report_ != nullptr ? &status_ : nullptr;
    int32_t held = 0;
    // Stored rows from `first` on are image rows upwards from the one
    // TWDLset_row places (downwards in a top-down file); the module fills
    // the buffer in stored order.
    const auto read = [&](int32_t stored, int32_t rows) {
        image_.set_row(info.top_down ? stored : info.height - stored - rows);
        image_.read_rows(buffer_.data() + size_t(stored - first) * size_t(row_bytes_), rows,
                         row_bytes_, 0, status);
    };
    try {
        if (info.stored != compression::none) {
            // The codes run from the first stored row on; one row a call, so
            // that a row that fails leaves every row before it.
            if (first == 0) {
                image_.open();
            }
            for (; held < n; ++held) {
                image_.read_rows(buffer_.data() + size_t(held) * size_t(row_bytes_), 1, row_bytes_,
                                 0, status);
            }
        } else {
            try {
                read(first, n);
                held = n;
            } catch (const cancelled &) {
                throw;
            } catch (const error &) {
                if (n == 1) {
                    throw;
                }
                // Again row by row, to keep those before the end of the file;
                // the strip's refusal still ends the read when they all come.
                refusal_ = std::current_exception();
                for (; held < n; ++held) {
                    read(first + held, 1);
                }
            }
        }
    } catch (const cancelled &) {
        throw;
    } catch (const error &) {
        refusal_ = std::current_exception();
    }
    pitch_ = row_bytes_;
    offset_ = 0;
    strip_first_ = first;
    strip_count_ = held;
}

void row_reader::fill_run_length() {
    const image_info &info = image_.info();
    // The codes run upwards from the bottom row: start at the lowest
    // requested row and decode every requested row in strips.
    buffer_.assign(size_t(count_) * size_t(row_bytes_), 0);
    const int32_t lowest = info.height - first_ - count_;
    // Codes follow each other: nothing after a refusal can be decoded.
    bool placed = place(image_, lowest);  // row 0 is the start of the codes
    for (int32_t done = 0; placed && done < count_; done += strip_) {
        const int32_t n = std::min(strip_, count_ - done);
        placed = read_strip(image_, buffer_.data() + size_t(done) * size_t(row_bytes_), n,
                            row_bytes_, skip_, &status_);
    }
    pitch_ = row_bytes_;
    offset_ = 0;
    strip_first_ = first_;
    strip_count_ = count_;
}

void to_rgb(const image_info &info, const uint8_t *row, int32_t width, uint8_t *out) {
    convert_row(reader_row_form(info), row, width, row_target::rgb, out);
}

void to_alpha(const image_info &info, const uint8_t *row, int32_t width, uint8_t *out) {
    if (info.alpha) {
        convert_row(reader_row_form(info), row, width, row_target::alpha, out);
    } else {
        std::fill(out, out + width, uint8_t(255));
    }
}

}  // namespace twhost
