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

    // As fetch, each byte stored `shift` bits (0 or 4) later than it came:
    // dst[i] takes the byte before's low bits (those of before, for dst[0])
    // and the high bits of its own. before is left with the last byte.
    bool fetch_shifted(uint8_t *dst, uint32_t n, uint32_t shift, uint32_t &before) {
        if (remaining_ < n) {
            return false;
        }
        remaining_ -= n;
        uint32_t seen = 0;
        uint32_t last = before;
        for (uint8_t *end = dst + n; dst != end; ++dst) {
            const auto c = uint32_t(getc_(file_));
            seen |= c;
            *dst = uint8_t((last << 8 | (c & 0xFFu)) >> shift);
            last = c;
        }
        before = last;
        return seen <= 255;
    }

  private:
    twdl_getc_proc getc_;
    twdl_value file_;
    int64_t remaining_;
};

// An absolute run holds at most 255 pixels, a byte each, and a filler byte.
constexpr uint32_t kMaxAbsoluteBytes = 256;

// For Row::clear: up to the end of the destination, its slack included.
constexpr int64_t kRestOfRow = INT64_MAX;

// One byte per pixel. dst holds the pixels from `first` on; only those below
// `end` are stored, the others are followed and dropped. Each byte is
// written once: runs move only to the right, so the bytes a delta skips
// become 0 as the next run is stored, and finish clears the rest of the row.
class row8 {
  public:
    row8(uint8_t *dst, size_t bytes, int64_t first, int64_t end)
        : dst_(dst),
          bytes_(int64_t(bytes)),
          first_(first),
          end_(std::clamp(end, first, first + int64_t(bytes))),
          written_(first) {}
    static int64_t pixels_per_stride(int64_t stride) { return stride; }

    void begin(int64_t) const {}

    void run(int64_t x, uint32_t count, uint32_t value) {
        const int64_t from = std::max(x, first_);
        const int64_t to = std::min(x + count, end_);
        if (from < to) {
            clear_to(from);
            std::memset(dst_ + (from - first_), int(value), size_t(to - from));
            written_ = to;
        }
    }

    // The run is fetched whole, with the filler byte that pads an odd run to
    // a 16-bit boundary, and counts as stored only once it is complete: a
    // run cut short by the end of the stream stores nothing, whatever the
    // window (finish clears what it fetched into the row).
    template <class Source>
    bool absolute(int64_t x, uint32_t count, Source &src) {
        const int64_t stop = x + count;
        if (x >= first_ && stop <= end_ && stop < first_ + bytes_) {
            // Inside the window with room for the filler byte: straight into the row.
            uint8_t *at = dst_ + (x - first_);
            if (!src.fetch(at, count) || !src.fetch(at + count, count & 1)) {
                return false;
            }
            clear_to(x);
            written_ = stop;
            return true;
        }
        uint8_t bytes[kMaxAbsoluteBytes];
        if (!src.fetch(bytes, count) || !src.fetch(bytes + count, count & 1)) {
            return false;
        }
        const int64_t from = std::max(x, first_);
        const int64_t to = std::min(stop, end_);
        if (from < to) {
            clear_to(from);
            std::memcpy(dst_ + (from - first_), bytes + (from - x), size_t(to - from));
            written_ = to;
        }
        return true;
    }

    // What the row skips is cleared by the next store or by finish.
    void clear(int64_t, int64_t) const {}

    void finish() const {
        if (written_ - first_ < bytes_) {
            std::memset(dst_ + (written_ - first_), 0, size_t(bytes_ - (written_ - first_)));
        }
    }

  private:
    void clear_to(int64_t from) const {
        if (from > written_) {
            std::memset(dst_ + (written_ - first_), 0, size_t(from - written_));
        }
    }

    uint8_t *dst_;
    int64_t bytes_;
    int64_t first_;
    int64_t end_;
    int64_t written_;  // the bytes from first_ up to here are stored
};

// Two pixels per byte, the first in the high nibble. dst holds the pixels
// from `first` (even) on; only those below `end` are stored. Pixels are placed
// in order, and where the row has room, runs store whole blocks of 16 bytes: a
// block's bytes past the run are placed or cleared later, so from x on the
// row holds no defined value until the row ends or skips past it (clear), and
// finish clears whatever the blocks left past `end`.
// Placing 4-bit runs a block at a time is faster than storing their exact
// bytes: fixed-size stores replace a store of each run's own length.
class row4 {
    static constexpr int64_t kBlock = 16;

