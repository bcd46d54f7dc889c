// OS/2 Huffman 1D: each row a sequence of runs that alternate white, black,
// white, ..., starting with a white run that may be 0 long; a run is its
// make-up codes (64 pixels and more) and a terminating code (0 to 63). An end
// of line, after any 0 fill bits, may stand before a row. Bits are taken
// most significant first and the stream runs on from row to row, so the
// bits fetched but not used stay in the image record.
#include <algorithm>
#include <cstring>

#include "bmp_internal.h"
#include "huffman1d_codes.h"
#include "rare_forms.h"

namespace twdl {

namespace {

using namespace huffman1d;

// As for run-length rows: a bound that only stops a stream that never ends
// a row (runs of no pixels, fill bits without end).
constexpr int64_t kMaxCodeBytesPerPixel = 4;
constexpr int64_t kRowCodeAllowance = 1024;

// The bits of the stream: those fetched and not used go back into the
// record when the row ends, the first one in the top bit. Held in locals
// while the row decodes, so that they stay in registers across the calls to
// the host's getc.
class bit_source {
  public:
    bit_source(bmp_image &img, int64_t limit)
        : state_(img.rle),
          getc_(img.procs->getc),
          file_(img.file),
          remaining_(limit),
          buffer_(img.rle.bit_buffer),
          held_(img.rle.bits_held) {}
    ~bit_source() {
        state_.bit_buffer = buffer_;
        state_.bits_held = held_;
    }
    bit_source(const bit_source &) = delete;
    bit_source &operator=(const bit_source &) = delete;

    // The next n bits (n <= 25), 0 past the end of the stream; held() tells
    // how many are the stream's.
    uint32_t peek(uint32_t n) {
        if (held_ <= 32) {
            refill();
        }
        return uint32_t(buffer_ >> (64 - n));
    }

    uint32_t held() const { return held_; }

    void consume(uint32_t n) {
        buffer_ <<= n;
        held_ -= n;
    }

  private:
    // Called with 32 bits or fewer held: four bytes follow (unless the
    // stream ends), so that the branch to here is taken once in about four
    // codes rather than in every second or third, where it cannot be foreseen.
    void refill() {
        fetch();
        fetch();
        fetch();
        fetch();
    }

    void fetch() {
        if (dry_) {
            return;
        }
        const int32_t c = remaining_-- > 0 ? getc_(file_) : -1;
        if (c < 0 || c > 255) {
            dry_ = true;
            return;
        }
        buffer_ |= uint64_t(c) << (56 - held_);
        held_ += 8;
    }

    rle_state &state_;
    twdl_getc_proc getc_;
    twdl_value file_;
    int64_t remaining_;
    uint64_t buffer_;
    uint32_t held_;
    bool dry_ = false;
};

// Pixels from `first` (a multiple of 8) on are stored; those below `end`.
class row1 {
  public:
    row1(uint8_t *dst, size_t bytes, int64_t first, int64_t end)
        : dst_(dst), first_(first), end_(std::clamp(end, first, first + 8 * int64_t(bytes))) {}

    void black(int64_t from, int64_t to) const {
        from = std::max(from, first_) - first_;
        to = std::min(to, end_) - first_;
        if (from >= to) {
            return;
        }
        const int64_t a = from >> 3, b = (to - 1) >> 3;
        const auto head = uint8_t(0xFFu >> (from & 7));
        const auto tail = uint8_t(0xFFu << (7 - ((to - 1) & 7)));
        if (a == b) {
            dst_[a] |= uint8_t(head & tail);
            return;
        }
        dst_[a] |= head;
        if (b - a > 1) {
            std::memset(dst_ + a + 1, 0xFF, size_t(b - a - 1));
        }
        dst_[b] |= tail;
    }

  private:
    uint8_t *dst_;
    int64_t first_;
    int64_t end_;
};

// The pixels of a row whose window starts at the row's start, 64 at a time:
// the word of the pixels from 64 * at_ on is built in a register and stored
// whole after every run, its first pixel in the top bit. A run shorter than
// a word is placed without a branch on its position, and no stored byte is
// read back. Pixels past the width are never black, so only the bytes of
// the host's row bound the stores.
class word_row {
  public:
    word_row(uint8_t *dst, size_t bytes) : dst_(dst), bytes_(int64_t(bytes)) {}

    // x is the run's first pixel, inside the word at at_.
    // Stored whether or not the run leaves the word: which it does is no
    // better than a guess, and a wrong guess costs more than the store.
    void white(int64_t x, int64_t n) {
        const int64_t words = (x - 64 * at_ + n) >> 6;
        store();
        word_ = words != 0 ? 0 : word_;
        at_ += words;
    }

