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
          buffer_(uint64_t(img.rle.bit_buffer) << 32),
          held_(img.rle.bits_held) {}
    ~bit_source() {
        // Never more than 32 bits are held: a refill stops once 25 are.
        state_.bit_buffer = uint32_t(buffer_ >> 32);
        state_.bits_held = held_;
    }
    bit_source(const bit_source &) = delete;
    bit_source &operator=(const bit_source &) = delete;

    // The next n bits (n <= 25), 0 past the end of the stream; held() tells
    // how many are the stream's.
    uint32_t peek(uint32_t n) {
        if (held_ < kPeekBits) {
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
    void refill() {
        while (held_ <= 24 && !dry_) {
            const int32_t c = remaining_-- > 0 ? getc_(file_) : -1;
            if (c < 0 || c > 255) {
                dry_ = true;
                return;
            }
            buffer_ |= uint64_t(c) << (56 - held_);
            held_ += 8;
        }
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

}  // namespace

rle_result decode_huffman1d_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first,
                                int64_t end) {
    if (bytes != 0) {
        std::memset(dst, 0, bytes);
    }
    ++img.rle.rows_done;
    bit_source src(img, kMaxCodeBytesPerPixel * 8 * int64_t(img.stride) + kRowCodeAllowance);
    if (!skip_ends_of_line(src)) {
        return rle_result::end_of_data;
    }
    const row1 row(dst, bytes, first, end);
    const int64_t width = img.width;
    bool is_black = false;
    for (int64_t x = 0; x < width; is_black = !is_black) {
        int64_t run = 0;
        if (!read_run(src, is_black ? kBlackLookup : kWhiteLookup, run) || run > width - x) {
            return rle_result::end_of_data;
        }
        if (is_black) {
            row.black(x, x + run);
        }
        x += run;
    }
    return rle_result::ok;
}

}  // namespace twdl
