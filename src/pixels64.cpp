// 64-bit pixels: s2.13 fixed-point channels (8192 is 1.0), colours in linear
// light, alpha not premultiplied; each clamped to 0..1 and rounded to 8 bits,
// the colours after the sRGB transfer function.
#include <algorithm>
#include <cmath>

#include "bmp_internal.h"
#include "rare_forms.h"

namespace twdl {

namespace {

constexpr double kOne = 8192.0;

double unit_value(const uint8_t *p) {
    const auto v = int16_t(le16(p));
    return std::clamp(double(v) / kOne, 0.0, 1.0);
}

uint8_t to_8(double v) {
    return uint8_t(std::lround(v * 255.0));
}

double srgb_encode(double linear) {
    return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

}  // namespace

int32_t setup_linear_pixels(const bmp_image &, const image_header &h, pixel_format &format) {
    format.stored_bits = 64;
    format.out_bytes = 4;
    // The delivered image must be as addressable as the stored one.
    const int64_t out_stride = h.width > 0 ? twbmp::stride_of(32, h.width) : 0;
    if (out_stride > INT32_MAX || out_stride * h.rows() > INT32_MAX) {
        return fail(kBadHeader);
    }
    return RES_OK;
}

void convert_linear_pixels(const uint8_t *src, uint8_t *dst, int32_t count) {
    for (int32_t x = 0; x < count; ++x, src += 8, dst += 4) {
        for (int c = 0; c < 3; ++c) {
            dst[c] = to_8(srgb_encode(unit_value(src + 2 * c)));
        }
        dst[3] = to_8(unit_value(src + 6));
    }
}

}  // namespace twdl