    void black(int64_t x, int64_t n) {
        const auto a = uint32_t(x - 64 * at_);
        const int64_t b = a + n;
        if (b >= 128) {
            long_black(x, n);
            return;
        }
        word_ |= ones_from(a) ^ ones_from(uint32_t(b));
        store();
        // Past the word: the run's pixels in the next one, its top b - 64 bits.
        const int64_t words = b >> 6;
        word_ = words != 0 ? ~ones_from(uint32_t(b - 64)) : word_;
        at_ += words;
    }

    // The word being built, stored where it has bytes of the row.
    void store() const {
        const int64_t at = 8 * at_;
        if (at + 8 <= bytes_) {
            put(dst_ + at, 8);
        } else if (at < bytes_) {
            put(dst_ + at, bytes_ - at);
        }
    }

  private:
    // Bits k to 63, counted from the top; none from 64 on.
    static uint64_t ones_from(uint32_t k) { return k < 64 ? ~uint64_t(0) >> (k & 63) : 0; }

    void put(uint8_t *p, int64_t n) const {
        if (n == 8) {
            for (int i = 0; i < 8; ++i) {
                p[i] = uint8_t(word_ >> (56 - 8 * i));
            }
            return;
        }
        for (int64_t i = 0; i < n; ++i) {
            p[i] = uint8_t(word_ >> (56 - 8 * i));
        }
    }

    void long_black(int64_t x, int64_t n) {
        const int64_t to = x + n;
        word_ |= ones_from(uint32_t(x - 64 * at_));
        store();
        const int64_t last = to >> 6;
        // The whole words between, clipped to the row's bytes.
        const int64_t from_byte = std::min(8 * (at_ + 1), bytes_);
        const int64_t to_byte = std::min(8 * last, bytes_);
        if (from_byte < to_byte) {
            std::memset(dst_ + from_byte, 0xFF, size_t(to_byte - from_byte));
        }
        at_ = last;
        word_ = ~ones_from(uint32_t(to & 63));
    }

    uint8_t *dst_;
    int64_t bytes_;
    int64_t at_ = 0;  // the word being built, in words of 64 pixels
    uint64_t word_ = 0;
};

// Ends of line and the fill bits before them; false when the stream ends first.
bool skip_ends_of_line(bit_source &src) {
    for (;;) {
        const uint32_t next = src.peek(kEolLength);
        if (next == kEolBits && src.held() >= kEolLength) {
            src.consume(kEolLength);
        } else if (next == 0) {
            if (src.held() < kEolLength) {
                return false;
            }
            src.consume(1);  // a fill bit
        } else {
            return true;
        }
    }
}

// One run of a colour: its make-up codes and its terminating code. False for
// bits that are no code, or a stream that ends inside one.
bool read_run(bit_source &src, const lookup &table, int64_t &run) {
    run = 0;
    for (;;) {
        const uint16_t e = table.entry[src.peek(kPeekBits)];
        const uint32_t length = e & 15u;
        if (length == 0 || length > src.held()) {
            return false;
        }
        src.consume(length);
        run += e >> 4;
        if ((e >> 4) < kFirstMakeUp) {
            return true;
        }
    }
}

// The runs of a row, white first, each placed by row.white and row.black
// as soon as it is read and checked.
template <class Row>
bool read_runs(bit_source &src, Row &row, int64_t width) {
    for (int64_t x = 0; x < width;) {
        int64_t run = 0;
        if (!read_run(src, kWhiteLookup, run) || run > width - x) {
            return false;
        }
        row.white(x, run);
        x += run;
        if (x >= width) {
            break;
        }
        if (!read_run(src, kBlackLookup, run) || run > width - x) {
            return false;
        }
        row.black(x, run);
        x += run;
    }
    return true;
}

// The runs placed by row1, for a window that starts inside the row.
class window_row {
  public:
    explicit window_row(const row1 &row) : row_(row) {}
    void white(int64_t, int64_t) const {}
    void black(int64_t x, int64_t n) const { row_.black(x, x + n); }

  private:
    const row1 &row_;
};

}  // namespace

TWDL_HOT_ALIGNED rle_result decode_huffman1d_row(bmp_image &img, uint8_t *dst, size_t bytes,
                                                 int64_t first, int64_t end) {
    if (bytes != 0) {
        std::memset(dst, 0, bytes);
    }
    ++img.rle.rows_done;
    bit_source src(img, kMaxCodeBytesPerPixel * 8 * int64_t(img.stride) + kRowCodeAllowance);
    if (!skip_ends_of_line(src)) {
        return rle_result::end_of_data;
    }
    const int64_t width = img.width;
    // A window from the row's start ends at the width or at its last byte,
    // so the bytes of the host's row are its only bound.
    if (first == 0 && end >= std::min(width, 8 * int64_t(bytes))) {
        word_row row(dst, bytes);
        const bool whole = read_runs(src, row, width);
        row.store();
        return whole ? rle_result::ok : rle_result::end_of_data;
    }
    const row1 pixels(dst, bytes, first, end);
    window_row row(pixels);
    return read_runs(src, row, width) ? rle_result::ok : rle_result::end_of_data;
}

}  // namespace twdl
