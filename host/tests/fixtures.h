// Fixtures of every kind the module reads, with the pixels they were made
// from, for the host library's and bmpread's tests.
#ifndef TWDL_HOST_TESTS_FIXTURES_H
#define TWDL_HOST_TESTS_FIXTURES_H

#include <array>
#include <string>
#include <vector>

#include "bmp_writer.h"

namespace hostfix {

using testbmp::bytes;
using rgb = std::array<uint8_t, 3>;

struct fixture {
    std::string name;
    bytes file;
    int bits = 8;
    int32_t width = 0, height = 0;
    bool top_down = false;
    // Top row first: palette indices, one byte a pixel; for 24 bits blue,
    // green, red bytes.
    std::vector<bytes> rows;
    std::vector<testbmp::bgr> palette;  // the entries the file holds

    // The colour the pixel must show; indices past the file's palette are black.
    rgb pixel(int32_t x, int32_t y) const {
        const bytes &row = rows[size_t(y)];
        if (bits == 24) {
            return {row[size_t(3 * x + 2)], row[size_t(3 * x + 1)], row[size_t(3 * x)]};
        }
        const uint8_t index = row[size_t(x)];
        if (index >= palette.size()) {
            return {0, 0, 0};
        }
        const testbmp::bgr &c = palette[index];
        return {c[2], c[1], c[0]};
    }
};

inline std::vector<bytes> colour_rows(int32_t width, int32_t height, uint32_t seed) {
    std::vector<bytes> rows;
    uint32_t state = seed;
    for (int32_t y = 0; y < height; ++y) {
        bytes row;
        for (int32_t x = 0; x < 3 * width; ++x) {
            state = state * 1103515245u + 12345u;
            row.push_back(uint8_t(state >> 16));
        }
        rows.push_back(row);
    }
    return rows;
}

// width x height, bit count, stored form.
enum class form { bottom_up, top_down, core, rle };

inline fixture make(const std::string &name, int bits, form f, int32_t width, int32_t height,
                    uint32_t seed = 1) {
    fixture fx;
    fx.name = name;
    fx.bits = bits;
    fx.width = width;
    fx.height = height;
    fx.top_down = f == form::top_down;
    testbmp::bmp_layout s;
    s.bits = uint16_t(bits);
    s.width = width;
    s.height = fx.top_down ? -height : height;
    if (bits == 24) {
        fx.rows = colour_rows(width, height, seed);
    } else {
        fx.rows = testbmp::pattern(width, height, 1 << bits, seed);
        fx.palette = testbmp::grey_palette(1 << bits);
        s.palette = fx.palette;
    }
    if (f == form::core) {
        s.info_size = 12;
    }
    if (f == form::rle) {
        s.compression = bits == 8 ? 1 : 2;
        s.pixels = bits == 8 ? testbmp::encode_rle8(fx.rows) : testbmp::encode_rle4(fx.rows);
    } else {
        s.pixels = testbmp::pack_rows(bits, width, fx.rows, fx.top_down);
    }
    fx.file = testbmp::make_bmp(s);
    return fx;
}

// One of every kind: each bit count bottom-up, top-down and core, and both
// run-length encodings; odd sizes, so rows carry padding.
inline std::vector<fixture> every_kind() {
    return {
        make("bits1", 1, form::bottom_up, 37, 23, 1),
        make("bits2", 2, form::bottom_up, 29, 17, 2),
        make("bits4", 4, form::bottom_up, 33, 21, 3),
        make("bits8", 8, form::bottom_up, 41, 19, 4),
        make("bits24", 24, form::bottom_up, 27, 22, 5),
        make("topdown8", 8, form::top_down, 35, 18, 6),
        make("topdown24", 24, form::top_down, 19, 25, 7),
        make("topdown1", 1, form::top_down, 45, 16, 8),
        make("core1", 1, form::core, 31, 14, 9),
        make("core4", 4, form::core, 23, 15, 10),
        make("core8", 8, form::core, 26, 13, 11),
        make("core24", 24, form::core, 21, 12, 12),
        make("rle8", 8, form::rle, 57, 31, 13),
        make("rle4", 4, form::rle, 43, 29, 14),
        make("rle8even", 8, form::rle, 48, 20, 15),  // rows as long as the stride
    };
}

}  // namespace hostfix

#endif
