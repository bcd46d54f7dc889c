#include "embedded_encoders.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

namespace testbmp {

bytes test_picture(int32_t width, int32_t height, int channels, uint32_t seed) {
    bytes out;
    uint32_t v = seed * 2654435761u + 7;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                v = v * 1103515245u + 12345u;
                // Smooth gradients with some noise, so that both codecs have work.
                out.push_back(uint8_t(uint32_t(x * 255 / std::max(width, 1) + y * 3 + c * 70) ^
                                      ((v >> 16) & 7)));
            }
        }
    }
    return out;
}

bytes encode_jpeg(int32_t width, int32_t height, int channels, const bytes &picture,
                  bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = channels;
    c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    if (progressive) {
        jpeg_simple_progression(&c);
    }
    jpeg_start_compress(&c, TRUE);
    for (int32_t y = 0; y < height; ++y) {
        JSAMPROW row =
            const_cast<JSAMPROW>(picture.data() + size_t(y) * size_t(width) * size_t(channels));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes stream(out, out + size);
    std::free(out);
    return stream;
}

namespace {

void append(png_structp png, png_bytep data, png_size_t n) {
    auto *out = static_cast<bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

void no_flush(png_structp) {}

int channels_of(int colour_type) {
    switch (colour_type) {
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 1;
    }
}

}  // namespace

bytes encode_png(int32_t width, int32_t height, const png_options &o, const bytes &picture) {
    bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append, no_flush);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), o.bit_depth, o.colour_type,
                 o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    std::vector<png_byte> alphas;
    if (o.colour_type == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < 16; ++i) {
            palette.push_back({png_byte(i * 40), png_byte(255 - i * 9), png_byte(i * 3)});
            alphas.push_back(png_byte(255 - i * 17));
        }
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    }
    if (o.transparency) {
        if (o.colour_type == PNG_COLOR_TYPE_PALETTE) {
            png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
        } else {
            png_color_16 key{};
            key.red = key.green = key.blue = key.gray = png_uint_16(picture[0]);
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    png_write_info(png, info);
    const size_t row_bytes =
        (size_t(width) * size_t(channels_of(o.colour_type)) * size_t(o.bit_depth) + 7) / 8;
    const int passes = o.interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (int32_t y = 0; y < height; ++y) {
            png_write_row(png, picture.data() + size_t(y) * row_bytes);
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

bytes decode_jpeg_bgr(const bytes &stream) {
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&c);
    bytes out(size_t(c.output_width) * 3 * c.output_height);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = out.data() + size_t(c.output_scanline) * c.output_width * 3;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return out;
}

bytes decode_png_bgr(const bytes &stream, bool alpha) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, stream.data(), stream.size()) == 0) {
        return {};
    }
    image.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
    bytes out(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) == 0) {
        return {};
    }
    return out;
}

}  // namespace testbmp
