// One row at a time from the delivered forms into the kept ones.
#include <cstring>

#include "copy_bytes.h"
#include "twdl_row_convert.h"

// x86 processors with SSSE3 convert several pixels of 3 and 4 bytes a step;
// every other processor, palette rows and the end of each row take the plain
// loops.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define TWHOST_X86_SIMD 1
#include <immintrin.h>
#else
#define TWHOST_X86_SIMD 0
#endif

namespace twhost {

namespace {

// Qt's words lie in memory as blue, green, red, alpha on little-endian
// processors; elsewhere they are written word by word.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kWordsAreBgra = true;
#else
// On these processors an argb32 row is never a plain copy; put() builds each word.
constexpr bool kWordsAreBgra = false;
#endif

bool is_bgr(row_order o) {
    return o == row_order::bgr || o == row_order::bgra;
}

// The bits of a packed target's pixel, or 0 for a target that is not packed; converts() relies on
// that 0 to tell the two kinds apart.
int packed_bits(row_target t) {
    switch (t) {
        case row_target::packed1:
            return 1;
        case row_target::packed2:
            return 2;
        case row_target::packed4:
            return 4;
        case row_target::packed8:
            return 8;
        default:
            return 0;
    }
}

// The leftmost pixel sits in the highest bits of a byte. With 4 bits and x = 3, the pixel starts
// at bit 12: byte 1, shift 8 - 4 - 4 = 0, so the low half of the second byte.
unsigned index_at(const uint8_t *row, int bits, int32_t x) {
    const int64_t bit = int64_t(x) * bits;
    const unsigned shift = unsigned(8 - bits - int(bit % 8));
    return (row[bit / 8] >> shift) & ((1u << bits) - 1);
}

// Writes one pixel in the target's byte order. The last branch serves the alpha target, whose
// pixel is the single alpha byte.
template <row_target T>
inline void put(uint8_t *o, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    if constexpr (T == row_target::rgb || T == row_target::rgba) {
        o[0] = r;
        o[1] = g;
        o[2] = b;
        if constexpr (T == row_target::rgba) {
            o[3] = a;
        }
    } else if constexpr (T == row_target::bgr || T == row_target::bgra) {
        o[0] = b;
        o[1] = g;
        o[2] = r;
        if constexpr (T == row_target::bgra) {
            o[3] = a;
        }
    } else if constexpr (T == row_target::argb32) {
        // Built as a number, so alpha is in the top byte of the word whatever the processor's byte
        // order; memcpy because `o` need not be aligned for a uint32_t.
        const uint32_t v = uint32_t(a) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
        std::memcpy(o, &v, 4);
    } else {
        o[0] = a;
    }
}

// Pixels from x on of 3- or 4-byte rows.
template <row_target T>
void colour_plain(const row_form &from, const uint8_t *row, int32_t x, int32_t width,
                  uint8_t *out) {
    // Both pointers start x pixels in, so this loop can finish a row whose first x pixels a kernel
    // has already converted.
    const auto in = size_t(from.bits / 8);
    const size_t step = target_row_bytes(T, 1);
    const bool bgr = is_bgr(from.order);
    const uint8_t *p = row + in * size_t(x);
    uint8_t *o = out + step * size_t(x);
    for (; x < width; ++x, p += in, o += step) {
        // Three-byte pixels carry no alpha and count as opaque.
        const uint8_t a = in == 4 ? p[3] : uint8_t(255);
        if (bgr) {
            put<T>(o, p[2], p[1], p[0], a);
        } else {
            put<T>(o, p[0], p[1], p[2], a);
        }
    }
}

// Looks each index up in the palette and writes the colour with alpha 255. An index past the
// palette's end, or any index when there is no palette, gives black instead of a read outside the
// table.
template <row_target T>
void palette_plain(const row_form &from, const uint8_t *row, int32_t width, uint8_t *out) {
    const size_t step = target_row_bytes(T, 1);
    const int bits = from.bits;
    const size_t entries = from.palette == nullptr ? 0 : from.palette_entries;
    for (int32_t x = 0; x < width; ++x, out += step) {
        const unsigned i = index_at(row, bits, x);
        const rgb c = i < entries ? from.palette[i] : rgb{0, 0, 0};
        put<T>(out, c.r, c.g, c.b, 255);
    }
}

// Moves indices into pixels of the same or more bits, keeping their values unscaled. convert_row
// lets no narrower target through, so an index always fits its new place.
void repack(const row_form &from, const uint8_t *row, int32_t width, int out_bits, uint8_t *out) {
    const int bits = from.bits;
    if (out_bits == bits) {
        // Rounded up to whole bytes, so unused bits at the end of the last byte are copied too: 10
        // pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
        twdl_common::copy_bytes(out, row, (size_t(width) * size_t(bits) + 7) / 8);
        return;
    }
    if (out_bits == 8) {
        for (int32_t x = 0; x < width; ++x) {
            out[x] = uint8_t(index_at(row, bits, x));
        }
        return;
    }
    // The loop below only sets bits, so the bytes must start at zero; the unused bits at the end
    // stay zero as well.
    std::memset(out, 0, (size_t(width) * size_t(out_bits) + 7) / 8);
    for (int32_t x = 0; x < width; ++x) {
        const int64_t bit = int64_t(x) * out_bits;
        // From 1 bit to 4, pixel 3 goes to bit 12: byte 1, shifted by 8 - 4 - 4 = 0, beside pixel
        // 2 in the high half.
        out[bit / 8] |= uint8_t(index_at(row, bits, x) << (8 - out_bits - int(bit % 8)));
    }
}

#if TWHOST_X86_SIMD
bool has_ssse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}

// Each kernel converts whole steps of pixels and returns the pixels done;
// no load or store reaches past the row's `width` pixels of either side.

// 4 bytes to 4, blue and red swapped: four pixels a step.
__attribute__((target("ssse3"))) int32_t swap4_ssse3(const uint8_t *in, int32_t width,
                                                     uint8_t *out) {
    // Each entry names the input byte that lands in that place: 2, 1, 0, 3 swaps the outer colours
    // and leaves alpha where it was.
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * size_t(x)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * size_t(x)),
                         _mm_shuffle_epi8(v, order));
    }
    return x;
}

