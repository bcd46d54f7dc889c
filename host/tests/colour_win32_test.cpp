// Colour in the Windows build: the PNG's colour chunks right after IHDR,
// whether the system's encoder writes them or they are put into its stream,
// and conversion to sRGB through the system's colour management (Wine's
// mscms.dll carries Little CMS). wic_png_check.sh decodes the files with
// libpng outside Windows and compares their pixels and profiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "colour_plan.h"
#include "fixtures.h"
#include "icc_profile.h"
#include "png_output_wic.h"
#include "twdl_host.h"

namespace {

namespace fs = std::filesystem;

// The module is loaded on the first call and then shared by both tests. Because it is a
// function-local static, it stays loaded until the process exits, so it outlives the images opened
// from it.
const twhost::module &extended() {
    static twhost::module m(TWDL_TEST_EXTENDED_MODULE);
    return m;
}

// sRGB's primaries with red and green swapped: a picture stored with red and
// green swapped shows right through it.
std::vector<uint8_t> swapping_profile() {
    // Each row is one channel's X, Y and Z. The first two rows change places compared with the
    // sRGB values in the calibrated case below, while blue keeps its own. A stored pure red (255,
    // 0, 0) therefore has the colour of sRGB green.
    const bmpread::xyz_triple swapped = {
        {{0.3576, 0.7152, 0.1192}, {0.4124, 0.2126, 0.0193}, {0.1805, 0.0722, 0.9505}}};
    return bmpread::matrix_profile(swapped, {0, 0, 0}, "red and green swapped");
}

// The width is odd on purpose of coverage: seven 24-bit pixels take 21 bytes, which a BMP row pads
// to 24, whereas the rows the tests compare and dump hold just the 21 bytes.
const int32_t kWidth = 7, kHeight = 5;

// Builds a 24-bit picture with the large header and the given colour space type. A profile, if
// there is one, goes after the pixels, and header fields are patched to point at it.
testbmp::bmp_layout v5_layout(uint32_t type, const std::vector<uint8_t> &profile = {}) {
    testbmp::bmp_layout s;
    s.bits = 24;
    s.width = kWidth;
    s.height = kHeight;
    s.info_size = twbmp::kProfileHeaderSize;
    s.pixels = testbmp::pack_rows(24, kWidth, hostfix::colour_rows(kWidth, kHeight, 3));
    s.header_fields = {{uint32_t(twbmp::kCsType), type}};
    if (!profile.empty()) {
        s.trailer = profile;
        // The profile's offset counts from the start of the info header, not of the file. There is
        // no palette at 24 bits, so it is the header size plus the pixel bytes, row padding
        // included.
        s.header_fields.emplace_back(uint32_t(twbmp::kProfileData),
                                     twbmp::kProfileHeaderSize + uint32_t(s.pixels.size()));
        s.header_fields.emplace_back(uint32_t(twbmp::kProfileSize), uint32_t(profile.size()));
    }
    return s;
}

struct chunk {
    std::string type;
    std::vector<uint8_t> data;
};

// Splits a PNG into its chunks in file order. Checksums are stepped over without being verified,
// and a file that can't be opened gives an empty list.
std::vector<chunk> chunks_of(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    std::vector<chunk> out;
    // Eight bytes of signature come first. Every chunk then costs 12 bytes besides its data:
    // length, type and checksum, four each. IHDR with its 13 data bytes spans 8 to 32, so the next
    // chunk starts at 33.
    for (size_t at = 8; at + 12 <= file.size();) {
        const size_t length = size_t(file[at]) << 24 | size_t(file[at + 1]) << 16 |
                              size_t(file[at + 2]) << 8 | file[at + 3];
        // A chunk that claims more data than the file holds ends the walk, which keeps the copies
        // below in bounds. The chunks before it are still returned.
        if (at + 12 + length > file.size()) {
            break;
        }
        out.push_back({std::string(file.begin() + std::ptrdiff_t(at + 4),
                                   file.begin() + std::ptrdiff_t(at + 8)),
                       std::vector<uint8_t>(file.begin() + std::ptrdiff_t(at + 8),
                                            file.begin() + std::ptrdiff_t(at + 8 + length))});
        at += 12 + length;
    }
    return out;
}

TEST(WicPngColour, ColourChunksFollowIhdr) {
    const fs::path dir = fs::u8path(TWDL_WIC_COLOUR_DIR);
    // Files from an earlier run are cleared, so the check outside Windows can't pick up stale
    // output.
    fs::remove_all(dir);
    fs::create_directories(dir);
    bmpread::png_colour icc, srgb, calibrated;
    icc.icc = swapping_profile();
    srgb.srgb_intent = 2;
    calibrated.chromaticities = true;
    // White point, red, green and blue as x, y pairs in PNG's units of 1/100000: 31270 is 0.3127.
    // The gamma below uses the same scale, 45455 being about 1/2.2.
    const uint32_t chrm[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    std::copy(std::begin(chrm), std::end(chrm), calibrated.chrm);
    calibrated.gama = 45455;
    const std::vector<std::pair<std::string, bmpread::png_colour>> cases = {
        {"icc", icc}, {"srgb", srgb}, {"calibrated", calibrated}};
    // One BMP serves all three cases. The colour under test is handed to the writer directly and
    // isn't derived from this file's header.
    const std::vector<uint8_t> file = testbmp::make_bmp(v5_layout(0));
    for (const auto &[name, colour] : cases) {
        SCOPED_TRACE(name);
        const fs::path png = dir / ("colour_" + name + ".png");
        twhost::image img(extended(), std::make_shared<twhost::memory_source>(file));
        twhost::row_reader reader(img, twhost::read_request{});
        std::FILE *out = _wfopen(png.c_str(), L"wb");
        ASSERT_NE(out, nullptr);
        std::ofstream rgb(dir / ("colour_" + name + ".rgb"), std::ios::binary);
        {
            // The writer lives in an inner block so that it is destroyed before the stream it
            // writes to is closed.
            bmpread::wic_png_output writer(out, img.info(), reader.width(), reader.rows(), {},
                                           colour);
            while (const uint8_t *row = reader.next()) {
                writer.write_row(row);
                // The same row goes to a raw file, which gives the outside check the exact pixels
                // to expect.
                rgb.write(reinterpret_cast<const char *>(row), std::streamsize(3 * kWidth));
            }
            writer.finish();
        }
        // Closing flushes what is still buffered, so it has to succeed before the PNG is read back
        // below.
        ASSERT_EQ(std::fclose(out), 0);
        if (!colour.icc.empty()) {
            std::ofstream(dir / ("colour_" + name + ".icc"), std::ios::binary)
                .write(reinterpret_cast<const char *>(colour.icc.data()),
                       std::streamsize(colour.icc.size()));
        }
        const std::vector<chunk> got = chunks_of(png);
        const std::vector<bmpread::png_chunk> want =
            bmpread::colour_chunks(colour, bmpread::zlib_stored);
        // Besides the colour chunks there must be at least IHDR, one IDAT and IEND. Stopping here
        // on a short list also keeps the indexing below in range.
        ASSERT_GE(got.size(), want.size() + 3);
        EXPECT_EQ(got[0].type, "IHDR");
        for (size_t k = 0; k < want.size(); ++k) {
            // The offset of one skips IHDR, so this checks both the order of the colour chunks and
            // that nothing stands between them and IHDR.
            EXPECT_EQ(got[k + 1].type, want[k].type);
            // A profile the encoder itself took is its own zlib stream: the
            // bytes it holds are compared outside Windows.
            if (want[k].type != "iCCP" || got[k + 1].data.size() == want[k].data.size()) {
                EXPECT_EQ(got[k + 1].data, want[k].data);
            }
        }
        EXPECT_EQ(got.back().type, "IEND");
    }
}

// The stored colours through the system's colour management, against what
// they must become: red and green swapped back, or linear values encoded
// with sRGB's curve.
TEST(WicPngColour, SrgbThroughTheSystemsColourManagement) {
    // Linear value to sRGB byte. Only 0 falls on the straight part of the curve, since 1/255 is
    // already above 0.0031308. For example, 1 becomes 13 and 128 becomes 188.
    const auto encode = [](uint8_t v) {
        const double l = v / 255.0;
        const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
        return int(std::lround(e * 255));
    };
    testbmp::bmp_layout linear = v5_layout(twbmp::kCsCalibratedRgb);
    const double xyz[9] = {0.4124, 0.2126, 0.0193, 0.3576, 0.7152, 0.1192, 0.1805, 0.0722, 0.9505};
    for (uint32_t k = 0; k < 9; ++k) {
        // The nine endpoint values are consecutive four-byte fields, X, Y, Z for red, then green,
        // then blue. With k = 4, green's Y of 0.7152 lands 16 bytes in.
        linear.header_fields.emplace_back(uint32_t(twbmp::kEndpoints) + 4 * k,
                                          uint32_t(std::lround(xyz[k] * twbmp::kEndpointOne)));
    }
    for (const size_t field : {twbmp::kGammaRed, twbmp::kGammaGreen, twbmp::kGammaBlue}) {
        // The gamma fields are 16.16 fixed point, so 0x10000 is 1.0: the stored values are linear
        // light.
        linear.header_fields.emplace_back(uint32_t(field), 0x10000u);
    }
    struct expected {
        const char *name;
        testbmp::bmp_layout layout;
        bool swapped;  // else linear
        int tolerance;
    };
    const expected cases[] = {
        {"swapping profile", v5_layout(twbmp::kCsEmbedded, swapping_profile()), true, 1},
        {"linear calibrated", linear, false, 2},
    };
    for (const expected &c : cases) {
        SCOPED_TRACE(c.name);
        twhost::image img(extended(),
                          std::make_shared<twhost::memory_source>(testbmp::make_bmp(c.layout)));
        ASSERT_EQ(img.info().colour.problem, "");
        const bmpread::colour_plan plan =
            bmpread::plan_colour(img.info(), bmpread::colour_mode::srgb);
        // The transform is dereferenced for every row, so the case stops here without one and
        // shows the first warning as the reason.
        ASSERT_TRUE(plan.transform) << (plan.warnings.empty() ? "" : plan.warnings[0]);
        twhost::row_reader reader(img, twhost::read_request{});
        int worst = 0;
        while (const uint8_t *row = reader.next()) {
            // Conversion works in place, so it gets a copy; the untouched row is still needed to
            // work out the expected values.
            std::vector<uint8_t> converted(row, row + 3 * kWidth);
            plan.transform->convert(converted.data(), kWidth);
            for (int32_t x = 0; x < kWidth; ++x) {
                const uint8_t *s = row + 3 * x;
                // With the swapping profile, a stored (10, 200, 30) must come out as (200, 10,
                // 30). In the linear case each channel is encoded on its own, because the
                // primaries are already sRGB's.
                const int want[3] = {c.swapped ? s[1] : encode(s[0]),
                                     c.swapped ? s[0] : encode(s[1]),
                                     c.swapped ? s[2] : encode(s[2])};
                for (size_t k = 0; k < 3; ++k) {
                    // The largest error over all the samples is kept, so a bad conversion gives
                    // one failure per case with its size, not one per sample.
                    worst = std::max(worst, std::abs(int(converted[size_t(3 * x) + k]) - want[k]));
                }
            }
        }
        EXPECT_LE(worst, c.tolerance);
    }
}

}  // namespace
