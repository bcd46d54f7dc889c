// 24-bit runs of OS/2 2.x files: the codes of 8-bit runs, whose pixel values
// are three bytes (blue, green, red):
//   a b g r   a > 0: encoded run of a pixels of one value
//   0 0       end of line
//   0 1       end of bitmap: every further row is 0
//   0 2 dx dy delta: move dx pixels right and dy rows up; skipped pixels are 0
//   0 n ...   n >= 3: absolute run of n pixels (3n bytes), padded to a 16-bit boundary
// The window of a row (first, end) counts bytes of the delivered row.
#include <algorithm>
#include <cstring>

#include "bmp_internal.h"
#include "rare_forms.h"

namespace twdl {

namespace {

constexpr int64_t kPixelBytes = 3;
constexpr int64_t kBlockPixels = 32;
// As for 8-bit runs: a bound that only stops a stream that never ends a row.
constexpr int64_t kMaxCodeBytesPerPixel = 4;
constexpr int64_t kRowCodeAllowance = 1024;
// An absolute run holds at most 255 pixels and a filler byte.
constexpr uint32_t kMaxAbsoluteBytes = 255 * 3 + 1;

class code_source {
  public:
    code_source(const bmp_image &img, int64_t limit)
        : getc_(img.procs->getc), file_(img.file), remaining_(limit) {}

    // n bytes into dst; false when getc gave no byte for one of them or the
    // row's bound is used up.
    bool fetch(uint8_t *dst, uint32_t n) {
        if (remaining_ < n) {
            remaining_ = 0;
            return false;
        }
        remaining_ -= n;
        uint32_t seen = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t c = getc_(file_);
            seen |= uint32_t(c);
            dst[i] = uint8_t(c);
        }
        return seen <= 255;
    }

    // As fetch, for a count known when the module compiles: the calls unrolled.
    template <uint32_t N>
    bool fetch(uint8_t *dst) {
        if (remaining_ < N) {
            remaining_ = 0;
            return false;
        }
        remaining_ -= N;
        uint32_t seen = 0;
        for (uint32_t i = 0; i < N; ++i) {
            const int32_t c = getc_(file_);
            seen |= uint32_t(c);
            dst[i] = uint8_t(c);
        }
        return seen <= 255;
    }

  private:
    twdl_getc_proc getc_;
    twdl_value file_;
    int64_t remaining_;
};

// One 8-byte store of v, its low byte first.
inline void store_little_endian(uint8_t *p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, sizeof v);
}

// The bytes of the delivered row from `first` on; only those below `end` are
// stored. Runs move only to the right, so the bytes a run or a delta skips
// become 0 as the next run is stored, and finish clears the rest of the row;
// bytes that an encoded run's block stores put past the run are stored again
// in the same way.
class row24 {
  public:
    row24(uint8_t *dst, size_t bytes, int64_t first, int64_t end)
        : dst_(dst),
          bytes_(bytes),
          first_(first),
          end_(std::clamp(end, first, first + int64_t(bytes))),
          written_(first) {}

    void run(int64_t x, uint32_t count, const uint8_t *value) {
        const int64_t start = x * kPixelBytes;
        const int64_t stop = start + count * kPixelBytes;
        // Inside the window with room to spare: blocks of 32 pixels, each
        // four stores of one 24-byte pattern, so that a run of up to 32
        // pixels, whatever its length, is one block. The bytes stored past
        // the run are written again by the next run, a clear or finish.
        const int64_t blocks = (int64_t(count) + kBlockPixels - 1) / kBlockPixels;
        if (start >= first_ && stop <= end_ &&
            start + blocks * kBlockPixels * kPixelBytes <= first_ + int64_t(bytes_)) {
            clear_to(start);
            written_ = stop;
            const uint64_t v =
                uint64_t(value[0]) | uint64_t(value[1]) << 8 | uint64_t(value[2]) << 16;
            // Eight pixels: bytes 0-7, 8-15 and 16-23 of the pattern.
            const uint64_t w0 = v | v << 24 | v << 48;
            const uint64_t w1 = v >> 16 | v << 8 | v << 32 | v << 56;
            const uint64_t w2 = v >> 8 | v << 16 | v << 40;
            uint8_t *p = dst_ + (start - first_);
            for (int64_t b = 0; b < 4 * blocks; ++b, p += 8 * kPixelBytes) {
                store_little_endian(p, w0);
                store_little_endian(p + 8, w1);
                store_little_endian(p + 16, w2);
            }
            return;
        }
        const int64_t from = std::max(start, first_);
        const int64_t to = std::min(stop, end_);
        if (from >= to) {
            return;
        }
        clear_to(from);
        written_ = to;
        // The pixels wholly inside the window a pixel at a time; the bytes
        // of a pixel the window cuts one at a time.
        int64_t b = from;
        for (; b < to && (b - start) % kPixelBytes != 0; ++b) {
            dst_[b - first_] = value[(b - start) % kPixelBytes];
        }
        uint8_t *p = dst_ + (b - first_);
        for (; b + kPixelBytes <= to; b += kPixelBytes, p += kPixelBytes) {
            p[0] = value[0];
            p[1] = value[1];
            p[2] = value[2];
        }
        for (int64_t k = 0; b < to; ++b, ++k) {
            dst_[b - first_] = value[k];
        }
    }

