// The Windows build's PNG writer over the imaging component: every kind of
// image is read through the host library and written as PNG, beside the RGB
// pixels it must decode to. wic_png_check.sh decodes the files with libpng
// outside Windows and compares.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "png_output_wic.h"
#include "twdl_host.h"

namespace {

namespace fs = std::filesystem;

const twhost::module &the_module() {
    static twhost::module m(TWDL_TEST_MODULE);
    return m;
}

// 16- and 32-bit files, which only the extended module reads.
const twhost::module &the_extended_module() {
    static twhost::module m(TWDL_TEST_EXTENDED_MODULE);
    return m;
}

struct masked_file {
    std::string name;
    testbmp::bytes file;
};

// A 32-bit file with alpha in a 124-byte header and a 16-bit 5-6-5 one, of
// pixel values that differ in every channel; alpha takes every value.
std::vector<masked_file> masked_cases() {
    const int32_t width = 23, height = 11;
    std::vector<std::vector<uint32_t>> argb, rgb565;
    uint32_t state = 41;
    for (int32_t y = 0; y < height; ++y) {
        argb.emplace_back();
        rgb565.emplace_back();
        for (int32_t x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            argb.back().push_back(state);
            rgb565.back().push_back(state >> 16 & 0xffff);
        }
    }
    const testbmp::bmp_layout alpha = testbmp::masked_layout(32, 124, 3, testbmp::k8888, argb);
    const testbmp::bmp_layout sixteen =
        testbmp::masked_layout(16, 40, 3, testbmp::k565, rgb565, true);
    return {{"alpha32", testbmp::make_bmp(alpha)}, {"rgb565", testbmp::make_bmp(sixteen)}};
}

// Colours that differ in every channel, so that a swap of red and blue or a
// wrong entry shows; fewer than the bit count allows when `entries` says so,
// the indices past them black.
hostfix::fixture coloured(const std::string &name, int bits, uint32_t entries, int32_t width,
                          int32_t height, uint32_t seed) {
    hostfix::fixture fx;
    fx.name = name;
    fx.bits = bits;
    fx.width = width;
    fx.height = height;
    fx.rows = testbmp::pattern(width, height, 1 << bits, seed);
    for (uint32_t i = 0; i < entries; ++i) {
        fx.palette.push_back({uint8_t(i * 37 + 5), uint8_t(i * 91 + 17), uint8_t(255 - i * 13)});
    }
    testbmp::bmp_layout s;
    s.width = width;
    s.height = height;
    s.bits = uint16_t(bits);
    s.clr_used = entries;
    s.palette = fx.palette;
    s.pixels = testbmp::pack_rows(bits, width, fx.rows);
    fx.file = testbmp::make_bmp(s);
    return fx;
}

std::vector<hostfix::fixture> cases() {
    std::vector<hostfix::fixture> all = hostfix::every_kind();
    all.push_back(coloured("colours1", 1, 2, 19, 5, 21));
    all.push_back(coloured("colours2", 2, 3, 23, 6, 22));
    all.push_back(coloured("colours4", 4, 11, 17, 7, 23));
    all.push_back(coloured("colours8", 8, 200, 29, 9, 24));
    all.push_back(coloured("wide1", 1, 2, 1001, 3, 25));
    return all;
}

void write_png(const testbmp::bytes &file, const fs::path &path,
               const twhost::module &module = the_module()) {
    twhost::image img(module, std::make_shared<twhost::memory_source>(file));
    twhost::row_reader reader(img, twhost::read_request{});
    std::FILE *out = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(out, nullptr) << path.u8string();
    {
        bmpread::wic_png_output png(out, img.info(), reader.width(), reader.rows());
        while (const uint8_t *row = reader.next()) {
            png.write_row(row);
        }
        png.finish();
    }
    ASSERT_EQ(std::fclose(out), 0);
}

}  // namespace

TEST(WicPng, WritesEveryKind) {
    const fs::path dir = fs::u8path(TWDL_WIC_PNG_DIR);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const hostfix::fixture &fx : cases()) {
        SCOPED_TRACE(fx.name);
        write_png(fx.file, dir / (fx.name + ".png"));
        // The BMP too, for the tests of bmpread.exe.
        std::ofstream bmp(dir / (fx.name + ".bmp"), std::ios::binary);
        bmp.write(reinterpret_cast<const char *>(fx.file.data()), std::streamsize(fx.file.size()));
        ASSERT_TRUE(bmp.good());
        std::ofstream rgb(dir / (fx.name + ".rgb"), std::ios::binary);
        for (int32_t y = 0; y < fx.height; ++y) {
            for (int32_t x = 0; x < fx.width; ++x) {
                const hostfix::rgb c = fx.pixel(x, y);
                rgb.write(reinterpret_cast<const char *>(c.data()), 3);
            }
        }
        ASSERT_TRUE(rgb.good());
    }
}

