/*
 * Builds BMP files of synthetic pictures in memory, and the RGB picture each one should decode to.
 * Pixels come from a fixed-seed generator, either as palette indices or, for the 24-bit photo-like
 * picture, as colours. One path packs them into stored rows or run-length codes and wraps these in
 * a header and palette; the other turns them straight into RGB. Both regenerate the pixels for
 * themselves and agree only because the same size gives the same pixels and one ramp supplies the
 * palette colours, so a change to the generator, ramp or scaling must reach both paths.
 */
#include "bench_files.h"

#include <algorithm>
#include <cmath>

#include "bmp_writer.h"
#include "twdl_bmp_format.h"

namespace benchfiles {

namespace {

// A small deterministic generator, so that every run sees the same files.
class xorshift {
  public:
    // The seed must not be 0: shifts and exclusive-ors of a zero state give zero again, so every
    // number would be 0.
    explicit xorshift(uint64_t seed) : state_(seed) {}
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return uint32_t(state_ >> 32);
    }
    // Gives 0 to n - 1; n must not be 0.
    uint32_t below(uint32_t n) { return next() % n; }

  private:
    uint64_t state_;
};

// Colour of palette index i: a ramp through blue, green and red.
void colour(uint32_t i, uint8_t bgr[3]) {
    // For i from 0 to 255. Green wraps twice along the ramp: index 100 gives blue 155, green 300 &
    // 255 = 44, red 100.
    bgr[0] = uint8_t(255 - i);
    bgr[1] = uint8_t((i * 3) & 255);
    bgr[2] = uint8_t(i);
}

// Blue, green, red bytes, top row first: shading that changes slowly across
// the picture (sums of long waves along x, y and the diagonal, different for
// each colour) with noise of a few levels on every sample.
std::vector<uint8_t> photo(int32_t width, int32_t height) {
    std::vector<uint8_t> pic(size_t(width) * size_t(height) * 3);
    // The waves depend on x, y or x + y alone, so each sine is computed once per column, row or
    // diagonal and only added up per pixel. The largest x + y is width + height - 2, which the
    // diagonal table covers.
    std::vector<float> along_x(size_t(width) * 3), along_y(size_t(height) * 3),
        diagonal(size_t(width + height) * 3);
    const double pi = 3.14159265358979;
    for (int c = 0; c < 3; ++c) {
        for (int32_t x = 0; x < width; ++x) {
            along_x[size_t(x) * 3 + size_t(c)] =
                float(50 * std::sin(2 * pi * x / (900.0 + 300 * c)) +
                      20 * std::sin(2 * pi * x / (170.0 + 40 * c) + c));
        }
        for (int32_t y = 0; y < height; ++y) {
            along_y[size_t(y) * 3 + size_t(c)] =
                float(40 * std::cos(2 * pi * y / (1300.0 - 200 * c)) +
                      15 * std::sin(2 * pi * y / (230.0 + 60 * c)));
        }
        for (int32_t d = 0; d < width + height; ++d) {
            diagonal[size_t(d) * 3 + size_t(c)] =
                float(25 * std::sin(2 * pi * d / (610.0 + 90 * c)));
        }
    }
    xorshift rng(0xD1B54A32D192ED03ull);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t *row = pic.data() + size_t(y) * size_t(width) * 3;
        for (int32_t x = 0; x < width; ++x) {
            // One draw serves all three colours: each takes the low three bits of its own byte, 0
            // to 7, shifted to -3 to 4.
            const uint32_t noise = rng.next();
            for (size_t c = 0; c < 3; ++c) {
                const float v = 128 + along_x[size_t(x) * 3 + c] + along_y[size_t(y) * 3 + c] +
                                diagonal[size_t(x + y) * 3 + c] +
                                float(int((noise >> (8 * c)) & 7) - 3);
                // The waves can reach 150 either side of 128, so with noise the sum may run from
                // -25 to 282 and must be clamped before it is narrowed to a byte.
                row[size_t(x) * 3 + c] = uint8_t(std::clamp(int(std::lround(v)), 0, 255));
            }
        }
    }
    return pic;
}

