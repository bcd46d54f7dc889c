// Writes the sample BMP files of samples/: one of every kind the module
// reads. Usage: make_samples OUTDIR
#include <cmath>
#include <cstdio>
#include <string>

#include "bmp_writer.h"
#include "twdl_bmp_format.h"

namespace {

using testbmp::bgr;
using testbmp::bytes;

// Rings around a point off the centre, in `colours` palette indices.
std::vector<bytes> rings(int32_t width, int32_t height, int colours) {
    std::vector<bytes> rows(size_t(height), bytes(size_t(width), 0));
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double d = std::hypot(x - width * 0.4, y - height * 0.6);
            // Rings are 3 pixels wide, and the right half is shifted by one index, which makes a
            // seam down the middle. At distance 10 the index is 3 on the left and 4 on the right,
            // or 1 and 0 with two colours.
            rows[size_t(y)][size_t(x)] = uint8_t(int(d / 3 + (x < width / 2 ? 0 : 1)) % colours);
        }
    }
    return rows;
}

// Blue, green, red bytes: red across, green down, blue in a diagonal band.
std::vector<bytes> gradient(int32_t width, int32_t height) {
    std::vector<bytes> rows{size_t(height)};
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const int band = ((x + y) / 6) % 2;
            rows[size_t(y)].push_back(uint8_t(band * 200 + 40));
            // The last row and column reach exactly 255, at the price that width and height must
            // be at least 2: the divisor would otherwise be 0.
            rows[size_t(y)].push_back(uint8_t(y * 255 / (height - 1)));
            rows[size_t(y)].push_back(uint8_t(x * 255 / (width - 1)));
        }
    }
    return rows;
}

std::vector<bgr> rainbow(int n) {
    std::vector<bgr> palette;
    for (int i = 0; i < n; ++i) {
        // Dividing by n, not n - 1, keeps h below 6, so the last entry does not come round to the
        // first again.
        const double h = 6.0 * i / n;
        // One channel as a clamped triangle wave over the six sectors; the offsets 0, 2 and 4 set
        // the channels a third of the circle apart. For n = 4 and i = 1, h is 1.5 and the entry is
        // 0, 255, 128.
        auto part = [&](double offset) {
            const double v = std::fabs(std::fmod(h + offset, 6.0) - 3.0) - 1.0;
            return uint8_t(std::lround(255 * std::fmin(1.0, std::fmax(0.0, v))));
        };
        palette.push_back({part(2), part(4), part(0)});
    }
    return palette;
}

testbmp::bmp_layout palette_image(int bits, int32_t width, int32_t height) {
    testbmp::bmp_layout s;
    s.bits = uint16_t(bits);
    s.width = width;
    s.height = height;
    s.palette = bits == 1 ? std::vector<bgr>{{60, 20, 10}, {40, 220, 250}} : rainbow(1 << bits);
    // The same 1 << bits limits the indices and sizes the palette, so no pixel points past its
    // end.
    s.pixels = testbmp::pack_rows(bits, width, rings(width, height, 1 << bits));
    return s;
}

// Run-length codes (bits 8 or 4) of a picture of stretches and noise.
testbmp::bmp_layout run_length_image(int bits, int32_t width, int32_t height, uint32_t seed) {
    testbmp::bmp_layout s;
    s.bits = uint16_t(bits);
    s.width = width;
    s.height = height;
    s.compression = bits == 8 ? twbmp::kCompressionRle8 : twbmp::kCompressionRle4;
    s.palette = rainbow(1 << bits);
    const auto rows = testbmp::pattern(width, height, 1 << bits, seed);
    s.pixels = bits == 8 ? testbmp::encode_rle8(rows) : testbmp::encode_rle4(rows);
    return s;
}

bool write(const std::string &dir, const char *name, const testbmp::bmp_layout &layout) {
    const bytes data = testbmp::make_bmp(layout);
    const std::string path = dir + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    // Closing is part of the check because buffered bytes may reach the disk only then, and a full
    // disk would show up no earlier.
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_samples OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;

    // &= does not short-circuit, so a failed file leaves the others to be written and still makes
    // the exit code 1.
    ok &= write(dir, "1bit.bmp", palette_image(1, 61, 40));
    ok &= write(dir, "2bit.bmp", palette_image(2, 45, 30));
    ok &= write(dir, "4bit.bmp", palette_image(4, 50, 37));
    ok &= write(dir, "8bit.bmp", palette_image(8, 64, 48));

    testbmp::bmp_layout rgb;
    rgb.bits = 24;
    // 47 pixels are 141 bytes, so the rows need padding to the 144 that a BMP row takes.
    rgb.width = 47;
    rgb.height = 31;
    rgb.pixels = testbmp::pack_rows(24, rgb.width, gradient(rgb.width, rgb.height));
    ok &= write(dir, "24bit.bmp", rgb);

    testbmp::bmp_layout top_down = rgb;
    // A negative height marks rows stored top first, so the pixels have to be packed again in that
    // order to show the same picture.
    top_down.height = -rgb.height;
    top_down.pixels =
        testbmp::pack_rows(24, rgb.width, gradient(rgb.width, rgb.height), /*top_down=*/true);
    ok &= write(dir, "24bit-top-down.bmp", top_down);

    testbmp::bmp_layout core = palette_image(8, 32, 32);
    core.info_size = twbmp::kCoreHeaderSize;
    ok &= write(dir, "core-8bit.bmp", core);

    ok &= write(dir, "rle8.bmp", run_length_image(8, 64, 48, 8));
    ok &= write(dir, "rle4.bmp", run_length_image(4, 50, 37, 4));

    return ok ? 0 : 1;
}