// The pixels and alpha are those the host library's rows hold (its own tests
// check them against the files): what is checked here is that the PNG keeps
// them.
TEST(WicPng, WritesMaskedFilesWithAlpha) {
    const fs::path dir = fs::u8path(TWDL_WIC_PNG_DIR);
    fs::create_directories(dir);
    for (const masked_file &m : masked_cases()) {
        SCOPED_TRACE(m.name);
        write_png(m.file, dir / (m.name + ".png"), the_extended_module());
        std::ofstream bmp(dir / (m.name + ".bmp"), std::ios::binary);
        bmp.write(reinterpret_cast<const char *>(m.file.data()), std::streamsize(m.file.size()));
        ASSERT_TRUE(bmp.good());
        twhost::image img(the_extended_module(), std::make_shared<twhost::memory_source>(m.file));
        EXPECT_EQ(img.info().alpha, m.name == "alpha32");
        twhost::row_reader reader(img, twhost::read_request{});
        std::vector<uint8_t> rgb(size_t(reader.width()) * 3), alpha(size_t(reader.width()));
        std::ofstream rgb_file(dir / (m.name + ".rgb"), std::ios::binary);
        std::ofstream alpha_file(dir / (m.name + ".alpha"), std::ios::binary);
        bool translucent = false;
        while (const uint8_t *row = reader.next()) {
            twhost::to_rgb(img.info(), row, reader.width(), rgb.data());
            twhost::to_alpha(img.info(), row, reader.width(), alpha.data());
            for (const uint8_t a : alpha) {
                translucent = translucent || a != 255;
            }
            rgb_file.write(reinterpret_cast<const char *>(rgb.data()), std::streamsize(rgb.size()));
            alpha_file.write(reinterpret_cast<const char *>(alpha.data()),
                             std::streamsize(alpha.size()));
        }
        ASSERT_TRUE(rgb_file.good());
        ASSERT_TRUE(alpha_file.good());
        EXPECT_EQ(translucent, img.info().alpha);
    }
}

TEST(WicPng, RefusesWhatItCannotWrite) {
    const fs::path dir = fs::u8path(TWDL_WIC_PNG_DIR);
    fs::create_directories(dir);
    const hostfix::fixture fx = coloured("refused", 4, 16, 9, 4, 30);
    twhost::image img(the_module(), std::make_shared<twhost::memory_source>(fx.file));
    // A file open only for reading takes no bytes: the failure is reported.
    const fs::path path = dir / "read_only.bin";
    std::ofstream(path).put('x');
    std::FILE *in = _wfopen(path.c_str(), L"rb");
    ASSERT_NE(in, nullptr);
    twhost::row_reader reader(img, twhost::read_request{});
    EXPECT_THROW(
        {
            bmpread::wic_png_output png(in, img.info(), fx.width, fx.height);
            while (const uint8_t *row = reader.next()) {
                png.write_row(row);
            }
            png.finish();
        },
        twhost::error);
    std::fclose(in);
    fs::remove(path);
    // Rows missing, or one too many.
    std::FILE *out = _wfopen((dir / "rows.bin").c_str(), L"wb");
    ASSERT_NE(out, nullptr);
    {
        bmpread::wic_png_output png(out, img.info(), fx.width, fx.height);
        const std::vector<uint8_t> row(size_t(fx.width), 0);
        png.write_row(row.data());
        EXPECT_THROW(png.finish(), twhost::error);
        for (int32_t y = 1; y < fx.height; ++y) {
            png.write_row(row.data());
        }
        EXPECT_THROW(png.write_row(row.data()), twhost::error);
    }
    std::fclose(out);
    fs::remove(dir / "rows.bin");
    twhost::image_info sixteen = img.info();
    sixteen.bit_count = 16;
    out = _wfopen((dir / "sixteen.bin").c_str(), L"wb");
    ASSERT_NE(out, nullptr);
    EXPECT_THROW(bmpread::wic_png_output(out, sixteen, 4, 4), twhost::error);
    EXPECT_THROW(bmpread::wic_png_output(out, img.info(), 0, 4), twhost::error);
    std::fclose(out);
    fs::remove(dir / "sixteen.bin");
}

// The forms an encoder may offer instead of the asked one: a deeper palette,
// BGR or BGRA. Wine's encoder takes every palette depth, so the rows are
// checked here, each pixel against the colour it must show.
TEST(WicPng, RowsInEveryWrittenForm) {
    struct form {
        bool indexed;
        int bits;
    };
    const form forms[] = {{true, 1}, {true, 2}, {true, 4}, {true, 8}, {false, 24}, {false, 32}};
    for (const hostfix::fixture &fx : cases()) {
        twhost::image img(the_module(), std::make_shared<twhost::memory_source>(fx.file));
        for (const form &f : forms) {
            if (f.indexed && (fx.bits > 8 || f.bits < fx.bits)) {
                continue;
            }
            SCOPED_TRACE(fx.name + (f.indexed ? ", palette of " : ", colours of ") +
                         std::to_string(f.bits) + " bits");
            twhost::row_reader reader(img, twhost::read_request{});
            std::vector<uint8_t> out(size_t((int64_t(fx.width) * f.bits + 7) / 8) + 1, 0xaa);
            const uint8_t guard = out.back();
            for (int32_t y = 0; y < fx.height; ++y) {
                bmpread::to_written_row(img.info(), reader.next(), fx.width, f.indexed, f.bits,
                                        out.data());
                ASSERT_EQ(out.back(), guard) << "row " << y << " ran past its end";
                for (int32_t x = 0; x < fx.width; ++x) {
                    hostfix::rgb got;
                    if (f.indexed) {
                        const int64_t bit = int64_t(x) * f.bits;
                        const unsigned index =
                            (out[size_t(bit / 8)] >> (8 - f.bits - bit % 8)) & ((1u << f.bits) - 1);
                        const twhost::rgb c = img.info().palette[index];
                        got = {c.r, c.g, c.b};
                    } else {
                        const uint8_t *p = out.data() + size_t(x) * size_t(f.bits / 8);
                        got = {p[2], p[1], p[0]};
                        if (f.bits == 32) {
                            ASSERT_EQ(p[3], 0xff) << "pixel " << x << ", row " << y;
                        }
                    }
                    ASSERT_EQ(got, fx.pixel(x, y)) << "pixel " << x << ", row " << y;
                }
            }
        }
    }
}