  public:
    row4(uint8_t *dst, size_t bytes, int64_t first, int64_t end)
        : dst_(dst),
          bytes_(int64_t(bytes)),
          first_(first),
          capacity_(std::clamp<int64_t>(end - first, 0, int64_t(bytes) * 2)) {}
    static int64_t pixels_per_stride(int64_t stride) { return stride * 2; }

    // A run that starts before the window enters it with the nibble it has
    // reached: after an odd number of pixels, its low nibble.
    void run(int64_t x, uint32_t count, uint32_t value) const {
        const int64_t at = x - first_;
        if (at >= 0) {
            place_run(at, count, value);
        } else if (at + count > 0) {
            const auto entered = uint32_t(-at);
            place_run(0, count - entered, (entered & 1) != 0 ? swap_nibbles(value) : value);
        }
    }

    // The row's pixels before x, where its codes start; from x on the runs
    // place or clear every pixel.
    void begin(int64_t x) const { clear(0, x); }

    template <class Source>
    bool absolute(int64_t x, uint32_t count, Source &src) const {
        return place_absolute(x - first_, count, src);
    }

    // Pixels from `from` up to `to` (not included) become 0; `to` may lie past
    // the row.
    void clear(int64_t from, int64_t to) const {
        clear_local(std::max<int64_t>(from - first_, 0), std::max<int64_t>(to - first_, 0));
    }

    void finish() const {
        const int64_t used = (capacity_ + 1) / 2;
        if ((capacity_ & 1) != 0) {
            dst_[capacity_ >> 1] &= 0xF0;
        }
        if (used < bytes_) {
            std::memset(dst_ + used, 0, size_t(bytes_ - used));
        }
    }

  private:
    static uint32_t swap_nibbles(uint32_t value) { return (value << 4 | value >> 4) & 0xFFu; }

    // Every encoded run starts with the high nibble of its value byte,
    // whatever the position in the row; from an odd position the two nibbles
    // swap places in every whole byte, and the first byte keeps the pixel
    // before x in its high nibble. Positions from here on count in the window.
    void place_run(int64_t x, uint32_t count, uint32_t value) const {
        const int64_t stop = std::min(x + count, capacity_);
        if (x < stop) {
            const uint32_t shift = 4 * uint32_t(x & 1);
            const auto pair = uint8_t((value << 8 | value) >> shift);
            const int64_t first = x >> 1;
            const uint32_t before = dst_[first] & (0xF0u * uint32_t(x & 1));
            fill(first, ((stop - 1) >> 1) + 1 - first, pair);
            dst_[first] = uint8_t(before | (pair & (0xFFu >> shift)));
        }
    }

    // x may lie before the window (negative).
    template <class Source>
    bool place_absolute(int64_t x, uint32_t count, Source &src) const {
        const uint32_t n = (count + 1) / 2;
        const uint32_t fetched = n + (n & 1);  // with the filler byte
        const int64_t first = x >> 1;
        if (x >= 0 && x + count <= capacity_ && first + fetched + 1 <= bytes_) {
            // Inside the window with bytes to spare: fetched straight into
            // the row, from an odd x four bits later, the filler byte and one
            // more into the pixels after the run, which are not placed yet.
            // Odd and even runs take the same path: a branch on x would
            // guess wrong for every other run. A run cut short leaves x
            // where it was, so that the row is cleared from there.
            const uint32_t shift = 4 * uint32_t(x & 1);
            uint8_t *at = dst_ + first;
            // From an odd x the pixel before stays in the first byte's high
            // four bits; from an even one this byte is shifted out.
            uint32_t before = dst_[first] >> 4u;
            if (!src.fetch_shifted(at, fetched, shift, before)) {
                return false;
            }
            at[fetched] = uint8_t((before << 8) >> shift);
            return true;
        }
        // The run's bytes from bytes[1] on, and after them a block of zeros
        // that the block stores may read. An odd run leaves the low nibble of
        // its last byte unused.
        uint8_t bytes[1 + kMaxAbsoluteBytes + kBlock];
        if (!src.fetch(bytes + 1, fetched)) {
            return false;
        }
        std::memset(bytes + 1 + fetched, 0, kBlock);
        if (x < 0 || x + count > capacity_) {
            for (uint32_t i = 0; i < count; ++i, ++x) {
                put(x, (i & 1) != 0 ? bytes[1 + i / 2] & 15u : uint32_t(bytes[1 + i / 2] >> 4));
            }
            return true;
        }
        if ((x & 1) == 0) {
            copy(first, bytes + 1, n);
        } else {
            // Each byte straddles two of the row's bytes; bytes[0] brings the
            // pixel before x.
            bytes[0] = dst_[first] >> 4;
            const int64_t out = (count & 1) != 0 ? n : n + 1;
            const int64_t stored = room_for(first, out) ? round_up(out) : out;
            for (int64_t i = 0; i < stored; ++i) {
                dst_[first + i] = uint8_t(bytes[i] << 4 | bytes[i + 1] >> 4);
            }
        }
        return true;
    }