    // Where an absolute run of count pixels from x can be fetched straight
    // into the row: inside the window, with room for the filler byte. Null
    // elsewhere. A run cut short leaves written_ where it was, so that
    // finish clears what it stored.
    uint8_t *direct(int64_t x, uint32_t count) const {
        const int64_t start = x * kPixelBytes;
        const int64_t stop = start + count * kPixelBytes;
        return start >= first_ && stop <= end_ && stop < first_ + int64_t(bytes_)
                   ? dst_ + (start - first_)
                   : nullptr;
    }

    // The pixels of an absolute run fetched by direct().
    void placed(int64_t x, uint32_t count) {
        const int64_t start = x * kPixelBytes;
        clear_to(start);
        written_ = start + count * kPixelBytes;
    }

    void copy(int64_t x, uint32_t count, const uint8_t *values) {
        const int64_t start = x * kPixelBytes;
        const int64_t from = std::max(start, first_);
        const int64_t to = std::min(start + count * kPixelBytes, end_);
        if (from < to) {
            clear_to(from);
            written_ = to;
            std::memcpy(dst_ + (from - first_), values + (from - start), size_t(to - from));
        }
    }

    void finish() {
        if (size_t(written_ - first_) < bytes_) {
            std::memset(dst_ + (written_ - first_), 0, bytes_ - size_t(written_ - first_));
        }
    }

  private:
    void clear_to(int64_t from) {
        if (from > written_) {
            std::memset(dst_ + (written_ - first_), 0, size_t(from - written_));
        }
    }

    uint8_t *dst_;
    size_t bytes_;
    int64_t first_;
    int64_t end_;
    int64_t written_;  // the bytes from first_ up to here are stored
};

rle_result read_codes(bmp_image &img, row24 &row, code_source &src, int64_t &x, int64_t row_index) {
    rle_state &state = img.rle;
    const int64_t row_pixels = img.stride / kPixelBytes;
    for (;;) {
        uint8_t code[2];
        if (!src.fetch<2>(code)) {
            return rle_result::end_of_data;
        }
        if (code[0] != 0) {
            // The count and the value's three bytes, of which code[1] is the first.
            uint8_t value[kPixelBytes] = {code[1]};
            if (!src.fetch<kPixelBytes - 1>(value + 1)) {
                return rle_result::end_of_data;
            }
            row.run(x, code[0], value);
            x += code[0];
            continue;
        }
        switch (code[1]) {
            case 0:  // end of line
                return rle_result::ok;
            case 1:  // end of bitmap
                state.ended = true;
                return rle_result::ok;
            case 2: {  // delta
                uint8_t d[2];
                if (!src.fetch<2>(d)) {
                    return rle_result::end_of_data;
                }
                // Clipped at the end of the row, and never back to the left.
                x = std::max(x, std::min(x + d[0], row_pixels));
                if (d[1] == 0) {
                    continue;
                }
                if (row_index + d[1] >= img.height) {
                    state.ended = true;
                } else {
                    state.start_x = x;
                    state.skip_rows = d[1] - 1;
                }
                return rle_result::ok;
            }
            default: {
                // Fetched whole before any pixel is stored, as 8-bit runs are.
                const uint32_t n = code[1];
                const uint32_t stored = n * uint32_t(kPixelBytes);
                if (uint8_t *at = row.direct(x, n)) {
                    if (!src.fetch(at, stored + (stored & 1))) {
                        return rle_result::end_of_data;
                    }
                    row.placed(x, n);
                    x += n;
                    break;
                }
                uint8_t values[kMaxAbsoluteBytes];
                if (!src.fetch(values, stored + (stored & 1))) {
                    return rle_result::end_of_data;
                }
                row.copy(x, n, values);
                x += n;
                break;
            }
        }
    }
}

}  // namespace

TWDL_HOT_ALIGNED rle_result decode_rle24_row(bmp_image &img, uint8_t *dst, size_t bytes,
                                             int64_t first, int64_t end) {
    rle_state &state = img.rle;
    const int64_t row_index = state.rows_done++;
    row24 row(dst, bytes, first, end);
    if (state.ended || state.skip_rows > 0) {
        state.skip_rows -= state.ended ? 0 : 1;
        row.finish();
        return rle_result::ok;
    }
    int64_t x = state.start_x;
    state.start_x = 0;
    code_source src(img, kMaxCodeBytesPerPixel * (img.stride / kPixelBytes) + kRowCodeAllowance);
    const rle_result result = read_codes(img, row, src, x, row_index);
    row.finish();
    return result;
}

}  // namespace twdl
