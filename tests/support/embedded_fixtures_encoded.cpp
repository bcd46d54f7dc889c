#include <cstdlib>

#include "embedded_encoders.h"
#include "embedded_fixtures.h"

namespace testbmp {

namespace {

// A JPEG's picture: noise in its brightness, colour that changes smoothly.
// Decoders upsample subsampled chroma each their own way, and noisy colour
// would make their rows differ by far more than their arithmetic does.
bytes jpeg_picture(int32_t w, int32_t h, int channels, uint32_t seed) {
    const bytes grey = test_picture(w, h, 1, seed);
    if (channels == 1) {
        return grey;
    }
    bytes out;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int g = grey[size_t(y) * size_t(w) + size_t(x)] / 2;
            // Red, green, blue.
            out.push_back(uint8_t(g + x * 96 / w + 16));
            out.push_back(uint8_t(g + y * 64 / h + 32));
            out.push_back(uint8_t(g + 16));
        }
    }
    return out;
}

}  // namespace

std::vector<embedded_fixture> embedded_fixtures() {
    std::vector<embedded_fixture> list;
    const auto jpeg = [&](const char *name, int32_t w, int32_t h, int channels, bool progressive,
                          uint32_t seed) {
        const bytes s =
            encode_jpeg(w, h, channels, jpeg_picture(w, h, channels, seed), progressive);
        list.push_back({name, twbmp::kCompressionJpeg, w, h, 3, s, decode_jpeg_bgr(s)});
    };
    jpeg("JPEG", 37, 21, 3, false, 1);
    jpeg("grey JPEG", 16, 9, 1, false, 1);
    jpeg("progressive JPEG", 30, 17, 3, true, 1);
    // Large enough that its header tables are a small part of it.
    jpeg("large JPEG", 96, 64, 3, false, 8);
    const auto png = [&](const char *name, int32_t w, int32_t h, png_options o, int channels,
                         bool alpha) {
        // 16-bit samples take two bytes; palette indices stay below 16.
        bytes picture = test_picture(w * (o.bit_depth / 8), h, channels, 2);
        if (o.colour_type == 3) {
            for (uint8_t &v : picture) {
                v &= 15;
            }
        }
        const bytes s = encode_png(w, h, o, picture);
        bytes expected = decode_png_bgr(s, alpha);
        if (o.bit_depth == 16) {
            // libpng's simplified reader takes 16-bit samples as linear light;
            // a BMP reader keeps each sample's high byte, as its 8-bit rows do.
            expected.clear();
            for (size_t k = 0; k < picture.size(); k += 2) {
                expected.insert(expected.end(), 3, picture[k]);
            }
        }
        list.push_back({name, twbmp::kCompressionPng, w, h, alpha ? 4 : 3, s, expected});
    };
    png("RGB PNG", 23, 11, {}, 3, false);
    png("RGBA PNG", 13, 7, {6, 8, false, false}, 4, true);
    png("16-bit grey PNG", 9, 5, {0, 16, false, false}, 1, false);
    png("palette PNG", 21, 6, {3, 8, false, false}, 1, false);
    png("palette PNG with transparency", 21, 6, {3, 8, true, false}, 1, true);
    png("RGB PNG with a transparent colour", 8, 4, {2, 8, true, false}, 3, true);
    list.push_back({"interlaced PNG",
                    twbmp::kCompressionPng,
                    8,
                    8,
                    3,
                    encode_png(8, 8, {2, 8, false, true}, test_picture(8, 8, 3, 5)),
                    {}});
    return list;
}

const embedded_fixture &embedded_fixture_named(const std::vector<embedded_fixture> &list,
                                               const std::string &name) {
    for (const embedded_fixture &f : list) {
        if (f.name == name) {
            return f;
        }
    }
    std::abort();
}

}  // namespace testbmp
