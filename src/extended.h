// The extended build's forms: the larger and the OS/2 2.x info headers, and
// 16- and 32-bit pixels whose channels are given by bit masks. Included by
// bmp_internal.h when TWDL_EXTENDED is 1.
#ifndef TWDL_EXTENDED_H
#define TWDL_EXTENDED_H

#include <cstddef>
#include <cstdint>

#include "twdl_bmp.h"

namespace twdl {

struct bmp_image;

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
    // (v * multiplier + addend) >> 16, exactly v * 255 / (2^width - 1) rounded.
    uint32_t multiplier[kChannels];
    uint32_t addend[kChannels];
};

// Whether TWDLinit_image takes an info header of this size besides 40 and 12.
bool extended_header_size(uint32_t size);

// Converts a header block read for an extended form in place to the 40-byte
// form with its palette of 4-byte entries, and records in img.format how the
// pixels are converted; leaves the 40- and 12-byte forms of the described
// module as they are. The block keeps the stored bit count, and its
// compression is 0 when the masks have been taken. RES_OK, or the result with
// the error stored.
int32_t convert_extended_header(bmp_image &img, uint8_t *block, size_t block_size,
                                uint32_t info_size);

// Puts the delivered bit count into a checked header block and fills in the
// delivered stride; img.stride is the stored one.
void finish_extended_header(bmp_image &img, uint8_t *block);

// Validates the masks of a 16- or 32-bit image and fills format from them:
// false for masks that are no contiguous runs of bits, overlap, or reach past
// the pixel.
bool make_pixel_format(pixel_format &format, uint32_t bits, const uint32_t (&masks)[kChannels]);

// Converts count stored pixels into delivered ones.
void convert_pixels(const pixel_format &format, const uint8_t *src, uint8_t *dst, int32_t count);

// TWDLread_rows for an image whose pixels are converted: the whole image,
// from the start of the pixels, in the order of the file.
int32_t read_converted_image(bmp_image &img, uint8_t *buffer, int32_t row_bytes, int32_t skip);

// TWDLread_rows for an image whose pixels are converted: a strip of checked
// rows from the row the file stands at, as uncompressed strips go.
int32_t read_converted_strip(bmp_image &img, uint8_t *buffer, int32_t count, int32_t row_bytes,
                             int32_t skip, status_info *status);

}  // namespace twdl

#endif  // TWDL_EXTENDED_H