// 3 bytes to 3, blue and red swapped: sixteen pixels from three registers,
// each output byte shuffled from the one or two that hold its pixel.
__attribute__((target("ssse3"))) int32_t swap3_ssse3(const uint8_t *in, int32_t width,
                                                     uint8_t *out) {
    // An entry of -1 gives a zero byte, so the shuffled parts can be joined with OR. Pixel 5 shows
    // why two registers meet: its input bytes are 15, 16 and 17, and output byte 15 needs byte 17,
    // which is byte 1 of the second register, hence the last entry of b0. Pixel 10 straddles the
    // second and third registers likewise, through c1 and b2.
    const __m128i a0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
    const __m128i b0 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
    const __m128i a1 =
        _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i b1 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
    const __m128i c1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
    const __m128i b2 =
        _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i c2 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    int32_t x = 0;
    // A row of 20 pixels takes one step and leaves 4 for the plain loop.
    for (; x + 16 <= width; x += 16) {
        const auto *from = reinterpret_cast<const __m128i *>(in + 3 * size_t(x));
        auto *to = reinterpret_cast<__m128i *>(out + 3 * size_t(x));
        const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1),
                      c = _mm_loadu_si128(from + 2);
        _mm_storeu_si128(to, _mm_or_si128(_mm_shuffle_epi8(a, a0), _mm_shuffle_epi8(b, b0)));
        _mm_storeu_si128(
            to + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, a1), _mm_shuffle_epi8(b, b1)),
                                 _mm_shuffle_epi8(c, c1)));
        _mm_storeu_si128(to + 2, _mm_or_si128(_mm_shuffle_epi8(b, b2), _mm_shuffle_epi8(c, c2)));
    }
    return x;
}

