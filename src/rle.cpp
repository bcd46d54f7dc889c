// Run-length row decoders (8-bit and 4-bit runs). The stream is a sequence of
// two-byte codes fetched one byte at a time through the host's getc:
//   a b       a > 0: encoded run of a pixels taken from b
//   0 0       end of line
//   0 1       end of bitmap: every further row is 0
//   0 2 dx dy delta: move dx pixels right and dy rows up; skipped pixels are 0
//   0 n ...   n >= 3: absolute run of n pixels, padded to a 16-bit boundary
#include <algorithm>
#include <cstring>

#include "bmp_internal.h"

namespace twdl {

namespace {

// A row of sane codes never needs more than a code pair per pixel; this bound
// only stops a stream that never ends a row (a host whose getc keeps
// delivering bytes past the end of the file).
constexpr int64_t kMaxCodeBytesPerPixel = 4;
constexpr int64_t kRowCodeAllowance = 1024;

class byte_source {
  public:
    byte_source(const bmp_image &img, int64_t limit)
        : getc_(img.procs->getc), file_(img.file), remaining_(limit) {}

    // False at the end of the stream: getc gave no byte, or the row's bound is used up.
    bool next(uint32_t &value) {
        if (remaining_-- <= 0) {
            return false;
        }
        const int32_t c = getc_(file_);
        if (c < 0 || c > 255) {
            return false;
        }
        value = uint32_t(c);
        return true;
    }

    // n bytes into dst, or false as for next(). The results are checked once,
    // after the last call: a result outside 0..255 leaves a bit above the low
    // eight in seen. A loop that does not branch on each result runs faster,
    // and a run cut short by the end of the file fails all the same.
    bool fetch(uint8_t *dst, uint32_t n) {
        if (remaining_ < n) {
            return false;
        }
        remaining_ -= n;
        uint32_t seen = 0;
        for (uint8_t *end = dst + n; dst != end; ++dst) {
            const int32_t c = getc_(file_);
            seen |= uint32_t(c);
            *dst = uint8_t(c);
        }
        return seen <= 255;
    }

  private:
    twdl_getc_proc getc_;
    twdl_value file_;
    int64_t remaining_;
};

// An absolute run holds at most 255 pixels, a byte each, and a filler byte.
constexpr uint32_t kMaxAbsoluteBytes = 256;

// One byte per pixel.
class row8 {
  public:
    row8(uint8_t *dst, size_t capacity) : dst_(dst), capacity_(int64_t(capacity)) {}
    static int64_t pixels_per_stride(int64_t stride) { return stride; }

    void run(int64_t &x, uint32_t count, uint32_t value) const {
        if (x < capacity_) {
            std::memset(dst_ + x, int(value), size_t(std::min<int64_t>(count, capacity_ - x)));
        }
        x += count;
    }

    // Pixels past the row's capacity are fetched and dropped, with the filler
    // byte that pads an odd run to a 16-bit boundary.
    template <class Source>
    bool absolute(int64_t &x, uint32_t count, Source &src) const {
        const auto fit = uint32_t(std::clamp<int64_t>(capacity_ - x, 0, count));
        uint8_t dropped[kMaxAbsoluteBytes];
        if (!src.fetch(dst_ + std::min(x, capacity_), fit) ||
            !src.fetch(dropped, count - fit + (count & 1))) {
            return false;
        }
        x += count;
        return true;
    }

  private:
    uint8_t *dst_;
    int64_t capacity_;
};

// Two pixels per byte, the first in the high nibble. Pixels are placed in
// order and the row starts as 0, so every nibble from x on is still 0 and a
// byte from x on can be stored whole.
class row4 {
  public:
    row4(uint8_t *dst, size_t capacity) : dst_(dst), capacity_(int64_t(capacity) * 2) {}
    static int64_t pixels_per_stride(int64_t stride) { return stride * 2; }

