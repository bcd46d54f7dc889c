// Pixel conversion of the extended build: 16- and 32-bit pixels whose
// channels are given by bit masks become 24-bit rows, or 32-bit rows of blue,
// green, red and alpha when the image has an alpha channel.
#include "bitfields.h"

#include <algorithm>
#include <cstring>

#include "bmp_internal.h"
#include "copy_bytes.h"
#include "rare_forms.h"

// x86 processors with SSSE3 convert eight pixels at a time; every other
// processor, and the end of each row, takes the plain loops.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define TWDL_X86_SIMD 1
#include <immintrin.h>
#else
#define TWDL_X86_SIMD 0
#endif

namespace twdl {

namespace {

// Channels up to this width are scaled by a multiplication and a shift, in
// 16 bits: v * multiplier + addend stays below 2^16.
constexpr uint32_t kMaxTableBits = 8;
constexpr uint32_t kScaleShift = 8;

// v * 255 / (2^bits - 1), rounded to nearest.
uint32_t scale_to_8(uint64_t v, uint32_t bits) {
    const uint64_t max = (uint64_t(1) << bits) - 1;
    return uint32_t((v * 255 + max / 2) / max);
}

bool is_plain_8888(const pixel_format &f) {
    return f.stored_bits == 32 && f.mask[kBlue] == 0xFFu && f.mask[kGreen] == 0xFF00u &&
           f.mask[kRed] == 0xFF0000u && (f.mask[kAlpha] == 0 || f.mask[kAlpha] == 0xFF000000u);
}

bool tables_suffice(const pixel_format &f) {
    return std::all_of(f.width, f.width + kChannels, [](uint32_t w) { return w <= kMaxTableBits; });
}

uint32_t pixel_at(const uint8_t *p, uint32_t bytes) {
    return bytes == 2 ? le16(p) : le32(p);
}

// The multiplier and addend that scale a channel of `width` bits (1 to 8)
// exactly: the addend is the least that every value of the channel allows.
void find_scale(uint32_t width, uint32_t &multiplier, uint32_t &addend) {
    const uint32_t max = (uint32_t(1) << width) - 1;
    const uint32_t estimate = (uint32_t(255) << kScaleShift) / max;
    for (uint32_t m = estimate - 3; m <= estimate + 3; ++m) {
        int64_t low = 0, high = int64_t(1) << kScaleShift;
        for (uint32_t v = 0; v <= max; ++v) {
            const int64_t target = scale_to_8(v, width);
            low = std::max(low, (target << kScaleShift) - int64_t(v) * m);
            high = std::min(high, ((target + 1) << kScaleShift) - int64_t(v) * m);
        }
        if (low < high && int64_t(max) * m + low < 0x10000) {
            multiplier = m;
            addend = uint32_t(low);
            return;
        }
    }
}

#if TWDL_X86_SIMD
bool has_ssse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}

// Four pixels' first three bytes a step, as drop_fourth_byte; each store of
// 16 bytes leaves 4 for the next step to overwrite, so the last steps are
// the plain loop's. Returns the pixels done.
__attribute__((target("ssse3"))) int32_t drop_fourth_byte_ssse3(const uint8_t *src, uint8_t *dst,
                                                                int32_t columns) {
    const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int32_t x = 0;
    for (; x + 6 <= columns; x += 4) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * size_t(x)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 3 * size_t(x)),
                         _mm_shuffle_epi8(in, order));
    }
    return x;
}

// How one channel of 16-bit pixels is scaled, as vectors of eight lanes.
struct channel_scale {
    __m128i shift, mask, multiplier, addend;
};

__attribute__((target("ssse3"))) channel_scale scale_of(const pixel_format &f, channel c) {
    return {_mm_cvtsi32_si128(int(f.shift[c])), _mm_set1_epi16(short((1u << f.width[c]) - 1)),
            _mm_set1_epi16(short(f.multiplier[c])), _mm_set1_epi16(short(f.addend[c]))};
}

// One channel of eight 16-bit pixels as 16-bit values of 0 to 255.
__attribute__((target("ssse3"))) __m128i scale_channel(__m128i p, const channel_scale &s) {
    const __m128i v = _mm_and_si128(_mm_srl_epi16(p, s.shift), s.mask);
    return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v, s.multiplier), s.addend),
                          int(kScaleShift));
}

