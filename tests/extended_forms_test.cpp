// The forms only the extended build reads: the larger and the OS/2 2.x info
// headers, and 16- and 32-bit pixels with default and explicit masks. Each
// case is checked against the pixels a straightforward conversion of the
// stored bytes gives, and palette images against the same image with a
// 40-byte header.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <string>

#include "expected_texts.h"
#include "row_test_util.h"

namespace {

using rowtest::guarded_buffer;
using testbmp::bmp_layout;
using testbmp::bytes;
using testbmp::masks4;
using testbmp::with;
using testutil::error_text;
using testutil::le16;
using testutil::le32;
using testutil::opened_image;

using testbmp::k4444;
using testbmp::k555;
using testbmp::k565;
using testbmp::k888;
using testbmp::k8888;
using testbmp::masked_layout;

// v of a channel of n bits as 8 bits, rounded to nearest.
uint8_t scale8(uint32_t v, uint32_t mask) {
    // A channel without a mask is delivered as 0. The loop below depends on this return, as it
    // would find no set bit to stop at.
    if (mask == 0) {
        return 0;
    }
    uint32_t shift = 0;
    while (((mask >> shift) & 1) == 0) {
        ++shift;
    }
    // The mask shifted down is the channel's largest value, provided its bits are contiguous. For
    // green 0x07E0 that is 63, so 0x8410 holds 32, and 32 * 255 / 63 = 129.5 gives 130.
    const double max = double(mask >> shift);
    return uint8_t(std::lround(double((v & mask) >> shift) * 255.0 / max));
}

// The delivered rows, in the order of the stored ones, of stored pixel bytes
// (missing bytes count as 0).
bytes expected_rows(const bytes &stored, int bits, int32_t width, int32_t rows,
                    const masks4 &masks) {
    // Alpha decides the delivered form: 32 bits a pixel with an alpha mask and 24 without,
    // whatever the stored depth is.
    const bool alpha = masks[3] != 0;
    const int out_bits = alpha ? 32 : 24;
    const auto in_stride = size_t(testbmp::stride_of(bits, width));
    const auto out_stride = size_t(testbmp::stride_of(out_bits, width));
    // The buffer starts at 0, so bytes between the last pixel and the end of a row are expected to
    // be 0. The tests compare whole rows, so they check those bytes too.
    bytes out(out_stride * size_t(rows), 0);
    for (size_t r = 0; r < size_t(rows); ++r) {
        for (size_t x = 0; x < size_t(width); ++x) {
            uint32_t p = 0;
            for (size_t k = 0; k < size_t(bits / 8); ++k) {
                const size_t at = r * in_stride + x * size_t(bits / 8) + k;
                // Builds the pixel from its low byte up: the stored bytes 0x10 0x84 become 0x8410.
                // The test on at lets a caller pass truncated pixels, with each absent byte read
                // as 0.
                p |= uint32_t(at < stored.size() ? stored[at] : 0) << (8 * k);
            }
            uint8_t *o = out.data() + r * out_stride + x * size_t(out_bits / 8);
            // The masks are in the order red, green, blue, alpha, while delivered pixels are blue,
            // green, red, alpha. That is why the indexes run backwards here.
            o[0] = scale8(p, masks[2]);
            o[1] = scale8(p, masks[1]);
            o[2] = scale8(p, masks[0]);
            if (alpha) {
                o[3] = scale8(p, masks[3]);
            }
        }
    }
    return out;
}

// The same seed gives the same pixels on every run, so a failure can be repeated. At 16 bits the
// upper half of each random number is dropped.
std::vector<std::vector<uint32_t>> random_pixels(int bits, int32_t width, int32_t height,
                                                 uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint32_t>> rows(size_t(height),
                                            std::vector<uint32_t>(size_t(width), 0));
    for (auto &row : rows) {
        for (auto &p : row) {
            p = uint32_t(bits == 16 ? rng() & 0xFFFF : rng());
        }
    }
    return rows;
}

// The whole image in one read, and again a row at a time from the top; both
// in the order of the stored rows.
struct delivered {
    int32_t whole_result = -1;
    bytes whole;
    int32_t strips_result = -1;
    bytes strips;
};

// The image must already be built, since the number of rows comes from img.info. Result codes are
// returned and not checked here, because the test with cut files expects an error.
delivered read_both_ways(opened_image &img, int32_t row_bytes) {
    delivered d;
    const int32_t height = img.info.height;
    // A negative height marks a top-down image, and its magnitude is the number of rows.
    const int32_t rows = height < 0 ? -height : height;
    guarded_buffer whole(size_t(row_bytes) * size_t(rows));
    EXPECT_EQ(TWDLopen(img.handle, 0), RES_OK);
    d.whole_result = TWDLread_rows(img.handle, whole.data(), rows, row_bytes, 0, nullptr);
    EXPECT_TRUE(whole.guards_intact());
    d.whole = whole.contents();
    // Opening again puts the next read back at the top row. Without it the second pass would go on
    // from where the first one ended.
    EXPECT_EQ(TWDLopen(img.handle, 0), RES_OK);
    d.strips.assign(whole.size(), 0);
    for (int32_t k = 0; k < rows; ++k) {
        // Each row gets a guarded buffer of its own, so a write outside one row is noticed even
        // where it would land in its neighbour.
        guarded_buffer row{size_t(row_bytes)};
        d.strips_result = TWDLread_rows(img.handle, row.data(), 1, row_bytes, 0, nullptr);
        EXPECT_TRUE(row.guards_intact());
        // Rows arrive from the top. In a bottom-up image of 3 rows, the first one read therefore
        // belongs in stored row 2, the last.
        const int32_t stored_row = height < 0 ? k : rows - 1 - k;
        const bytes got = row.contents();
        std::copy(got.begin(), got.end(), d.strips.begin() + long(stored_row) * row_bytes);
        // Stops at the first failure, after keeping what that read delivered. The failing code
        // stays in strips_result, and the rows not reached remain 0.
        if (d.strips_result != RES_OK) {
            break;
        }
    }
    return d;
}

// One stored form and the masks it should be read with. effective differs from in_file where the
// file's masks do not count, or where its alpha mask has no field to be stored in.
struct mask_case {
    const char *what;
    int bits;
    uint32_t info_size;
    uint32_t compression;
    std::optional<masks4> in_file;  // the masks the file gives
    masks4 effective;               // the masks the pixels are read with
};

// Compression 0 has no bit fields, so the default masks apply even when a large header holds
// others. With 3, a 40-byte header is followed by three masks, and headers from 56 bytes on hold a
// fourth for alpha. With 6, the fourth mask follows a 40-byte header too. The 52-byte header has
// room for three only, so its 4-4-4-4 case loses alpha.
const mask_case kMaskCases[] = {
    {"16-bit default 5-5-5", 16, 40, 0, std::nullopt, k555},
    {"16-bit without bit fields: the header's masks are not used", 16, 124, 0, k4444, k555},
    {"16-bit 5-6-5 after a 40-byte header", 16, 40, 3, k565, k565},
    {"16-bit 5-6-5 in a 52-byte header", 16, 52, 3, k565, k565},
    {"16-bit 5-6-5 in a 124-byte header", 16, 124, 3, k565, k565},
    {"16-bit 4-4-4-4 with alpha after a 40-byte header", 16, 40, 6, k4444, k4444},
    {"16-bit 4-4-4-4 with alpha in a 108-byte header", 16, 108, 3, k4444, k4444},
    {"16-bit 4-4-4-4 in a 52-byte header: no alpha field",
     16,
     52,
     3,
     k4444,
     {0x0F00, 0x00F0, 0x000F, 0}},
    {"16-bit 4-4-4 bit fields after a 40-byte header: no alpha",
     16,
     40,
     3,
     k4444,
     {0x0F00, 0x00F0, 0x000F, 0}},
    {"16-bit 1-5-5-5 with alpha in a 56-byte header", 16, 56, 3,
     masks4{0x7C00, 0x3E0, 0x1F, 0x8000}, masks4{0x7C00, 0x3E0, 0x1F, 0x8000}},
    {"16-bit 1-bit channels", 16, 124, 3, masks4{0x1, 0x2, 0x4, 0x8}, masks4{0x1, 0x2, 0x4, 0x8}},
    {"16-bit with no green", 16, 124, 3, masks4{0xF800, 0, 0x1F, 0}, masks4{0xF800, 0, 0x1F, 0}},
    {"16-bit 16-bit red channel", 16, 108, 3, masks4{0xFFFF, 0, 0, 0}, masks4{0xFFFF, 0, 0, 0}},
    {"16-bit in a 64-byte OS/2 header", 16, 64, 0, std::nullopt, k555},
    {"32-bit default 8-8-8: the top byte is no alpha", 32, 40, 0, std::nullopt, k888},
    {"32-bit without bit fields in a 124-byte header: no alpha", 32, 124, 0, k8888, k888},
    {"32-bit 8-8-8 after a 40-byte header", 32, 40, 3, k888, k888},
    {"32-bit 8-8-8-8 with alpha after a 40-byte header", 32, 40, 6, k8888, k8888},
    {"32-bit 8-8-8-8 in a 56-byte header", 32, 56, 3, k8888, k8888},
    {"32-bit 8-8-8-8 in a 108-byte header", 32, 108, 3, k8888, k8888},
    {"32-bit 8-8-8-8 in a 124-byte header", 32, 124, 3, k8888, k8888},
    {"32-bit red and blue swapped", 32, 124, 3, masks4{0xFF, 0xFF00, 0xFF0000, 0xFF000000},
     masks4{0xFF, 0xFF00, 0xFF0000, 0xFF000000}},
    {"32-bit 10-10-10-2", 32, 124, 3, masks4{0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
     masks4{0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}},
    {"32-bit 16-bit and 1-bit channels", 32, 56, 3, masks4{0xFFFF0000, 0x100, 0xFF, 0},
     masks4{0xFFFF0000, 0x100, 0xFF, 0}},
    {"32-bit in a 64-byte OS/2 header", 32, 64, 0, std::nullopt, k888},
};

TEST(ExtendedForms, MaskedPixelsBecomeRowsOfEightBitChannels) {
    // Wide enough for the conversion loops that take several pixels a step,
    // odd for the ends of rows.
    constexpr int32_t kWidth = 37;
    for (const mask_case &c : kMaskCases) {
        for (const bool top_down : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (top_down ? ", top-down" : ""));
            // The seed leaves out the row order, so the bottom-up and top-down runs of a case use
            // the same pixel values.
            const auto pixels = random_pixels(c.bits, kWidth, 3, uint32_t(c.bits) + c.info_size);
            const bmp_layout s =
                masked_layout(c.bits, c.info_size, c.compression, c.in_file, pixels, top_down);
            opened_image img(testbmp::make_bmp(s));
            ASSERT_EQ(img.result, RES_OK);
            ASSERT_EQ(img.build(), RES_OK) << error_text();
            const bool alpha = c.effective[3] != 0;
            // The module describes what it delivers, not what is stored. Each form gets a 40-byte
            // header with no compression (offset 16), no image size (20) and no palette colours
            // (32), and its depth (14) follows from alpha alone.
            const uint8_t *h = img.header();
            EXPECT_EQ(le32(h), 40u);
            EXPECT_EQ(le16(h + 14), alpha ? 32 : 24);
            EXPECT_EQ(le32(h + 16), 0u);
            EXPECT_EQ(le32(h + 20), 0u);
            EXPECT_EQ(le32(h + 32), 0u);
            EXPECT_EQ(img.info.width, kWidth);
            // The sign of the height is kept, so the delivered rows stay in the stored order.
            EXPECT_EQ(img.info.height, s.height);
            const bytes expected = expected_rows(s.pixels, c.bits, kWidth, 3, c.effective);
            const delivered d = read_both_ways(img, testbmp::stride_of(alpha ? 32 : 24, kWidth));
            EXPECT_EQ(d.whole_result, RES_OK);
            EXPECT_EQ(d.strips_result, RES_OK);
            EXPECT_EQ(d.whole, expected);
            EXPECT_EQ(d.strips, expected);
        }
    }
}

// Every 16-bit value once, at 5-6-5 and 4-4-4-4, with a few values worked out by hand.
TEST(ExtendedForms, EverySixteenBitValueScalesWithRounding) {
    // The value v sits at row v / 256 and column v % 256, so in a top-down image without padding
    // its delivered pixel starts at v times the pixel size. The spot checks below index by value
    // on that basis.
    std::vector<std::vector<uint32_t>> all(256, std::vector<uint32_t>(256));
    for (uint32_t v = 0; v < 65536; ++v) {
        all[v / 256][v % 256] = v;
    }
    for (const masks4 &masks : {k565, k4444}) {
        const bmp_layout s = masked_layout(16, 124, 3, masks, all, true);
        opened_image img(testbmp::make_bmp(s));
        ASSERT_EQ(img.build(), RES_OK);
        const int out_bytes = masks[3] != 0 ? 4 : 3;
        // Rows of 256 pixels take 768 or 1024 bytes. Both are multiples of 4, so no padding
        // disturbs the indexing.
        const delivered d = read_both_ways(img, 256 * out_bytes);
        EXPECT_EQ(d.whole, expected_rows(s.pixels, 16, 256, 256, masks));
        EXPECT_EQ(d.strips, d.whole);
        if (out_bytes == 3) {
            // 0x8410: red 16 of 31 is 131.6, green 32 of 63 is 129.5, blue 16 of 31.
            const uint8_t *p = d.whole.data() + 3 * 0x8410;
            // Blue comes first: 16 of 31 is 131.6 and rounds to 132. Cutting off the fraction
            // would give 131 here and 129 for green.
            EXPECT_EQ(p[0], 132);
            EXPECT_EQ(p[1], 130);
            EXPECT_EQ(p[2], 132);
            // The highest green value has to reach 255 exactly; the added 1 selects the green
            // byte.
            EXPECT_EQ(d.whole[3 * 0xFFFF + 1], 255);
        } else {
            // 0x8421: alpha 8, red 4, green 2, blue 1 of 15 are 136, 68, 34, 17.
            const uint8_t *p = d.whole.data() + 4 * 0x8421;
            // At 4 bits a step is 255 / 15 = 17, so no rounding is involved and each channel is a
            // plain multiple.
            EXPECT_EQ((bytes{p[0], p[1], p[2], p[3]}), (bytes{17, 34, 68, 136}));
        }
    }
}

// Palette and run-length images behind every header size the extended build
// reads give the header block and rows of the same image with a 40-byte
// header.
TEST(ExtendedForms, PaletteImagesBehindEveryHeaderSize) {
    struct form {
        const char *what;
        int bits;
        uint32_t compression;
    };
    const form forms[] = {
        {"1-bit", 1, 0},      {"4-bit", 4, 0},      {"8-bit", 8, 0},
        {"8-bit runs", 8, 1}, {"4-bit runs", 4, 2},
    };
    // The 40-byte size is left out because the reference image has it.
    const uint32_t sizes[] = {16, 20, 36, 52, 56, 64, 108, 124};
    for (const form &f : forms) {
        const int32_t width = 13, height = 5;
        const auto picture = testbmp::pattern(width, height, 1 << f.bits, 7);
        bmp_layout reference;
        reference.bits = uint16_t(f.bits);
        reference.width = width;
        reference.height = height;
        reference.compression = f.compression;
        // The shortest headers end before the resolution and image size fields, which then read as
        // 0. The reference has to hold 0 there as well, or the header blocks could not be equal.
        reference.x_ppm = reference.y_ppm = 0;
        reference.palette = testbmp::grey_palette(1 << f.bits);
        for (auto &c : reference.palette) {
            // With plain greys, a palette entry whose colours were swapped would look the same.
            // Inverting blue makes the order visible.
            c[0] = uint8_t(255 - c[0]);  // blue apart from green and red
        }
        reference.pixels = f.compression == 1   ? testbmp::encode_rle8(picture)
                           : f.compression == 2 ? testbmp::encode_rle4(picture)
                                                : testbmp::pack_rows(f.bits, width, picture);
        reference.size_image = 0;
        opened_image ref(testbmp::make_bmp(reference));
        ASSERT_EQ(ref.build(), RES_OK);
        // The block compared is the header and its palette of 4-byte entries: 40 + 4 * 256 = 1064
        // bytes at 8 bits.
        const size_t header_bytes = 40 + 4 * (size_t(1) << f.bits);
        const bytes ref_header(ref.header(), ref.header() + header_bytes);
        const int32_t row_bytes = testbmp::stride_of(f.bits, width);
        const delivered ref_rows = read_both_ways(ref, row_bytes);
        // The reference must have been read in full, since two reads failing alike would otherwise
        // compare as equal.
        ASSERT_EQ(ref_rows.whole_result, RES_OK);

        for (const uint32_t size : sizes) {
            // A 16-byte OS/2 header ends before the compression field.
            if (size < 20 && f.compression != 0) {
                continue;
            }
            SCOPED_TRACE(std::string(f.what) + " behind a " + std::to_string(size) +
                         "-byte header");
            bmp_layout s = reference;
            s.info_size = size;
            // From 108 bytes on, the header has a colour space field at offset 56. It is given a
            // value here to show that it does not change the result.
            if (size >= 108) {
                s.header_fields = {{56, 0x73524742}};  // sRGB
            }
            opened_image img(testbmp::make_bmp(s));
            ASSERT_EQ(img.result, RES_OK);
            ASSERT_EQ(img.build(), RES_OK) << error_text();
            EXPECT_EQ(bytes(img.header(), img.header() + header_bytes), ref_header);
            const delivered d = read_both_ways(img, row_bytes);
            EXPECT_EQ(d.whole_result, RES_OK);
            EXPECT_EQ(d.whole, ref_rows.whole);
            EXPECT_EQ(d.strips, ref_rows.strips);
        }
    }
}

// Found by fuzzing: a field that a short OS/2 header holds only part of is 0,
// as the fields it leaves out are; here 3 of the 4 bytes of the compression
// field, which say 4-bit runs, in a 19-byte header.
TEST(ExtendedForms, FieldsCutByAShortHeaderAreZero) {
    // The reference is an uncompressed 4-bit image. The copy made from it differs only in its
    // header size and compression field.
    bmp_layout s;
    s.bits = 4;
    s.width = 13;
    s.height = 3;
    s.palette = testbmp::grey_palette(16);
    s.pixels = testbmp::pack_rows(4, 13, testbmp::pattern(13, 3, 16, 3));
    bmp_layout cut = s;
    // The compression field takes bytes 16 to 19 of the header, so a 19-byte header ends one byte
    // short of it. The value 2 is in the first of those bytes, so a reader that used the partial
    // field would decode the plain rows as runs.
    cut.info_size = 19;
    cut.compression = 2;
    opened_image ref(testbmp::make_bmp(s));
    opened_image img(testbmp::make_bmp(cut));
    ASSERT_EQ(ref.build(), RES_OK);
    ASSERT_EQ(img.build(), RES_OK) << error_text();
    EXPECT_EQ(le32(img.header() + 16), 0u);
    const int32_t row_bytes = testbmp::stride_of(4, 13);
    const delivered want = read_both_ways(ref, row_bytes);
    const delivered got = read_both_ways(img, row_bytes);
    EXPECT_EQ(got.whole_result, RES_OK);
    EXPECT_EQ(got.whole, want.whole);
    // Palette rows are delivered as stored, so they can also be compared with the packed pixels
    // themselves.
    EXPECT_EQ(got.whole, s.pixels);
}

// A header shorter than 36 bytes holds no colour count: biClrUsed is 0 for
// every use, the size of the header block included, and the bytes at its
// offset (here in the palette, which the file cuts short) are palette bytes
// only. Two files that differ only in that byte give blocks of the same size
// and the same contents but for the palette entry that holds it.
TEST(ExtendedForms, ColourCountAShortHeaderLacksIsZeroInEveryUse) {
    struct short_palette_case {
        int bits;
        int entries;  // palette entries the file holds, fewer than the bit count indexes
    };
    const short_palette_case cases[] = {{8, 20}, {4, 5}};
    // File offset 14 + 32, where a longer header has biClrUsed: the blue byte
    // of palette entry 4 behind a 16-byte header.
    constexpr size_t kClrUsedEntry = (32 - 16) / 4;
    for (const short_palette_case &c : cases) {
        const int32_t width = 4, height = 3;
        const size_t capacity = size_t(1) << c.bits;
        const auto picture = testbmp::pattern(width, height, c.entries, 2);
        std::vector<bytes> blocks;
        for (const uint8_t clr_used_byte : {uint8_t(0), uint8_t(c.entries)}) {
            SCOPED_TRACE(std::to_string(c.bits) + " bits, byte " + std::to_string(clr_used_byte) +
                         " where biClrUsed would be");
            bmp_layout s;
            s.info_size = 16;
            s.bits = uint16_t(c.bits);
            s.width = width;
            s.height = height;
            for (int k = 0; k < c.entries; ++k) {
                s.palette.push_back({uint8_t(3 * k + 1), uint8_t(5 * k + 2), uint8_t(200 - k)});
            }
            s.palette[kClrUsedEntry] = {clr_used_byte, 0, 0};
            s.pixels = testbmp::pack_rows(c.bits, width, picture);
            const bytes file = testbmp::make_bmp(s);
            const uint32_t off_bits = 14 + 16 + 4 * uint32_t(c.entries);
            ASSERT_EQ(rowtest::off_bits(file), off_bits);
            ASSERT_EQ(file[14 + 32], clr_used_byte);
            ASSERT_EQ(le32(file.data() + 14 + 32), clr_used_byte);

            opened_image img(file);
            ASSERT_EQ(img.result, RES_OK);
            const int32_t built = img.build();
            if (built != RES_OK) {
                ADD_FAILURE() << "refused: " << built << " " << error_text();
                continue;
            }
            const size_t size = twp_global_size(twp_global_handle(img.info.header));
            EXPECT_EQ(size, std::max<size_t>(off_bits + 270, 40 + 4 * capacity));
            ASSERT_GE(size, 40 + 4 * capacity);

            // The 40-byte form of the 16 bytes the file gives, every other field 0.
            bytes want(40 + 4 * capacity, 0);
            testbmp::set32(want, 0, 40);
            testbmp::set32(want, 4, uint32_t(width));
            testbmp::set32(want, 8, uint32_t(height));
            want[12] = 1;
            want[14] = uint8_t(c.bits);
            for (size_t k = 0; k < s.palette.size(); ++k) {
                std::copy(s.palette[k].begin(), s.palette[k].end(),
                          want.begin() + long(40 + 4 * k));
            }
            const bytes got(img.header(), img.header() + want.size());
            EXPECT_EQ(le32(got.data() + 32), 0u) << "biClrUsed";
            EXPECT_EQ(got, want);
            blocks.push_back(got);
            blocks.back().resize(size, 0);
            std::copy(img.header() + want.size(), img.header() + size,
                      blocks.back().begin() + long(want.size()));

            const delivered d = read_both_ways(img, testbmp::stride_of(c.bits, width));
            EXPECT_EQ(d.whole_result, RES_OK);
            EXPECT_EQ(d.whole, s.pixels);
            EXPECT_EQ(d.strips, s.pixels);
        }
        if (blocks.size() != 2) {
            continue;
        }
        ASSERT_EQ(blocks[0].size(), blocks[1].size()) << c.bits << " bits";
        std::vector<size_t> differing;
        for (size_t i = 0; i < blocks[0].size(); ++i) {
            if (blocks[0][i] != blocks[1][i]) {
                differing.push_back(i);
            }
        }
        EXPECT_EQ(differing, std::vector<size_t>{40 + 4 * kClrUsedEntry}) << c.bits << " bits";
    }
}

// A profile, between the palette and the pixels or after the pixels, is skipped.
TEST(ExtendedForms, ProfileDataIsSkipped) {
    const auto pixels = random_pixels(32, 4, 3, 9);
    for (const bool after : {false, true}) {
        SCOPED_TRACE(after ? "profile after the pixels" : "profile before the pixels");
        bmp_layout s = masked_layout(32, 124, 3, k8888, pixels);
        const bytes profile(300, 0x5A);
        const uint32_t pixel_bytes = uint32_t(s.pixels.size());
        // The profile's offset counts from the start of the info header. It is 124 right behind
        // the header, or 124 + 48 = 172 behind the 3 rows of 16 bytes.
        const uint32_t profile_at = after ? 124 + pixel_bytes : 124;
        (after ? s.trailer : s.gap) = profile;
        // Pairs of a header offset and the value written there: the colour space type at 56, the
        // profile's offset at 112 and its size at 116.
        s.header_fields = {{56, 0x4D424544}, {112, profile_at}, {116, 300}};  // embedded
        opened_image img(testbmp::make_bmp(s));
        ASSERT_EQ(img.build(), RES_OK);
        const delivered d = read_both_ways(img, 16);
        EXPECT_EQ(d.whole, expected_rows(s.pixels, 32, 4, 3, k8888));
        EXPECT_EQ(d.strips, d.whole);
    }
}

// Strips, TWDLset_row, windows over the delivered row and progress over the
// delivered bytes, on a top-down 32-bit image with alpha and a bottom-up
// 16-bit one.
TEST(ExtendedForms, StripsWindowsAndProgressOverDeliveredRows) {
    for (const bool top_down : {true, false}) {
        const int bits = top_down ? 32 : 16;
        const masks4 masks = top_down ? k8888 : k565;
        SCOPED_TRACE(top_down ? "top-down 32-bit" : "bottom-up 16-bit");
        const int32_t width = 7, rows = 6;
        const auto pixels = random_pixels(bits, width, rows, 3);
        const bmp_layout s = masked_layout(bits, 108, 3, masks, pixels, top_down);
        opened_image img(testbmp::make_bmp(s));
        ASSERT_EQ(img.build(), RES_OK);
        const bytes all = expected_rows(s.pixels, bits, width, rows, masks);
        const int32_t out_stride = testbmp::stride_of(masks[3] != 0 ? 32 : 24, width);
        // Gives the expected bytes of a row counted from the top. With 6 rows stored bottom-up,
        // row 2 is stored row 3.
        auto stored_row = [&](int32_t row) {  // row counted from the top
            const int32_t stored = top_down ? row : rows - 1 - row;
            return bytes(all.begin() + long(stored) * out_stride,
                         all.begin() + long(stored + 1) * out_stride);
        };
        // In order: the whole row, a part inside it, a window 6 bytes wider than the row, one with
        // 4 bytes of the row and 5 past its end, and one that starts beyond the row.
        const struct {
            int32_t row_bytes, skip;
        } windows[] = {
            {out_stride, 0}, {5, 3}, {out_stride + 6, 0}, {9, out_stride - 4}, {4, out_stride + 2}};
        for (const auto &w : windows) {
            SCOPED_TRACE("window of " + std::to_string(w.row_bytes) + " from " +
                         std::to_string(w.skip));
            // Starts at row 2 from the top, so the read covers rows 2, 3 and 4 and touches neither
            // end of the image.
            ASSERT_EQ(TWDLset_row(img.handle, 2), RES_OK);
            guarded_buffer buffer(size_t(w.row_bytes) * 3);
            status_info status{};
            // The interval is far above the bytes read here, so the count stays in pending, where
            // it can be checked.
            status.interval = 1u << 30;
            status.total = 1000;
            ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), 3, w.row_bytes, w.skip, &status),
                      RES_OK);
            EXPECT_TRUE(buffer.guards_intact());
            // Progress counts the bytes delivered to the caller, window by window, and not the
            // stored ones: three rows of a 5-byte window make 15, whatever the depth.
            EXPECT_EQ(status.pending, uint32_t(3 * w.row_bytes));
            for (int32_t k = 0; k < 3; ++k) {
                const bytes row = stored_row(2 + k);
                bytes want(size_t(w.row_bytes), 0);
                // Bytes of the window past the end of the row keep the 0 they start with, so the
                // module has to clear them in the caller's buffer.
                for (int32_t i = 0; i < w.row_bytes && w.skip + i < out_stride; ++i) {
                    want[size_t(i)] = row[size_t(w.skip + i)];
                }
                // Inside the buffer the rows are in stored order. A bottom-up image has the
                // topmost of the three at index 2.
                const size_t index = size_t(top_down ? k : 2 - k);
                EXPECT_EQ(buffer.row(index, size_t(w.row_bytes)), want) << "row " << 2 + k;
            }
        }
    }
}