// Palette indices of the photo-like picture, top row first: its green
// samples, whose noise leaves hardly two neighbours alike.
std::vector<uint8_t> photo_indices(int32_t width, int32_t height) {
    const std::vector<uint8_t> bgr = photo(width, height);
    std::vector<uint8_t> pic(size_t(width) * size_t(height));
    for (size_t i = 0; i < pic.size(); ++i) {
        pic[i] = bgr[3 * i + 1];
    }
    return pic;
}

// The indices a palette file stores.
std::vector<uint8_t> indices(const file_kind &kind, int32_t rows) {
    return kind.photo ? photo_indices(kind.width, rows) : picture(kind.width, rows);
}

std::vector<uint8_t> pixel_data(const file_kind &kind) {
    const int32_t width = kind.width;
    const int32_t rows = kind.height < 0 ? -kind.height : kind.height;
    const bool photo24 = kind.photo && kind.bits == 24;
    // Stays empty for the 24-bit photo, which is copied from its colours further down; source_row
    // must not be used in that case.
    const std::vector<uint8_t> pic = photo24 ? std::vector<uint8_t>() : indices(kind, rows);
    std::vector<uint8_t> out;
    const bool top_down = kind.height < 0;
    const auto source_row = [&](int32_t stored) {
        // Maps a stored row to a picture row. Bottom-up files store the last row first: with 8192
        // rows, stored row 0 is picture row 8191.
        return pic.data() + size_t(top_down ? stored : rows - 1 - stored) * size_t(width);
    };
    if (kind.compression == twbmp::kCompressionRle8 ||
        kind.compression == twbmp::kCompressionRle4) {
        const bool nibbles = kind.compression == twbmp::kCompressionRle4;
        std::vector<uint8_t> row(size_t(width), 0);
        for (int32_t s = 0; s < rows; ++s) {
            const uint8_t *src = source_row(s);
            for (int32_t x = 0; x < width; ++x) {
                // Still one value per byte here; at 4 bits the index 200 becomes 12.
                row[size_t(x)] = nibbles ? uint8_t(src[x] >> 4) : src[x];
            }
            // Runs of one pixel leave the low nibble 0; the end of line also
            // ends the last row.
            testbmp::append_rle_row(out, row.data(), row.size(), nibbles ? 4 : 8, false);
            out.push_back(0);
            out.push_back(0);
        }
        out.push_back(0);  // end of bitmap
        out.push_back(1);
        return out;
    }
    const size_t stride = size_t(testbmp::stride_of(kind.bits, width));
    // The zero fill matters: bytes after the last pixel of a row are not written again, and the
    // 1-bit case ORs its pixels into cleared bytes.
    out.assign(stride * size_t(rows), 0);
    if (photo24) {
        const std::vector<uint8_t> colours = photo(width, rows);
        const size_t bytes = size_t(width) * 3;
        for (int32_t s = 0; s < rows; ++s) {
            const int32_t y = top_down ? s : rows - 1 - s;
            std::copy_n(colours.data() + size_t(y) * bytes, bytes, out.data() + size_t(s) * stride);
        }
        return out;
    }
    for (int32_t s = 0; s < rows; ++s) {
        const uint8_t *src = source_row(s);
        uint8_t *dst = out.data() + size_t(s) * stride;
        for (int32_t x = 0; x < width; ++x) {
            // There is no case for 4 bits, since those files hold run-length codes and have
            // returned above.
            switch (kind.bits) {
                case 24:
                    colour(src[x], dst + 3 * size_t(x));
                    break;
                case 16: {
                    uint8_t bgr[3];
                    colour(src[x], bgr);
                    // Index 100 has blue 155, green 44, red 100, so the fields are red 12, green
                    // 11, blue 19 and v is 0x6173, stored low byte first as 73 61.
                    const uint32_t v = uint32_t(bgr[2] >> 3) << 11 | uint32_t(bgr[1] >> 2) << 5 |
                                       uint32_t(bgr[0] >> 3);
                    dst[2 * x] = uint8_t(v);
                    dst[2 * x + 1] = uint8_t(v >> 8);
                    break;
                }
                case 32:
                    colour(src[x], dst + 4 * size_t(x));
                    dst[4 * x + 3] = uint8_t(src[x] ^ 0x5A);  // alpha, or a byte not used
                    break;
                case 8:
                    dst[x] = src[x];
                    break;
                case 1:
                    // The leftmost pixel goes into the highest bit: x = 10 lands in byte 1, bit 5.
                    // Indices from 128 up set the bit.
                    dst[x / 8] |= uint8_t((src[x] >> 7) << (7 - x % 8));
                    break;
            }
        }
    }
    return out;
}

}  // namespace