// 16-bit pixels with channels of up to 8 bits, eight a step, scaled and
// stored as the delivered pixels in one pass: 24 bytes of blue, green and
// red, or 32 with alpha. Returns the pixels done.
__attribute__((target("ssse3"))) int32_t convert_16_ssse3(const pixel_format &f, const uint8_t *src,
                                                          uint8_t *dst, int32_t count) {
    // Copied out of f: stores through dst could otherwise alias its fields.
    const channel_scale blue = scale_of(f, kBlue), green = scale_of(f, kGreen),
                        red = scale_of(f, kRed), alpha = scale_of(f, kAlpha);
    int32_t x = 0;
    if (f.out_bytes == 4) {
        for (; x + 8 <= count; x += 8) {
            const __m128i p =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * size_t(x)));
            const __m128i bg =
                _mm_or_si128(scale_channel(p, blue), _mm_slli_epi16(scale_channel(p, green), 8));
            const __m128i ra =
                _mm_or_si128(scale_channel(p, red), _mm_slli_epi16(scale_channel(p, alpha), 8));
            uint8_t *out = dst + 4 * size_t(x);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(bg, ra));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi16(bg, ra));
        }
        return x;
    }
    // From the bytes b0..b7 g0..g7 and r0..r7 to b0 g0 r0 b1 ... r7: the
    // first 16 bytes, then 8.
    const __m128i first_bg = _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
    const __m128i first_r =
        _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i last_bg =
        _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i last_r =
        _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    for (; x + 8 <= count; x += 8) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * size_t(x)));
        const __m128i bg = _mm_packus_epi16(scale_channel(p, blue), scale_channel(p, green));
        const __m128i r = scale_channel(p, red);
        const __m128i rr = _mm_packus_epi16(r, r);
        uint8_t *out = dst + 3 * size_t(x);
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(out),
            _mm_or_si128(_mm_shuffle_epi8(bg, first_bg), _mm_shuffle_epi8(rr, first_r)));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16),
                         _mm_or_si128(_mm_shuffle_epi8(bg, last_bg), _mm_shuffle_epi8(rr, last_r)));
    }
    return x;
}
#endif

// Blue, green and red bytes of 8-8-8 pixels whose fourth byte is unused.
void drop_fourth_byte(const uint8_t *src, uint8_t *dst, int32_t columns, bool simd) {
    int32_t x = 0;
#if TWDL_X86_SIMD
    if (simd) {
        x = drop_fourth_byte_ssse3(src, dst, columns);
    }
#else
    static_cast<void>(simd);
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Four pixels as three words.
    for (; x + 4 <= columns; x += 4) {
        uint32_t in[4], out[3];
        std::memcpy(in, src + 4 * size_t(x), sizeof in);
        out[0] = (in[0] & 0xFFFFFFu) | in[1] << 24;
        out[1] = (in[1] >> 8 & 0xFFFFu) | in[2] << 16;
        out[2] = (in[2] >> 16 & 0xFFu) | in[3] << 8;
        std::memcpy(dst + 3 * size_t(x), out, sizeof out);
    }
#endif
    for (; x < columns; ++x) {
        dst[3 * x] = src[4 * x];
        dst[3 * x + 1] = src[4 * x + 1];
        dst[3 * x + 2] = src[4 * x + 2];
    }
}

// Channels of up to 8 bits, by multiplication and shift, into words of blue,
// green, red and alpha bytes (little-endian). The loop has no branches or
// tables, the same operations for every pixel, so that the compiler can
// vectorise it.
template <uint32_t kInBytes>
void scale_to_words(const pixel_format &f, const uint8_t *src, uint32_t *words, int32_t count) {
    const uint32_t mask_b = f.mask[kBlue], mask_g = f.mask[kGreen], mask_r = f.mask[kRed],
                   mask_a = f.mask[kAlpha];
    const uint32_t shift_b = f.shift[kBlue], shift_g = f.shift[kGreen], shift_r = f.shift[kRed],
                   shift_a = f.shift[kAlpha];
    const uint32_t mul_b = f.multiplier[kBlue], mul_g = f.multiplier[kGreen],
                   mul_r = f.multiplier[kRed], mul_a = f.multiplier[kAlpha];
    const uint32_t add_b = f.addend[kBlue], add_g = f.addend[kGreen], add_r = f.addend[kRed],
                   add_a = f.addend[kAlpha];
    for (int32_t x = 0; x < count; ++x) {
        const uint8_t *s = src + size_t(x) * kInBytes;
        const uint32_t p = kInBytes == 2 ? uint32_t(s[0] | s[1] << 8) : le32(s);
        const uint32_t b = (((p & mask_b) >> shift_b) * mul_b + add_b) >> kScaleShift;
        const uint32_t g = (((p & mask_g) >> shift_g) * mul_g + add_g) >> kScaleShift;
        const uint32_t r = (((p & mask_r) >> shift_r) * mul_r + add_r) >> kScaleShift;
        const uint32_t a = (((p & mask_a) >> shift_a) * mul_a + add_a) >> kScaleShift;
        words[x] = b | g << 8 | r << 16 | a << 24;
    }
}

