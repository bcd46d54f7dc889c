// JPEG and PNG streams for the embedded forms' fixtures, made with libjpeg
// and libpng, and the same libraries' own decoding of a stream into rows of
// blue, green, red (and alpha), top row first, as the reference.
#ifndef TWDL_TESTS_EMBEDDED_ENCODERS_H
#define TWDL_TESTS_EMBEDDED_ENCODERS_H

#include <cstdint>
#include <vector>

#include "bmp_writer.h"

namespace testbmp {

struct png_options {
    int colour_type = 2;  // PNG_COLOR_TYPE_RGB; 0 grey, 3 palette, 4 grey and alpha, 6 RGBA
    int bit_depth = 8;
    bool transparency = false;  // a tRNS chunk
    bool interlaced = false;
};

// A picture of the given size: `channels` bytes a pixel (grey, grey and
// alpha, RGB or RGBA, or palette indices), top row first.
bytes test_picture(int32_t width, int32_t height, int channels, uint32_t seed);

// A JPEG of an RGB (3 channels) or grey (1) picture; progressive when asked.
bytes encode_jpeg(int32_t width, int32_t height, int channels, const bytes &picture,
                  bool progressive = false);
// A PNG of a picture whose samples fit options' colour type and bit depth
// (16-bit samples as two bytes, most significant first).
bytes encode_png(int32_t width, int32_t height, const png_options &options, const bytes &picture);

// The library's own decoding: rows of blue, green, red, and alpha with alpha;
// empty when it fails.
bytes decode_jpeg_bgr(const bytes &stream);
bytes decode_png_bgr(const bytes &stream, bool alpha);

}  // namespace testbmp

#endif