    // Every encoded run starts with the high nibble of its value byte,
    // whatever the position in the row; from an odd position the two nibbles
    // swap places in every whole byte.
    void run(int64_t &x, uint32_t count, uint32_t value) const {
        const int64_t end = x + count;
        const int64_t stop = std::min(end, capacity_);
        if (x < stop) {
            const bool odd = (x & 1) != 0;
            const auto pair = uint8_t(odd ? value << 4 | value >> 4 : value);
            uint8_t *first = dst_ + (x >> 1);
            uint8_t *last = dst_ + ((stop - 1) >> 1);
            const uint8_t previous = *first;  // the pixel before x when x is odd, else 0
            std::fill(first, last + 1, pair);
            if (odd) {
                *first = uint8_t(previous | (pair & 15));
            }
            if ((stop & 1) != 0) {
                *last &= 0xF0;  // the pixel after the run stays 0
            }
        }
        x = end;
    }

    template <class Source>
    bool absolute(int64_t &x, uint32_t count, Source &src) const {
        const uint32_t n = (count + 1) / 2;
        uint8_t bytes[kMaxAbsoluteBytes];
        if (!src.fetch(bytes, n + (n & 1))) {  // with the filler byte
            return false;
        }
        if ((count & 1) != 0) {
            bytes[n - 1] &= 0xF0;  // an odd run leaves the low nibble of its last byte unused
        }
        if (x + count > capacity_) {
            for (uint32_t i = 0; i < count; ++i, ++x) {
                put(x, (i & 1) != 0 ? bytes[i >> 1] & 15 : bytes[i >> 1] >> 4);
            }
            return true;
        }
        uint8_t *p = dst_ + (x >> 1);
        if ((x & 1) == 0) {
            std::copy(bytes, bytes + n, p);
        } else {
            // Each byte straddles two of the row's bytes.
            uint32_t carry = *p;
            for (uint32_t i = 0; i < n; ++i) {
                p[i] = uint8_t(carry | bytes[i] >> 4);
                carry = uint32_t(bytes[i] << 4) & 0xF0;
            }
            if ((count & 1) == 0) {
                p[n] = uint8_t(carry);
            }
        }
        x += count;
        return true;
    }

  private:
    void put(int64_t x, uint32_t nibble) const {
        if (x < capacity_) {
            dst_[x >> 1] |= uint8_t((x & 1) ? nibble : nibble << 4);
        }
    }

    uint8_t *dst_;
    int64_t capacity_;
};

template <class Row>
rle_result decode_row(bmp_image &img, uint8_t *dst, size_t capacity) {
    std::memset(dst, 0, capacity);
    rle_state &state = img.rle;
    const int64_t row_index = state.rows_done++;
    if (state.ended) {
        return rle_result::ok;
    }
    if (state.skip_rows > 0) {
        --state.skip_rows;
        return rle_result::ok;
    }
    const Row row(dst, capacity);
    const int64_t row_pixels = Row::pixels_per_stride(img.stride);
    int64_t x = state.start_x;
    state.start_x = 0;
    byte_source src(img, kMaxCodeBytesPerPixel * row_pixels + kRowCodeAllowance);
    for (;;) {
        uint32_t a, b;
        if (!src.next(a) || !src.next(b)) {
            return rle_result::end_of_data;
        }
        if (a != 0) {
            row.run(x, a, b);
            continue;
        }
        switch (b) {
            case 0:  // end of line
                return rle_result::ok;
            case 1:  // end of bitmap
                state.ended = true;
                return rle_result::ok;
            case 2: {  // delta
                uint32_t dx, dy;
                if (!src.next(dx) || !src.next(dy)) {
                    return rle_result::end_of_data;
                }
                x = std::min(x + dx, row_pixels);
                if (dy == 0) {
                    continue;
                }
                if (row_index + dy >= img.height) {
                    state.ended = true;  // moved past the top of the image
                } else {
                    state.start_x = x;
                    state.skip_rows = dy - 1;
                }
                return rle_result::ok;
            }
            default:
                if (!row.absolute(x, b, src)) {
                    return rle_result::end_of_data;
                }
                break;
        }
    }
}

}  // namespace

void rle_reset(bmp_image &img) {
    img.rle = rle_state{0, 0, 0, false};
}

rle_result decode_rle8_row(bmp_image &img, uint8_t *dst, size_t capacity) {
    return decode_row<row8>(img, dst, capacity);
}

rle_result decode_rle4_row(bmp_image &img, uint8_t *dst, size_t capacity) {
    return decode_row<row4>(img, dst, capacity);
}

}  // namespace twdl