// Pixels with channels of up to 8 bits: 16-bit ones in one pass where the
// processor allows; the others, and the last few, a chunk at a time scaled
// into words, which are the delivered pixels with alpha, or lose their fourth
// byte.
template <uint32_t kInBytes>
void convert_scaled(const pixel_format &f, const uint8_t *src, uint8_t *dst, int32_t count,
                    bool simd) {
    int32_t done = 0;
#if TWDL_X86_SIMD
    if (simd && kInBytes == 2) {
        done = convert_16_ssse3(f, src, dst, count);
    }
#endif
    constexpr int32_t kChunk = 512;
    uint32_t words[kChunk];
    for (int32_t x = done; x < count; x += kChunk) {
        const int32_t n = std::min(kChunk, count - x);
        scale_to_words<kInBytes>(f, src + size_t(x) * kInBytes, words, n);
        uint8_t *out = dst + size_t(x) * f.out_bytes;
        if (f.out_bytes == 4) {
            twdl_common::copy_bytes(out, words, size_t(n) * 4);
        } else {
            drop_fourth_byte(reinterpret_cast<const uint8_t *>(words), out, n, simd);
        }
    }
}

template <uint32_t kOutBytes>
void convert_any(const pixel_format &f, const uint8_t *src, uint8_t *dst, int32_t columns) {
    const uint32_t in_bytes = f.stored_bits / 8;
    for (int32_t x = 0; x < columns; ++x, src += in_bytes, dst += kOutBytes) {
        const uint32_t p = pixel_at(src, in_bytes);
        for (uint32_t c = 0; c < kOutBytes; ++c) {
            const uint32_t v = (p & f.mask[c]) >> f.shift[c];
            dst[c] = uint8_t(f.width[c] <= kMaxTableBits
                                 ? (v * f.multiplier[c] + f.addend[c]) >> kScaleShift
                                 : scale_to_8(v, f.width[c]));
        }
    }
}

}  // namespace

bool make_pixel_format(pixel_format &format, uint32_t bits, const uint32_t (&masks)[kChannels]) {
    const uint64_t limit = bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    uint32_t seen = 0;
    for (uint32_t c = 0; c < kChannels; ++c) {
        const uint32_t m = masks[c];
        if (m > limit || (m & seen) != 0) {
            return false;
        }
        seen |= m;
        uint32_t shift = 0, width = 0;
        if (m != 0) {
            while (((m >> shift) & 1) == 0) {
                ++shift;
            }
            const uint32_t run = m >> shift;
            if ((run & (run + 1)) != 0) {
                return false;  // not one run of bits
            }
            while (width < 32 && ((run >> width) & 1) != 0) {
                ++width;
            }
        }
        format.mask[c] = m;
        format.shift[c] = shift;
        format.width[c] = width;
        // A channel of no bits is 0.
        format.multiplier[c] = 0;
        format.addend[c] = 0;
        if (width != 0 && width <= kMaxTableBits) {
            find_scale(width, format.multiplier[c], format.addend[c]);
        }
    }
    format.stored_bits = bits;
    format.out_bytes = masks[kAlpha] != 0 ? 4 : 3;
    return true;
}

int32_t setup_bit_fields(const bmp_image &, const image_header &h, pixel_format &format) {
    using namespace twbmp;
    // Masks after a 40-byte header must lie before the pixels.
    if (h.mask_count != 0 &&
        kMasks + 4ull * h.mask_count > uint64_t(h.pixel_offset) - kFileHeaderSize) {
        return fail(kBadHeader);
    }
    const uint32_t masks[kChannels] = {h.masks[kMaskBlue], h.masks[kMaskGreen], h.masks[kMaskRed],
                                       h.masks[kMaskAlpha]};
    if (!make_pixel_format(format, h.bit_count, masks)) {
        return fail(kUnsupportedForm);
    }
    // The delivered image must be as addressable as the stored one.
    const int64_t out_stride = h.width > 0 ? stride_of(format.out_bytes * 8, h.width) : 0;
    if (out_stride > INT32_MAX || out_stride * h.rows() > INT32_MAX) {
        return fail(kBadHeader);
    }
    return RES_OK;
}

void convert_pixels(const pixel_format &f, const uint8_t *src, uint8_t *dst, int32_t count) {
    if (f.stored_bits == 64) {
        convert_linear_pixels(src, dst, count);
        return;
    }
    const bool alpha = f.out_bytes == 4;
#if TWDL_X86_SIMD
    // Asked each time: a static would need the C++ runtime's guard, whose
    // thread support wants a thread-local index when the module loads.
    const bool simd = has_ssse3();
#else
    const bool simd = false;
#endif
    if (is_plain_8888(f)) {
        if (alpha) {
            twdl_common::copy_bytes(dst, src, size_t(count) * 4);
        } else {
            drop_fourth_byte(src, dst, count, simd);
        }
    } else if (tables_suffice(f) && f.stored_bits == 16) {
        convert_scaled<2>(f, src, dst, count, simd);
    } else if (tables_suffice(f)) {
        convert_scaled<4>(f, src, dst, count, simd);
    } else {
        alpha ? convert_any<4>(f, src, dst, count) : convert_any<3>(f, src, dst, count);
    }
}