// A file cut short inside the pixels: the end of the file is reported, the
// rows before it are exact, and the missing bytes count as 0.
TEST(ExtendedForms, ShortFilesReportTheEnd) {
    for (const int bits : {16, 32}) {
        const masks4 masks = bits == 16 ? k4444 : k8888;
        const auto pixels = random_pixels(bits, 6, 4, 5);
        const bmp_layout s = masked_layout(bits, 124, 3, masks, pixels);
        bytes data = testbmp::make_bmp(s);
        const size_t cut = data.size() - s.pixels.size() + s.pixels.size() / 2 + 3;
        data.resize(cut);
        const bytes present(s.pixels.begin(), s.pixels.begin() + long(s.pixels.size() / 2 + 3));
        opened_image img(data);
        ASSERT_EQ(img.build(), RES_OK);
        const delivered d = read_both_ways(img, 24);
        EXPECT_EQ(d.whole_result, RES_FILE_ERROR) << bits;
        EXPECT_EQ(error_text(), testtexts::kEndOfFile);
        EXPECT_EQ(d.whole, expected_rows(present, bits, 6, 4, masks)) << bits;
    }
}

// A header build that fails (a file that changed since the last one) leaves
// the image as the last successful build made it: its rows are still
// converted, not delivered as stored.
TEST(ExtendedForms, FailedHeaderBuildKeepsTheConversion) {
    for (const int bits : {16, 32}) {
        const masks4 masks = bits == 16 ? k565 : k8888;
        const auto pixels = random_pixels(bits, 5, 3, 9);
        const bmp_layout s = masked_layout(bits, 124, 3, masks, pixels);
        opened_image img(testbmp::make_bmp(s));
        ASSERT_EQ(img.build(), RES_OK);
        const uint8_t size_field = img.file->bytes[14];
        img.file->bytes[14] = 40;
        dib_info again{};
        EXPECT_EQ(TWDLbuildDIBhead(img.handle, &again), RES_FILE_ERROR) << bits;
        EXPECT_EQ(error_text(), testtexts::kBadHeader);
        img.file->bytes[14] = size_field;
        const int32_t out_stride = int32_t(testbmp::stride_of(bits == 16 ? 24 : 32, 5));
        const delivered d = read_both_ways(img, out_stride);
        EXPECT_EQ(d.whole_result, RES_OK) << bits;
        EXPECT_EQ(d.strips_result, RES_OK) << bits;
        const bytes expected = expected_rows(s.pixels, bits, 5, 3, masks);
        EXPECT_EQ(d.whole, expected) << bits;
        EXPECT_EQ(d.strips, expected) << bits;
    }
}