// 3 bytes to 4, alpha 255: four pixels a step from a load of 16 bytes, of
// which the last 4 belong to the next step (so two pixels are left over).
__attribute__((target("ssse3"))) int32_t widen_ssse3(const uint8_t *in, int32_t width, bool swap,
                                                     uint8_t *out) {
    const __m128i order = swap
                              ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                              : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    // In a little-endian lane the top byte is the fourth in memory, the one the shuffle left zero.
    const __m128i alpha = _mm_set1_epi32(int32_t(0xff000000u));
    int32_t x = 0;
    // Six pixels must remain, though four are converted: the load takes 16 bytes, and five pixels
    // hold only 15. With a width of 10 the steps start at 0 and 4, and pixels 8 and 9 are left.
    for (; x + 6 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * size_t(x)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * size_t(x)),
                         _mm_or_si128(_mm_shuffle_epi8(v, order), alpha));
    }
    return x;
}

// 4 bytes to 3: four pixels a step; each store of 16 bytes leaves 4 for the
// next step to overwrite.
__attribute__((target("ssse3"))) int32_t narrow_ssse3(const uint8_t *in, int32_t width, bool swap,
                                                      uint8_t *out) {
    const __m128i order =
        swap ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
             : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int32_t x = 0;
    // Here it is the store that needs six pixels: it writes 16 bytes, while five output pixels
    // have room for 15. The load takes exactly four pixels.
    for (; x + 6 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * size_t(x)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * size_t(x)),
                         _mm_shuffle_epi8(v, order));
    }
    return x;
}

// The pixels the kernels convert from `row` into a target of bytes and
// order, or 0 where none applies.
int32_t colour_simd(const row_form &from, const uint8_t *row, int32_t width, row_target target,
                    uint8_t *out) {
    // The processor is asked once, on the first call; later rows reuse the answer.
    static const bool ssse3 = has_ssse3();
    if (!ssse3) {
        return 0;
    }
    const int in = from.bits / 8;
    // argb32 counts as blue first because these kernels are built for x86 alone, where the word's
    // lowest byte comes first.
    const bool out_bgr =
        target == row_target::bgr || target == row_target::bgra || target == row_target::argb32;
    const int out_bytes = target == row_target::rgb || target == row_target::bgr ? 3 : 4;
    const bool swap = is_bgr(from.order) != out_bgr;
    if (in == 4 && out_bytes == 4) {
        // Equal size and order needs no kernel: colour() has copied such a row before it gets
        // here.
        return swap ? swap4_ssse3(row, width, out) : 0;
    }
    if (in == 3 && out_bytes == 3) {
        return swap ? swap3_ssse3(row, width, out) : 0;
    }
    // What remains is 3 bytes to 4 or 4 bytes to 3; both kernels also handle rows whose order
    // stays the same.
    return in == 3 ? widen_ssse3(row, width, swap, out) : narrow_ssse3(row, width, swap, out);
}
#endif

// Tries a plain copy first, then the kernels, and lets colour_plain finish from the first pixel
// not yet done. With no kernel x stays 0 and the plain loop does the whole row.
template <row_target T>
void colour(const row_form &from, const uint8_t *row, int32_t width, uint8_t *out) {
    int32_t x = 0;
    // The alpha target skips both shortcuts: its one-byte pixels match no input size, and the
    // kernels write only 3 or 4 bytes a pixel.
    if constexpr (T != row_target::alpha) {
        const bool out_bgr = T == row_target::bgr || T == row_target::bgra ||
                             (T == row_target::argb32 && kWordsAreBgra);
        const size_t out_bytes = target_row_bytes(T, 1);
        // The same bytes in the same order: a copy.
        if (size_t(from.bits / 8) == out_bytes && is_bgr(from.order) == out_bgr) {
            // For 4-byte pixels this carries the stored fourth byte along unchanged.
            twdl_common::copy_bytes(out, row, out_bytes * size_t(width));
            return;
        }
#if TWHOST_X86_SIMD
        x = colour_simd(from, row, width, T, out);
#endif
    }
    colour_plain<T>(from, row, x, width, out);
}

