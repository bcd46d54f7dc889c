// The rarest forms the extended build reads: OS/2 Huffman 1D and 24-bit runs,
// whose rows are decoded as run-length rows are, and 64-bit pixels, which
// the converted rows' readers deliver.
#ifndef TWDL_RARE_FORMS_H
#define TWDL_RARE_FORMS_H

#include <cstddef>
#include <cstdint>

#include "pixel_forms.h"

namespace twdl {

// Huffman 1D (huffman1d.cpp): 1-bit rows of white runs (palette index 0)
// and black runs (index 1), as the row decoders of pixel_forms.h.
rle_result decode_huffman1d_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first,
                                int64_t end);

// 24-bit runs (rle24.cpp): the codes of 8-bit runs with 3-byte pixels. first
// and end count bytes of the delivered row, not pixels.
rle_result decode_rle24_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first, int64_t end);

// 64-bit pixels (pixels64.cpp): four signed 16-bit channels with 13
// fraction bits, blue, green, red in linear light and alpha, delivered as
// 32-bit rows of blue, green, red and alpha, the colours through the sRGB
// transfer function.
int32_t setup_linear_pixels(const bmp_image &img, const image_header &header, pixel_format &format);
void convert_linear_pixels(const uint8_t *src, uint8_t *dst, int32_t count);

// Embedded JPEG and PNG (embedded_image.cpp, over the build's decoder of
// embedded_decoder.h): the setup reads the stream's header, the row decoder delivers
// its rows top row first; first and end count bytes of the delivered row.
int32_t setup_embedded_image(const bmp_image &img, const image_header &header,
                             pixel_format &format);
rle_result decode_embedded_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first,
                               int64_t end);

}  // namespace twdl

#endif  // TWDL_RARE_FORMS_H