// Forms both builds refuse, and masks that are not usable.
TEST(ExtendedForms, RefusedForms) {
    const auto pixels16 = random_pixels(16, 4, 2, 1);
    const auto pixels32 = random_pixels(32, 4, 2, 1);
    const bmp_layout b16 = masked_layout(16, 124, 3, k565, pixels16);
    const bmp_layout b32 = masked_layout(32, 40, 3, k888, pixels32);
    const bmp_layout os2 = [] {
        bmp_layout s;
        s.info_size = 64;
        s.bits = 1;
        s.palette = testbmp::grey_palette(2);
        s.pixels.assign(4, 0);
        return s;
    }();
    constexpr const char *version = testtexts::kUnsupported;
    constexpr const char *header = testtexts::kBadHeader;
    const testutil::refused_header cases[] = {
        {"masks that are no run of bits",
         with(b16,
              [](bmp_layout &s) {
                  s.masks = masks4{0xF801, 0x7E0, 0x1E, 0};
              }),
         RES_UNSUPPORTED, version},
        {"overlapping masks",
         with(b16,
              [](bmp_layout &s) {
                  s.masks = masks4{0xF800, 0x0FE0, 0x1F, 0};
              }),
         RES_UNSUPPORTED, version},
        {"alpha overlapping a colour",
         with(b16,
              [](bmp_layout &s) {
                  s.masks = masks4{0xF800, 0x7E0, 0x1F, 0x1};
              }),
         RES_UNSUPPORTED, version},
        {"a mask past 16 bits",
         with(b16,
              [](bmp_layout &s) {
                  s.masks = masks4{0x1F0000, 0x7E0, 0x1F, 0};
              }),
         RES_UNSUPPORTED, version},
        {"masks cut off by the pixels", with(b32, [](bmp_layout &s) { s.off_bits = 54 + 8; }),
         RES_FILE_ERROR, header},
        {"embedded JPEG", with(b32, [](bmp_layout &s) { s.compression = 4, s.bits = 24; }),
         RES_UNSUPPORTED, version},
        {"embedded PNG", with(b16, [](bmp_layout &s) { s.compression = 5; }), RES_UNSUPPORTED,
         version},
        {"16-bit JPEG", with(b16, [](bmp_layout &s) { s.compression = 4; }), RES_UNSUPPORTED,
         version},
        {"16-bit runs", with(b16, [](bmp_layout &s) { s.compression = 1; }), RES_UNSUPPORTED,
         version},
        {"32-bit 4-bit runs", with(b32, [](bmp_layout &s) { s.compression = 2; }), RES_UNSUPPORTED,
         version},
        {"CMYK", with(b32, [](bmp_layout &s) { s.compression = 11; }), RES_UNSUPPORTED, version},
        {"bit fields at 24 bits", with(b32, [](bmp_layout &s) { s.bits = 24; }), RES_UNSUPPORTED,
         version},
        {"bit fields at 8 bits", with(b16, [](bmp_layout &s) { s.bits = 8; }), RES_UNSUPPORTED,
         version},
        {"64 bits", with(b32, [](bmp_layout &s) { s.bits = 64, s.compression = 0; }),
         RES_UNSUPPORTED, version, true},
        {"OS/2 Huffman 1D", with(os2, [](bmp_layout &s) { s.compression = 3; }), RES_UNSUPPORTED,
         version, true},
        {"OS/2 24-bit runs", with(os2, [](bmp_layout &s) { s.compression = 4, s.bits = 24; }),
         RES_UNSUPPORTED, version, true},
        {"OS/2 Huffman 1D at 4 bits",
         with(os2, [](bmp_layout &s) { s.compression = 3, s.bits = 4; }), RES_UNSUPPORTED, version},
        {"OS/2 24-bit runs at 8 bits",
         with(os2, [](bmp_layout &s) { s.compression = 4, s.bits = 8; }), RES_UNSUPPORTED, version},
        {"64 bits with bit fields", with(b32, [](bmp_layout &s) { s.bits = 64; }), RES_UNSUPPORTED,
         version},
        {"64 bits in an OS/2 header", with(os2, [](bmp_layout &s) { s.bits = 64; }),
         RES_UNSUPPORTED, version},
        {"16-bit core header", with(os2, [](bmp_layout &s) { s.info_size = 12, s.bits = 16; }),
         RES_UNSUPPORTED, version},
        // Found by fuzzing: the delivered stride times the rows overflowed.
        {"64 bits, widest and tallest",
         with(b32,
              [](bmp_layout &s) {
                  s.bits = 64, s.compression = 0, s.width = INT32_MAX, s.height = INT32_MAX;
              }),
         RES_FILE_ERROR, header},
        {"32 bits, widest and tallest",
         with(b32, [](bmp_layout &s) { s.width = INT32_MAX, s.height = INT32_MAX; }),
         RES_FILE_ERROR, header},
        {"16 bits 1.5 times wider than any row",
         with(b16, [](bmp_layout &s) { s.width = 0x3FFFFF00, s.height = 1; }), RES_FILE_ERROR,
         header},
    };
    for (const auto &c : cases) {
        testutil::expect_refused(c);
    }

    // Header sizes that are no form at all are refused when the image is made.
    for (const uint32_t size : {0u, 8u, 15u, 65u, 100u, 128u, 0xFFFFFFFFu}) {
        bytes data = testbmp::make_bmp(b16);
        for (int k = 0; k < 4; ++k) {
            data[14 + size_t(k)] = uint8_t(size >> (8 * k));
        }
        testhost::mem_file f(data);
        twdl_handle handle = 0;
        EXPECT_EQ(
            TWDLinit_image(f.name(), &handle, f.open_handle(), 0, 0, testhost::mem_file::procs()),
            RES_FILE_ERROR)
            << size;
        EXPECT_EQ(error_text(), version) << size;
    }
    // A bitmap array is no BMP file to either build.
    testhost::mem_file array(testbmp::make_bmp(
        with(b16, [](bmp_layout &s) { s.signature[0] = 'B', s.signature[1] = 'A'; })));
    twdl_handle handle = 0;
    EXPECT_EQ(TWDLinit_image(array.name(), &handle, array.open_handle(), 0, 0,
                             testhost::mem_file::procs()),
              RES_FILE_ERROR);
    EXPECT_EQ(error_text(), header);
}

