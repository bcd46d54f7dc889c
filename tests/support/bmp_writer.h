// A small BMP writer for test fixtures: info and core headers, any bit count
// and compression, palettes, and the stored pixel data (raw rows or
// run-length codes) given as bytes.
#ifndef TWDL_TESTS_BMP_WRITER_H
#define TWDL_TESTS_BMP_WRITER_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "byte_order.h"
#include "twdl_bmp_format.h"

namespace testbmp {

using bgr = std::array<uint8_t, 3>;      // blue, green, red
using masks4 = std::array<uint32_t, 4>;  // red, green, blue, alpha

// The format's masks in the same order.
constexpr masks4 masks_of(const uint32_t (&m)[twbmp::kMaskCount]) {
    return {m[twbmp::kMaskRed], m[twbmp::kMaskGreen], m[twbmp::kMaskBlue], m[twbmp::kMaskAlpha]};
}

// k555 and k888 are what 16- and 32-bit pixels hold without bit fields.
constexpr masks4 k555 = masks_of(twbmp::kMasks555);
constexpr masks4 k565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr masks4 k4444 = {0x0F00, 0x00F0, 0x000F, 0xF000};
constexpr masks4 k888 = masks_of(twbmp::kMasks888);
constexpr masks4 k8888 = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};

struct bmp_layout {
    int32_t width = 1;
    int32_t height = 1;  // negative: top-down (info header only)
    uint16_t bits = 8;
    // 40 (info header) or 12 (core header); others are the 40-byte fields cut
    // to that size (OS/2 2.x headers of 16 to 36 bytes) or followed by zeros.
    uint32_t info_size = twbmp::kInfoHeaderSize;
    uint32_t compression = twbmp::kCompressionNone;
    uint32_t clr_used = 0;
    uint32_t clr_important = 0;
    uint16_t planes = 1;
    int32_t x_ppm = 2835, y_ppm = 2835;
    // Red, green, blue, alpha: in the header when it has room for them (the
    // alpha mask from 56 bytes on), else right after a 40-byte header: three,
    // or four with compression 6.
    std::optional<std::array<uint32_t, 4>> masks;
    // 32-bit fields set inside the header: (offset in the info header, value).
    std::vector<std::pair<uint32_t, uint32_t>> header_fields;
    std::vector<bgr> palette;            // written as 4-byte entries (3-byte for a core header)
    bytes gap;                           // bytes between the palette and the pixel data
    bytes pixels;                        // the stored pixel data
    bytes trailer;                       // bytes after the pixel data
    std::optional<uint32_t> off_bits;    // bfOffBits; default: where the pixels start
    std::optional<uint32_t> size_image;  // biSizeImage; default: pixels.size()
    char signature[2] = {'B', 'M'};
};

bytes make_bmp(const bmp_layout &layout);

// A copy of a layout with one change: with(base, [](bmp_layout &s) { s.bits = 4; }).
template <class Change>
bmp_layout with(bmp_layout layout, Change change) {
    change(layout);
    return layout;
}

// Bytes of one stored row: ((bits * width + 31) / 32) * 4.
int32_t stride_of(int bits, int32_t width);

// Packs rows of pixel values (palette indices, or for 24 bits 3 bytes per
// pixel b, g, r) given top row first into stored rows, padded to the stride,
// bottom row first unless top_down.
bytes pack_rows(int bits, int32_t width, const std::vector<bytes> &rows_top_down,
                bool top_down = false);

// Packs rows of 16- or 32-bit pixel values (top row first) into stored rows,
// little-endian, padded to the stride, bottom row first unless top_down.
bytes pack_pixels(int bits, int32_t width, const std::vector<std::vector<uint32_t>> &rows_top_down,
                  bool top_down = false);

// A layout of 16- or 32-bit pixel values (top row first) behind a header of
// info_size bytes with the given compression and masks.
bmp_layout masked_layout(int bits, uint32_t info_size, uint32_t compression,
                         std::optional<masks4> masks,
                         const std::vector<std::vector<uint32_t>> &pixels, bool top_down = false);

// An uncompressed image of palette indices, pattern(width, height, 1 << bits,
// seed), with the grey palette of every index.
bmp_layout indexed_layout(int bits, int32_t width, int32_t height, bool top_down = false,
                          uint32_t seed = 1);

// The first n bytes of a file, or all of it when it is shorter.
inline bytes cut(bytes file, size_t n) {
    file.resize(std::min(n, file.size()));
    return file;
}

// A palette of n distinct colours.
std::vector<bgr> grey_palette(int n);

// Bytes that an absolute run of n pixels holds at 8 or 4 bits per pixel; a
// filler byte follows when this is odd.
inline size_t absolute_run_bytes(int bits, size_t n) {
    return bits == 8 ? n : (n + 1) / 2;
}

// Appends the run-length codes of one row of palette indices (below 16 at 4
// bits), without an end of line: runs of three or more equal values are
// encoded runs, the values between them absolute runs, or runs of one pixel
// where fewer than three. At 4 bits such a run of one pixel holds its value in
// both nibbles, or in the high one alone (the low one 0) unless
// repeat_single_nibble.
void append_rle_row(bytes &out, const uint8_t *row, size_t width, int bits,
                    bool repeat_single_nibble = true);

// Run-length encodes rows of palette indices (top row first), stored bottom
// row first, each row ended by end of line and the image by end of bitmap;
// mixes encoded and absolute runs.
bytes encode_rle8(const std::vector<bytes> &rows_top_down);
bytes encode_rle4(const std::vector<bytes> &rows_top_down);

// Deterministic test pictures of palette indices below `colours`.
std::vector<bytes> pattern(int32_t width, int32_t height, int colours, uint32_t seed = 1);

// A 40-, 108- or 124-byte header of bit count 0 and compression 4 (JPEG) or 5
// (PNG) before the stream.
bmp_layout embedded_layout(uint32_t compression, int32_t width, int32_t height, const bytes &stream,
                           uint32_t info_size = twbmp::kInfoHeaderSize);

}  // namespace testbmp

#endif
