// The forms a build reads: which header forms TWDLinit_image takes, and for
// each (compression, bit count) the procedures that deliver its rows. Each
// build links one forms file that defines the two tables: forms_described.cpp
// or forms_extended.cpp.
#ifndef TWDL_PIXEL_FORMS_H
#define TWDL_PIXEL_FORMS_H

#include <cstddef>
#include <cstdint>

#include "image_header.h"
#include "twdl_bmp.h"

namespace twdl {

struct bmp_image;

enum class rle_result { ok, end_of_data };

// Decodes one run-length row from the codes at the file's position and
// leaves the file after the codes that end it. dst, of `bytes` bytes,
// receives the row's pixels from `first` on (a whole byte's worth: even for
// 4-bit rows); those from `end` on and every other byte of dst are 0.
using row_decoder = rle_result (*)(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first,
                                   int64_t end);
// The whole image from the start of the pixels, in the order of the file.
using image_reader = int32_t (*)(bmp_image &img, uint8_t *rows, int32_t row_bytes, int32_t skip);
// A strip of checked rows from the row the file stands at.
using strip_reader = int32_t (*)(bmp_image &img, uint8_t *rows, int32_t count, int32_t row_bytes,
                                 int32_t skip, status_info *status);
// Checks what a converted form needs beyond its table row and fills in how
// its pixels are converted; RES_OK, or the failure's result with its text
// stored. An embedded stream's setup reads the stream's own header.
struct pixel_format;
using format_setup = int32_t (*)(const bmp_image &img, const image_header &header,
                                 pixel_format &format);

// Sets of header forms, a bit each.
constexpr uint32_t header_bit(header_form form) {
    return uint32_t(1) << uint32_t(form);
}
constexpr uint32_t kWindowsHeaders =
    header_bit(header_form::info) | header_bit(header_form::rgb) | header_bit(header_form::rgba) |
    header_bit(header_form::colour) | header_bit(header_form::profile);
constexpr uint32_t kInfoHeaders = kWindowsHeaders | header_bit(header_form::os2);
constexpr uint32_t kAllHeaders = kInfoHeaders | header_bit(header_form::core);

// Sets of bit counts, a bit each; 64 bits take the place of 63, which no
// form has.
constexpr uint64_t bit_count_bit(uint32_t bits) {
    return bits == 64 ? uint64_t(1) << 63 : bits < 63 ? uint64_t(1) << bits : 0;
}

struct pixel_form {
    uint32_t compression;  // biCompression as stored
    uint64_t bit_counts;   // of the stored pixels: a set of bit_count_bit
    uint32_t headers;      // the header forms it stands behind: a set of header_bit
    // Run-length rows, which have no fixed positions; null for rows at fixed positions,
    // which the two readers serve.
    row_decoder decode;
    image_reader read_image;
    strip_reader read_strip;
    // Null for rows delivered as stored.
    format_setup setup;
};

constexpr uint64_t kStoredBitCounts =
    bit_count_bit(1) | bit_count_bit(2) | bit_count_bit(4) | bit_count_bit(8) | bit_count_bit(24);
constexpr uint64_t kConvertedBitCounts = bit_count_bit(16) | bit_count_bit(32);

// The two tables of the build's forms file.
extern const header_form kHeaderForms[];
extern const size_t kHeaderFormCount;
extern const pixel_form kPixelForms[];
extern const size_t kPixelFormCount;

// Whether TWDLverify_img and TWDLinit_image take bitmap arrays ("BA").
extern const bool kReadsBitmapArrays;

// Whether TWDLinit_image takes an info header of this size.
bool accepted_header_size(uint32_t size);

// The row of the table that serves the header's pixels; null when the build
// does not read them.
const pixel_form *find_pixel_form(const image_header &header);

// Whether some form of the build converts pixels of this bit count.
bool converts_bit_count(uint32_t bits);

// Channels in the order of a delivered pixel: blue, green, red, alpha.
enum channel { kBlue, kGreen, kRed, kAlpha, kChannels };

// How the stored 16- or 32-bit pixels of an image become the delivered rows
// (24-bit, or 32-bit blue, green, red, alpha). stored_bits 0: the rows are
// delivered as stored.
struct pixel_format {
    uint32_t stored_bits;
    uint32_t out_bytes;  // 3, or 4 with alpha
    int32_t columns;     // pixels of a row
    uint32_t mask[kChannels];
    uint32_t shift[kChannels];
    uint32_t width[kChannels];  // bits of each channel; 0: absent
    // For channels of up to 8 bits, the 8-bit value of a channel value v is
    // (v * multiplier + addend) >> 8, exactly v * 255 / (2^width - 1) rounded.
    uint32_t multiplier[kChannels];
    uint32_t addend[kChannels];
    // The rows come top row first whatever the stored height says (embedded
    // streams): the header handed over is top-down.
    bool delivered_top_down;
};

}  // namespace twdl

#endif  // TWDL_PIXEL_FORMS_H