namespace {

// The pixels of a delivered row that a window of row_bytes bytes from skip
// touches: only those are read and converted, so that a call costs what its
// window holds, however wide the image.
class window {
  public:
    window(const bmp_image &img, int32_t row_bytes, int32_t skip)
        : format_(img.format),
          in_bytes_(img.format.stored_bits / 8),
          row_bytes_(row_bytes),
          first_(std::min<int64_t>(uint32_t(skip) / format_.out_bytes, format_.columns)),
          end_(std::min<int64_t>(
              (int64_t(skip) + row_bytes + format_.out_bytes - 1) / format_.out_bytes,
              format_.columns)),
          offset_(size_t(skip) - size_t(first_) * format_.out_bytes),
          direct_(offset_ == 0),
          block_(size_t(end_ - first_) * (in_bytes_ + (direct_ ? 0 : format_.out_bytes)) + 1) {}

    bool ok() const { return block_.get() != nullptr; }
    // Where the window's stored pixels start within a stored row.
    int64_t stored_offset() const { return first_ * in_bytes_; }
    int32_t stored_bytes() const { return int32_t((end_ - first_) * in_bytes_); }
    uint8_t *stored() const { return block_.get(); }

    // Converts the stored pixels read into the host's row: converted bytes
    // past the delivered pixels (the row's padding, and beyond) are 0.
    void deliver(uint8_t *dst) const {
        const auto pixels = int32_t(end_ - first_);
        const size_t converted = size_t(pixels) * format_.out_bytes;
        size_t n = 0;
        if (direct_) {
            n = std::min(converted, size_t(row_bytes_));
            // Whole pixels straight into the row; a part of a last pixel through the block.
            const auto whole = int32_t(n / format_.out_bytes);
            convert_pixels(format_, stored(), dst, whole);
            if (n % format_.out_bytes != 0) {
                uint8_t last[4];
                convert_pixels(format_, stored() + size_t(whole) * in_bytes_, last, 1);
                std::memcpy(dst + size_t(whole) * format_.out_bytes, last, n % format_.out_bytes);
            }
        } else if (converted > offset_) {
            uint8_t *out = block_.get() + size_t(stored_bytes());
            convert_pixels(format_, stored(), out, pixels);
            n = std::min(converted - offset_, size_t(row_bytes_));
            twdl_common::copy_bytes(dst, out + offset_, n);
        }
        std::memset(dst + n, 0, size_t(row_bytes_) - n);
    }

  private:
    const pixel_format &format_;
    uint32_t in_bytes_;
    int32_t row_bytes_;
    int64_t first_, end_;  // pixels
    size_t offset_;        // of the window within the first pixel's delivered bytes
    bool direct_;          // the window starts at a pixel: convert into the host's row
    scratch_block block_;  // the stored pixels, and the converted ones unless direct
};

}  // namespace

int32_t read_converted_image(bmp_image &img, uint8_t *buffer, int32_t row_bytes, int32_t skip) {
    const window w(img, row_bytes, skip);
    if (!w.ok()) {
        return fail(kNoMemory);
    }
    if (row_bytes == 0) {
        return RES_OK;  // no byte to read or store
    }
    // Every stored row in the order of the file; the header has checked that
    // the rows lie at 32-bit positions.
    const int64_t pixels = pixel_data_position(img);
    const int32_t count = img.height < 0 ? -img.height : img.height;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t *dst = buffer + ptrdiff_t(i) * row_bytes;
        const int64_t position = pixels + int64_t(i) * img.stride + w.stored_offset();
        img.procs->seek(img.file, int32_t(std::min<int64_t>(position, INT32_MAX)), 0);
        const bool whole = read_fully(img, w.stored(), w.stored_bytes());
        w.deliver(dst);
        if (!whole) {
            clear_rows(dst + row_bytes, count - 1 - i, row_bytes);
            return fail(kEndOfFile);
        }
    }
    return RES_OK;
}

int32_t read_converted_strip(bmp_image &img, uint8_t *buffer, int32_t count, int32_t row_bytes,
                             int32_t skip, status_info *status) {
    const window w(img, row_bytes, skip);
    if (!w.ok()) {
        return fail(kNoMemory);
    }
    // Only the window's stored pixels are read, and converted into the host's row.
    return read_strip(img, buffer, count, row_bytes, int32_t(w.stored_offset()), status,
                      [&img, &w](uint8_t *dst) {
                          const bool whole = read_fully(img, w.stored(), w.stored_bytes());
                          w.deliver(dst);
                          return whole;
                      });
}

}  // namespace twdl