const std::vector<file_kind> &all_kinds() {
    // Values follow the member order of file_kind, and those left out at the end take its
    // defaults. The empty masks in the last entry are there only to reach the photo flag.
    static const std::vector<file_kind> kinds = {
        {"rgb24", 8192, 8192, 24, 0, false},
        {"pal8", 8192, 8192, 8, 0, false},
        {"mono1", 8192, 8192, 1, 0, false},
        {"rle8", 8192, 8192, 8, 1, false},
        {"rle4", 8192, 8192, 4, 2, false},
        {"core8", 4096, 4096, 8, 0, true},
        {"rgb24_topdown", 8192, -8192, 24, 0, false},
        {"rgb16_565", 8192, 8192, 16, 3, false, 40, {0xF800, 0x07E0, 0x001F, 0}},
        {"rgb32", 8192, 8192, 32, 0, false},
        {"rgb32_alpha", 8192, 8192, 32, 3, false, 124, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
        {"rle8_photo", 8192, 8192, 8, 1, false, 40, {}, true},
    };
    return kinds;
}

const std::vector<file_kind> &conversion_kinds() {
    static const std::vector<file_kind> kinds = {
        {"photo24", 6000, 4000, 24, 0, false, 40, {}, true},
    };
    return kinds;
}

// Bands of rows share their segment boundaries, as areas of a picture do.
// Each segment is flat (one value for the whole band) or textured (values
// scattered around a base), about half of the pixels each.
std::vector<uint8_t> picture(int32_t width, int32_t height) {
    std::vector<uint8_t> pic(size_t(width) * size_t(height));
    // Every value depends on all draws before it, so adding, removing or reordering a draw changes
    // the rest of the picture, and with it every file made from it.
    xorshift rng(0x9E3779B97F4A7C15ull);
    struct segment {
        // One past the segment's last column.
        int32_t end;
        bool flat;
        uint8_t base;
    };
    std::vector<segment> segments;
    int32_t band_left = 0;
    for (int32_t y = 0; y < height; ++y) {
        if (band_left == 0) {
            // Bands are 16 to 127 rows high; the last may be cut short by the picture's end.
            band_left = 16 + int32_t(rng.below(112));
            segments.clear();
            for (int32_t x = 0; x < width;) {
                // Segments are 8 to 607 pixels wide. The last is cut at the width, so together
                // they cover the row exactly.
                x = std::min(width, x + 8 + int32_t(rng.below(600)));
                // A braced list is evaluated left to right, so the flat draw surely comes before
                // the base draw.
                segments.push_back({x, rng.below(2) == 0, uint8_t(rng.next())});
            }
        }
        --band_left;
        uint8_t *row = pic.data() + size_t(y) * size_t(width);
        int32_t x = 0;
        for (const segment &s : segments) {
            // x carries on from one segment to the next, so each starts where the last one ended.
            for (; x < s.end; ++x) {
                if (s.flat) {
                    row[x] = s.base;
                } else {
                    // Scatters by -24 to 24, drawn anew for each pixel, so textured rows differ
                    // within a band. Clamping keeps a base of 250 plus 24 at 255 instead of
                    // wrapping to 18.
                    row[x] = uint8_t(std::clamp(int(s.base) + int(rng.below(49)) - 24, 0, 255));
                }
            }
        }
    }
    return pic;
}

std::vector<uint8_t> reference_rgb(const file_kind &kind) {
    const int32_t rows = kind.height < 0 ? -kind.height : kind.height;
    const size_t pixels = size_t(kind.width) * size_t(rows);
    std::vector<uint8_t> rgb(pixels * 3);
    // The photo's samples are stored unchanged at 24 bits, so only the byte order differs.
    if (kind.photo && kind.bits == 24) {
        const std::vector<uint8_t> bgr = photo(kind.width, rows);
        for (size_t i = 0; i < pixels; ++i) {
            rgb[3 * i] = bgr[3 * i + 2];
            rgb[3 * i + 1] = bgr[3 * i + 1];
            rgb[3 * i + 2] = bgr[3 * i];
        }
        return rgb;
    }
    const std::vector<uint8_t> pic = indices(kind, rows);
    if (kind.bits == 16 || kind.bits == 32) {
        // The colour as written, and at 16 bits its 5-6-5 fields scaled back
        // to 8 bits as the reader does: v * 255 / (2^n - 1), rounded.
        const auto expand = [](uint32_t v, uint32_t n) {
            const uint32_t max = (1u << n) - 1;
            // Adding half of max rounds to nearest. For index 100, red 12 gives (3060 + 15) / 31 =
            // 99 where the ramp had 100.
            return uint8_t((v * 255 + max / 2) / max);
        };
        for (size_t i = 0; i < pixels; ++i) {
            uint8_t bgr[3];
            colour(pic[i], bgr);
            if (kind.bits == 16) {
                bgr[0] = expand(uint32_t(bgr[0] >> 3), 5);
                bgr[1] = expand(uint32_t(bgr[1] >> 2), 6);
                bgr[2] = expand(uint32_t(bgr[2] >> 3), 5);
            }
            rgb[3 * i] = bgr[2];
            rgb[3 * i + 1] = bgr[1];
            rgb[3 * i + 2] = bgr[0];
        }
        return rgb;
    }
    // The stored value of an index and the palette entry it selects, as the
    // file is written.
    const int bits = kind.compression == twbmp::kCompressionRle4 ? 4 : kind.bits;
    // A 24-bit file of the palette picture stores the full colour of each index, so it counts as
    // 256 levels like an 8-bit one.
    const uint32_t levels = bits == 24 || bits == 8 ? 256 : 1u << bits;
    for (size_t i = 0; i < pixels; ++i) {
        // With 256 levels the shift is 0; taking 8 - bits at 24 bits would make it negative.
        const uint32_t stored = pic[i] >> (8 - (levels == 256 ? 8 : bits));
        uint8_t bgr[3];
        // Must match the palette that make_file writes: at 4 bits, index 200 is stored as 12 and
        // shows the colour of 12 * 255 / 15 = 204; at 1 bit the two colours are those of 0 and
        // 255.
        colour(levels == 256 ? stored : stored * 255 / (levels - 1), bgr);
        rgb[3 * i] = bgr[2];
        rgb[3 * i + 1] = bgr[1];
        rgb[3 * i + 2] = bgr[0];
    }
    return rgb;
}

std::vector<uint8_t> make_file(const file_kind &kind) {
    testbmp::bmp_layout s;
    s.width = kind.width;
    s.height = kind.height;
    s.bits = kind.bits;
    s.compression = kind.compression;
    // A core header overrides info_size, which keeps its default in such a kind.
    s.info_size = kind.core_header ? twbmp::kCoreHeaderSize : kind.info_size;
    if (kind.compression == twbmp::kCompressionBitFields) {
        s.masks = kind.masks;
    }
    // The 12- and 40-byte headers have no colour space field, so it is set only for a longer one.
    if (s.info_size > twbmp::kInfoHeaderSize) {
        s.header_fields.push_back({uint32_t(twbmp::kCsType), twbmp::kCsSrgb});
    }
    // 256, 16 or 2 entries; above 8 bits there is no palette.
    const uint32_t entries = kind.bits <= 8 ? 1u << kind.bits : 0;
    for (uint32_t i = 0; i < entries; ++i) {
        // Lower bit counts index the same ramp at its spread-out indices.
        testbmp::bgr c;
        // Dividing by entries - 1 makes the last entry reach 255, the end of the ramp.
        colour(entries == 256 ? i : i * 255 / (entries - 1), c.data());
        s.palette.push_back(c);
    }
    // The sign of the height in the header and the row order of these bytes both come from
    // kind.height and have to agree.
    s.pixels = pixel_data(kind);
    return testbmp::make_bmp(s);
}

}  // namespace benchfiles
