// Pixel conversion of the extended build: 16- and 32-bit pixels whose
// channels are given by bit masks, delivered as 24-bit rows or as 32-bit rows
// of blue, green, red and alpha.
#ifndef TWDL_BITFIELDS_H
#define TWDL_BITFIELDS_H

#include <cstdint>

#include "pixel_forms.h"

namespace twdl {

// The setup of the converted forms: masks that lie past the header area,
// are no contiguous runs of bits, overlap or reach past the pixel, and
// delivered rows that would not be addressable, are refused.
int32_t setup_bit_fields(const bmp_image &img, const image_header &header, pixel_format &format);

// Validates masks (blue, green, red, alpha) of a 16- or 32-bit image and
// fills format from them: false for masks that are no contiguous runs of
// bits, overlap, or reach past the pixel.
bool make_pixel_format(pixel_format &format, uint32_t bits, const uint32_t (&masks)[kChannels]);

// Converts count stored pixels into delivered ones.
void convert_pixels(const pixel_format &format, const uint8_t *src, uint8_t *dst, int32_t count);

// The readers of converted rows: the whole image and strips, as the stored
// rows' readers, but only the stored pixels under the host's window are read.
int32_t read_converted_image(bmp_image &img, uint8_t *rows, int32_t row_bytes, int32_t skip);
int32_t read_converted_strip(bmp_image &img, uint8_t *rows, int32_t count, int32_t row_bytes,
                             int32_t skip, status_info *status);

}  // namespace twdl

#endif  // TWDL_BITFIELDS_H