// Found by fuzzing: a window of a few bytes of an image a quarter of a
// gigapixel wide took the time and memory of the whole row. Only the stored
// pixels under the window are read.
TEST(ExtendedForms, WindowsReadOnlyTheirPixels) {
    bmp_layout s = masked_layout(16, 40, 3, k565, {{0xF800, 0x07E0, 0x001F, 0xFFFF}});
    // The header claims a row of 0x10000000 pixels while the file holds four. A read of the whole
    // row would run into the end of the file.
    s.width = 0x10000000;
    opened_image img(testbmp::make_bmp(s));
    ASSERT_EQ(img.build(), RES_OK);
    ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
    // Drops the reads made while the image was set up, so the log holds only those of the window.
    img.file->clear_log();
    guarded_buffer buffer(6);
    // Bytes 3 to 8 of the delivered row are pixels 1 and 2, green and blue: 0, 255, 0 and then
    // 255, 0, 0.
    ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), 1, 6, 3, nullptr), RES_OK);
    EXPECT_TRUE(buffer.guards_intact());
    EXPECT_EQ(buffer.contents(), (bytes{0, 255, 0, 255, 0, 0}));
    const std::vector<std::string> reads = img.file->log("read");
    ASSERT_EQ(reads.size(), 1u);
    // Two 16-bit pixels are 4 stored bytes, fetched in one read with none before or after them.
    EXPECT_EQ(reads[0], "read(4)=4");
}

}  // namespace