template <row_target T>
void to_target(const row_form &from, const uint8_t *row, int32_t width, uint8_t *out) {
    if (from.order == row_order::indices) {
        palette_plain<T>(from, row, width, out);
    } else {
        colour<T>(from, row, width, out);
    }
}

// Order and bits must agree, so bgra with 24 bits is refused. The loops depend on this: index_at
// works only for pixels that do not cross a byte, and the colour loops read 3 or 4 bytes a pixel.
bool valid(const row_form &f) {
    if (f.order == row_order::indices) {
        return f.bits == 1 || f.bits == 2 || f.bits == 4 || f.bits == 8;
    }
    const bool four = f.order == row_order::bgra || f.order == row_order::rgba;
    return f.bits == (four ? 32 : 24);
}

}  // namespace

// Describes rows as they lie in the reader's strip buffer. The form only points at the palette
// inside `info`, so `info` must outlive it and its palette must not change meanwhile.
row_form module_row_form(const image_info &info) {
    row_form f;
    f.bits = info.bit_count;
    if (info.bit_count <= 8) {
        f.order = row_order::indices;
        f.palette = info.palette.data();
        f.palette_entries = info.palette.size();
    } else {
        f.order = info.bit_count == 32 ? row_order::bgra : row_order::bgr;
    }
    return f;
}

// For rows handed out by row_reader::next() without a target, which has already swapped blue and
// red; palette rows pass through it unchanged and keep the same form.
row_form reader_row_form(const image_info &info) {
    row_form f = module_row_form(info);
    if (f.order == row_order::bgr) {
        f.order = row_order::rgb;
    } else if (f.order == row_order::bgra) {
        f.order = row_order::rgba;
    }
    return f;
}

// The bytes a converted row needs in the output, and with a width of 1 the step between pixels.
// Packed targets round up to whole bytes: 3 pixels of packed4 are 12 bits, so 2 bytes. A negative
// width counts as 0.
size_t target_row_bytes(row_target target, int32_t width) {
    const size_t w = width > 0 ? size_t(width) : 0;
    switch (target) {
        case row_target::rgb:
        case row_target::bgr:
            return 3 * w;
        case row_target::rgba:
        case row_target::bgra:
        case row_target::argb32:
            return 4 * w;
        case row_target::alpha:
            return w;
        default:
            return (w * size_t(packed_bits(target)) + 7) / 8;
    }
}

// Palette rows convert to every colour target, but to a packed one only if it has at least as many
// bits: 4-bit indices fit packed8, not packed2. Colour rows have no indices to pack.
bool converts(const row_form &from, row_target target) {
    if (!valid(from)) {
        return false;
    }
    const int out_bits = packed_bits(target);
    return out_bits == 0 || (from.order == row_order::indices && out_bits >= from.bits);
}

// A pair that converts() refuses, or a width of 0 or less, returns with `out` untouched and no
// sign to the caller, so ask converts() first where that matters. `out` must have room for
// target_row_bytes(target, width).
void convert_row(const row_form &from, const uint8_t *row, int32_t width, row_target target,
                 uint8_t *out) {
    if (width <= 0 || !converts(from, target)) {
        return;
    }
    // Turns the run-time target into a template argument, so that the pixel loops carry no test of
    // the target.
    switch (target) {
        case row_target::rgb:
            return to_target<row_target::rgb>(from, row, width, out);
        case row_target::rgba:
            return to_target<row_target::rgba>(from, row, width, out);
        case row_target::bgr:
            return to_target<row_target::bgr>(from, row, width, out);
        case row_target::bgra:
            return to_target<row_target::bgra>(from, row, width, out);
        case row_target::argb32:
            return to_target<row_target::argb32>(from, row, width, out);
        case row_target::alpha:
            return to_target<row_target::alpha>(from, row, width, out);
        default:
            return repack(from, row, width, packed_bits(target), out);
    }
}

}  // namespace twhost