    void clear_local(int64_t from, int64_t to) const {
        to = std::min(to, capacity_);
        if (from >= to) {
            return;
        }
        if ((from & 1) != 0) {
            put(from++, 0);
        }
        // When to is odd this clears pixel to as well, which is not placed yet.
        std::memset(dst_ + (from >> 1), 0, size_t(((to + 1) >> 1) - (from >> 1)));
    }

    static int64_t round_up(int64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }
    bool room_for(int64_t at, int64_t n) const { return at + round_up(n) <= bytes_; }

    void fill(int64_t at, int64_t n, uint8_t value) const {
        if (!room_for(at, n)) {
            std::memset(dst_ + at, value, size_t(n));
            return;
        }
        for (int64_t i = 0; i < n; i += kBlock) {
            std::memset(dst_ + at + i, value, kBlock);
        }
    }

    void copy(int64_t at, const uint8_t *from, int64_t n) const {
        if (!room_for(at, n)) {
            std::memcpy(dst_ + at, from, size_t(n));
            return;
        }
        for (int64_t i = 0; i < n; i += kBlock) {
            std::memcpy(dst_ + at + i, from + i, kBlock);
        }
    }

    void put(int64_t x, uint32_t nibble) const {
        if (x >= 0 && x < capacity_) {
            uint8_t &b = dst_[x >> 1];
            b = uint8_t((x & 1) != 0 ? (b & 0xF0) | nibble : (b & 0x0F) | nibble << 4);
        }
    }

    uint8_t *dst_;
    int64_t bytes_;
    int64_t first_;
    int64_t capacity_;  // pixels of the window that are stored
};

// The codes of one row, from pixel x on; x moves past a run once it is
// complete, so that the row is cleared from the end of the last one (a
// run's block stores included).
template <class Row>
rle_result read_codes(bmp_image &img, Row &row, byte_source &src, int64_t &x, int64_t row_index) {
    rle_state &state = img.rle;
    const int64_t row_pixels = Row::pixels_per_stride(img.stride);
    for (;;) {
        uint32_t a, b;
        if (!src.next(a) || !src.next(b)) {
            return rle_result::end_of_data;
        }
        if (a != 0) {
            row.run(x, a, b);
            x += a;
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
                // Clipped at the end of the row; past it (after surplus pixels) a
                // delta stays where it is, so that no pixel is placed twice.
                const int64_t to = std::max(x, std::min(x + dx, row_pixels));
                row.clear(x, to);
                x = to;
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
                x += b;
                break;
        }
    }
}

template <class Row>
rle_result decode_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first, int64_t end) {
    rle_state &state = img.rle;
    const int64_t row_index = state.rows_done++;
    if (state.ended || state.skip_rows > 0) {
        state.skip_rows -= state.ended ? 0 : 1;
        if (bytes != 0) {
            std::memset(dst, 0, bytes);
        }
        return rle_result::ok;
    }
    Row row(dst, bytes, first, end);
    int64_t x = state.start_x;
    state.start_x = 0;
    row.begin(x);
    byte_source src(img,
                    kMaxCodeBytesPerPixel * Row::pixels_per_stride(img.stride) + kRowCodeAllowance);
    const rle_result result = read_codes(img, row, src, x, row_index);
    row.clear(x, kRestOfRow);
    row.finish();
    return result;
}

}  // namespace

int64_t pass_rows_without_codes(bmp_image &img, int64_t most) {
    rle_state &state = img.rle;
    int64_t n = 0;
    if (state.ended) {
        n = most;
    } else if (state.skip_rows > 0) {
        n = std::min(state.skip_rows, most);
        state.skip_rows -= n;
    }
    state.rows_done += n;
    return n;
}

TWDL_HOT_ALIGNED rle_result decode_rle8_row(bmp_image &img, uint8_t *dst, size_t bytes,
                                            int64_t first, int64_t end) {
    return decode_row<row8>(img, dst, bytes, first, end);
}

TWDL_HOT_ALIGNED rle_result decode_rle4_row(bmp_image &img, uint8_t *dst, size_t bytes,
                                            int64_t first, int64_t end) {
    return decode_row<row4>(img, dst, bytes, first, end);
}

}  // namespace twdl
