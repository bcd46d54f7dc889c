// DIB header construction: the header and palette the host receives, core
// headers converted, and files whose headers lie.
#include <gtest/gtest.h>

#include "expected_texts.h"
#include "module_test_util.h"

using testbmp::bgr;
using testbmp::bmp_layout;
using testbmp::with;
using testutil::error_text;
using testutil::le16;
using testutil::le32;
using testutil::opened_image;

namespace {

// Gives entry k three channel values that differ from one another for every k, so a palette copied
// with swapped channels or shifted by one entry fails the comparison. Entry 1 is (1, 8, 254) and
// entry 255 is (255, 250, 0), the middle value wrapping at 256. Up to 256 entries stay distinct.
std::vector<bgr> distinct_palette(int n) {
    std::vector<bgr> p;
    for (int k = 0; k < n; ++k) {
        p.push_back({uint8_t(k), uint8_t(k * 7 + 1), uint8_t(255 - k)});
    }
    return p;
}

// The 12-byte core header has no colour count, so colours sets only how many entries the file
// really holds and may be fewer than the bit depth implies. The pixel fill is non-zero, which
// makes pixel bytes mistaken for palette entries visible.
bmp_layout core_layout(uint16_t bits, int colours, int32_t width = 16, int32_t height = 16) {
    bmp_layout s;
    s.info_size = 12;
    s.bits = bits;
    s.width = width;
    s.height = height;
    s.palette = distinct_palette(colours);
    s.pixels.assign(size_t(testbmp::stride_of(bits, width) * height), 0x11);
    return s;
}

// Up to 8 bits the palette is full, 1 << bits entries; above that there is none. Width and height
// must be positive here because they size the pixel buffer, so tests that want extreme or negative
// values set them on the returned layout.
bmp_layout info_layout(uint16_t bits, int32_t width = 8, int32_t height = 4) {
    bmp_layout s;
    s.bits = bits;
    s.width = width;
    s.height = height;
    if (bits <= 8) {
        s.palette = distinct_palette(1 << bits);
    }
    s.pixels.assign(size_t(testbmp::stride_of(bits, width) * height), 0x22);
    return s;
}

// The member order has to match the initializer list in fields(): several neighbours share a type,
// so a swap would compile and compare the wrong values.
struct header_fields {
    uint32_t size, compression, size_image, clr_used, clr_important;
    int32_t width, height;
    uint16_t planes, bits;
};

// Reads the 40-byte info header at its fixed little-endian offsets. Width and height are cast to
// signed so that a top-down height stays negative. The two resolution fields at 24 and 28 are left
// out, and tests read them directly.
header_fields fields(const uint8_t *h) {
    return {le32(h),      le32(h + 16),         le32(h + 20),         le32(h + 32),
            le32(h + 36), int32_t(le32(h + 4)), int32_t(le32(h + 8)), le16(h + 12),
            le16(h + 14)};
}

// Goes from the header pointer back to its memory handle and asks for the block's size, so the
// image must have been built first.
size_t block_size(const opened_image &img) {
    return twp_global_size(twp_global_handle(img.info.header));
}

// Where TWDLopen places the file tells the record's stride and height.
int64_t top_row_seek(opened_image &img) {
    // Clearing the log first means the last call found afterwards was made by TWDLopen and not by
    // an earlier build. With no call logged the result is -1, which matches no expected offset.
    img.file->clear_log();
    EXPECT_EQ(TWDLopen(img.handle, 0), RES_OK);
    return img.file->calls.empty() ? -1 : img.file->calls.back().a;
}

}  // namespace

TEST(BuildHeader, CoreHeadersAreConvertedWithTheirPalettes) {
    for (const auto &[bits, colours] : {std::pair{1, 2}, {4, 16}, {8, 256}}) {
        const bmp_layout s = core_layout(uint16_t(bits), colours, 16, 16);
        opened_image img(testbmp::make_bmp(s));
        // An assertion that leaves the test, since the checks below read through the header
        // pointer that a successful build provides.
        ASSERT_EQ(img.build(), RES_OK) << bits;
        const header_fields h = fields(img.header());
        EXPECT_EQ(h.size, 40u);
        EXPECT_EQ(h.width, 16);
        EXPECT_EQ(h.height, 16);
        EXPECT_EQ(h.planes, 1);
        EXPECT_EQ(h.bits, bits);
        EXPECT_EQ(h.compression, 0u);
        // A count of 0 stands for the full palette of the bit depth, so a converted core header
        // needs no number here.
        EXPECT_EQ(h.clr_used, 0u);
        EXPECT_EQ(h.clr_important, 0u);
        EXPECT_EQ(le32(img.header() + 24) | le32(img.header() + 28), 0u);  // pixels per metre
        for (int k = 0; k < colours; ++k) {
            // Palette entries grow from three bytes in the file to four in the block, with the
            // fourth cleared, hence the step of 4 after the 40-byte header.
            const uint8_t *entry = img.header() + 40 + 4 * k;
            EXPECT_EQ(bgr({entry[0], entry[1], entry[2]}), s.palette[size_t(k)]) << k;
            EXPECT_EQ(entry[3], 0) << k;
        }
        EXPECT_EQ(img.info.width, 16);
        EXPECT_EQ(img.info.height, 16);
        const uint32_t off = 14 + 12 + 3 * uint32_t(colours);
        // The block must hold the converted palette as well as the file's headers plus 270 bytes.
        // With 2 colours that is max(32 + 270, 48) = 302; with 256 colours both sides give 1064.
        EXPECT_EQ(block_size(img), std::max<size_t>(off + 270, 40 + 4 * size_t(colours)));
        // Rows are stored bottom-up, so the top row of 16 lies 15 strides past the pixel offset.
        // At 1 bit the stride is 4, giving 32 + 60 = 92.
        EXPECT_EQ(top_row_seek(img), off + 15 * uint32_t(testbmp::stride_of(bits, 16)));
    }
}

// The case where both size rules meet: the file's headers end at 14 + 12 + 3 * 256 = 794, and 794
// + 270 equals 40 + 4 * 256 = 1064. The last entry ends on the block's last byte, so any smaller
// block would be overrun.
TEST(BuildHeader, FullCorePaletteFillsTheBlockExactly) {
    opened_image img(testbmp::make_bmp(core_layout(8, 256)));
    ASSERT_EQ(img.build(), RES_OK);
    EXPECT_EQ(le32(img.file->bytes.data() + 10), 794u);
    EXPECT_EQ(block_size(img), 1064u);
    const uint8_t *last = img.header() + 40 + 4 * 255;
    EXPECT_EQ(bgr({last[0], last[1], last[2]}), distinct_palette(256)[255]);
}

// Eight bits imply 256 entries whatever the file holds, so the block is 1064 bytes and not 32 +
// 270 = 302. A host that indexes the palette by any pixel value stays inside it.
TEST(BuildHeader, CorePaletteCutShortKeepsTheWholeDeclaredPalette) {
    bmp_layout s = core_layout(8, 2);
    opened_image img(testbmp::make_bmp(s));  // bfOffBits 32: two of 256 entries present
    ASSERT_EQ(img.build(), RES_OK);
    ASSERT_EQ(block_size(img), 1064u);
    const uint8_t *p = img.header() + 40;
    EXPECT_EQ(bgr({p[0], p[1], p[2]}), s.palette[0]);
    EXPECT_EQ(bgr({p[4], p[5], p[6]}), s.palette[1]);
    // Past the palette the file held its pixel bytes, which are not read; those entries are 0.
    for (size_t i = 8; i < 1024; ++i) {
        ASSERT_EQ(p[i], 0) << i;
    }
}

// The pixel offset is 54 here, and 54 + 270 = 324 would be too small for 256 entries, so the size
// comes from the bit depth.
TEST(BuildHeader, InfoPaletteCutShortByBfOffBitsGetsAWholeBlock) {
    bmp_layout s = info_layout(8);
    s.palette.clear();  // pixels right after the 40-byte header
    opened_image img(testbmp::make_bmp(s));
    ASSERT_EQ(img.build(), RES_OK);
    EXPECT_EQ(block_size(img), 1064u);
    for (size_t i = 40; i < 1064; ++i) {
        ASSERT_EQ(img.header()[i], 0) << i;
    }
}

TEST(BuildHeader, TwentyFourBitCoreHasNoPalette) {
    bmp_layout s = core_layout(24, 0, 3, 2);
    opened_image img(testbmp::make_bmp(s));
    ASSERT_EQ(img.build(), RES_OK);
    EXPECT_EQ(fields(img.header()).bits, 24);
    EXPECT_EQ(fields(img.header()).clr_used, 0u);
    EXPECT_EQ(block_size(img), 26u + 270u);
    // What followed the core header (pixel data) is not read into the block.
    for (size_t i = 40; i < block_size(img); ++i) {
        ASSERT_EQ(img.header()[i], 0) << i;
    }
}

TEST(BuildHeader, InfoHeaderPassesThroughWithItsChanges) {
    bmp_layout s = info_layout(8, 10, 5);
    s.compression = 1;
    // In 8-bit run-length data the pair 0, 1 is the end-of-bitmap code, so this is a complete,
    // empty stream.
    s.pixels = {0, 1};
    s.clr_important = 7;
    s.x_ppm = 1234;
    s.y_ppm = 4321;
    s.size_image = 999;
    s.planes = 3;
    opened_image img(testbmp::make_bmp(s));
    ASSERT_EQ(img.build(), RES_OK);
    const header_fields h = fields(img.header());
    EXPECT_EQ(h.compression, 0u);  // rows come back decoded
    EXPECT_EQ(h.size_image, 0u);
    EXPECT_EQ(h.clr_important, 7u);
    EXPECT_EQ(h.planes, 3);
    EXPECT_EQ(le32(img.header() + 24), 1234u);
    EXPECT_EQ(le32(img.header() + 28), 4321u);
    EXPECT_EQ(block_size(img), 1078u + 270u);
    // The record keeps the compression: TWDLopen goes to the codes, and rows are fetched by getc.
    EXPECT_EQ(top_row_seek(img), 1078);
}

// Above 8 bits the count becomes 0, and at 8 bits or fewer it is limited to 1 << bits: 300 becomes
// 256 and 17 becomes 16. A smaller count such as 20 passes unchanged, and so does 0.
TEST(BuildHeader, ClrUsedIsClearedAboveEightBitsAndClampedBelow) {
    const struct {
        uint16_t bits;
        uint32_t clr_used;
        int palette;
        uint32_t expected;
    } cases[] = {
        {24, 16, 16, 0},    {8, 20, 20, 20}, {8, 0, 256, 0},
        {8, 300, 256, 256}, {4, 17, 16, 16}, {1, 0xFFFFFFFF, 2, 2},
    };
    for (const auto &c : cases) {
        bmp_layout s = info_layout(c.bits);
        s.clr_used = c.clr_used;
        s.palette = distinct_palette(c.palette);
        opened_image img(testbmp::make_bmp(s));
        ASSERT_EQ(img.build(), RES_OK) << c.bits << "/" << c.clr_used;
        EXPECT_EQ(fields(img.header()).clr_used, c.expected) << c.bits << "/" << c.clr_used;
        // The palette the file holds stays in the block, declared or not.
        const uint8_t *last = img.header() + 40 + 4 * (c.palette - 1);
        EXPECT_EQ(bgr({last[0], last[1], last[2]}), s.palette.back());
        EXPECT_GE(block_size(img), 40 + 4 * size_t(c.expected ? c.expected : 0));
    }
}

// Rows are padded to a multiple of four bytes: 33 pixels at 1 bit need 5 bytes and take 8, and 17
// pixels at 2 bits do the same. With a height of 2 the top row is exactly one stride past the
// pixel offset, so the seek reveals the stride.
TEST(BuildHeader, StrideFollowsBitCountAndWidth) {
    const struct {
        int32_t width;
        uint16_t bits;
        int32_t stride;
    } cases[] = {{10, 8, 12}, {3, 24, 12}, {33, 1, 8}, {1, 4, 4}, {5, 2, 4}, {17, 2, 8}};
    for (const auto &c : cases) {
        opened_image img(testbmp::make_bmp(info_layout(c.bits, c.width, 2)));
        ASSERT_EQ(img.build(), RES_OK);
        const int64_t off = le32(img.file->bytes.data() + 10);
        EXPECT_EQ(top_row_seek(img), off + c.stride) << c.width << "x" << c.bits;
    }
}

TEST(BuildHeader, BuildingTwiceHandsOverTwoBlocks) {
    opened_image img(testbmp::make_bmp(info_layout(8)));
    dib_info first{};
    first.user = 77;
    ASSERT_EQ(TWDLbuildDIBhead(img.handle, &first), RES_OK);
    EXPECT_EQ(first.user, 77);
    EXPECT_EQ(first.reserved, 0);
    ASSERT_EQ(img.build(), RES_OK);
    EXPECT_NE(first.header, img.info.header);
    // Compares the 40-byte header and 256 palette entries, 40 + 1024 = 1064 bytes.
    EXPECT_EQ(std::memcmp(first.header, img.info.header, 1064), 0);
    // This block belongs to the local record and not to img.info, so the test frees it itself.
    testutil::free_header(first);
    EXPECT_EQ(img.file->position, 14 + 40 + 1024);  // left at the pixel data
}

TEST(BuildHeader, AllocationFailureIsReported) {
    opened_image img(testbmp::make_bmp(info_layout(8)));
    const size_t live = twp_global_live_count();
    twp_global_fail_after(0);
    const int32_t result = img.build();
    // Allocation is restored before any expectation runs, and the build at the end shows that the
    // failure left the image usable.
    twp_global_fail_after(-1);
    EXPECT_EQ(result, RES_NO_MEMORY);
    EXPECT_EQ(error_text(), testtexts::kNoMemory);
    EXPECT_EQ(twp_global_live_count(), live);
    EXPECT_EQ(img.build(), RES_OK);
}

// Files whose headers the module cannot serve: exact result and text, dib_info
// untouched, the header block freed, and the record still usable.
TEST(BuildHeader, RefusedHeaders) {
    const bmp_layout b8 = info_layout(8);
    const bmp_layout b4 = info_layout(4);
    constexpr const char *header = testtexts::kBadHeader;
    constexpr const char *version = testtexts::kUnsupported;
    // Unsupported formats and impossible headers get different result codes. The limits are tested
    // closely: offsets 53 and 25 are one byte short of 14 + 40 and 14 + 12, and 65536 * 32768 is
    // exactly 2^31. INT32_MIN has no positive counterpart in 32 bits. The edits leave the pixel
    // bytes at the base layout's size.
    const testutil::refused_header cases[] = {
        {"16 bits", info_layout(16), RES_UNSUPPORTED, version, true},
        {"32 bits", info_layout(32), RES_UNSUPPORTED, version, true},
        {"16-bit core", core_layout(16, 0), RES_UNSUPPORTED, version},
        {"0 bits", with(b8, [](bmp_layout &s) { s.bits = 0; }), RES_UNSUPPORTED, version},
        {"3 bits", with(b8, [](bmp_layout &s) { s.bits = 3; }), RES_UNSUPPORTED, version},
        {"7 bits", with(b8, [](bmp_layout &s) { s.bits = 7; }), RES_UNSUPPORTED, version},
        {"64 bits", with(b8, [](bmp_layout &s) { s.bits = 64; }), RES_UNSUPPORTED, version, true},
        {"7-bit core", with(core_layout(8, 256), [](bmp_layout &s) { s.bits = 7; }),
         RES_UNSUPPORTED, version},
        {"8-bit runs at 4 bits", with(b4, [](bmp_layout &s) { s.compression = 1; }),
         RES_UNSUPPORTED, version},
        {"4-bit runs at 8 bits", with(b8, [](bmp_layout &s) { s.compression = 2; }),
         RES_UNSUPPORTED, version},
        {"bit fields", with(b8, [](bmp_layout &s) { s.compression = 3; }), RES_UNSUPPORTED,
         version},
        {"embedded JPEG", with(info_layout(24), [](bmp_layout &s) { s.compression = 4; }),
         RES_UNSUPPORTED, version},
        {"bfOffBits 0", with(b8, [](bmp_layout &s) { s.off_bits = 0; }), RES_FILE_ERROR, header},
        {"bfOffBits 13", with(b8, [](bmp_layout &s) { s.off_bits = 13; }), RES_FILE_ERROR, header},
        {"bfOffBits inside the info header", with(b8, [](bmp_layout &s) { s.off_bits = 53; }),
         RES_FILE_ERROR, header},
        {"bfOffBits inside the core header",
         with(core_layout(8, 256), [](bmp_layout &s) { s.off_bits = 25; }), RES_FILE_ERROR, header},
        {"bfOffBits near 2^32", with(b8, [](bmp_layout &s) { s.off_bits = 0xFFFFFFF0u; }),
         RES_FILE_ERROR, header},
        {"bfOffBits past 2^31", with(b8, [](bmp_layout &s) { s.off_bits = 0x80000010u; }),
         RES_FILE_ERROR, header},
        {"width 0", with(b8, [](bmp_layout &s) { s.width = 0; }), RES_FILE_ERROR, header},
        {"width -1", with(b8, [](bmp_layout &s) { s.width = -1; }), RES_FILE_ERROR, header},
        {"height 0", with(b8, [](bmp_layout &s) { s.height = 0; }), RES_FILE_ERROR, header},
        {"core width 0", with(core_layout(8, 256), [](bmp_layout &s) { s.width = 0; }),
         RES_FILE_ERROR, header},
        {"stride past 2^31", with(info_layout(24), [](bmp_layout &s) { s.width = 0x7FFFFFFF; }),
         RES_FILE_ERROR, header},
        {"image past 2^31", with(b8, [](bmp_layout &s) { s.width = 65536, s.height = 32768; }),
         RES_FILE_ERROR, header},
        {"top-down image past 2^31",
         with(b8, [](bmp_layout &s) { s.width = 65536, s.height = -32768; }), RES_FILE_ERROR,
         header},
        {"most negative height", with(b8, [](bmp_layout &s) { s.height = INT32_MIN; }),
         RES_FILE_ERROR, header},
        {"top-down with runs", with(b8, [](bmp_layout &s) { s.height = -4, s.compression = 1; }),
         RES_FILE_ERROR, header},
    };
    for (const auto &c : cases) {
        testutil::expect_refused(c);
    }
}

TEST(BuildHeader, AcceptedEdgesOfTheGeometry) {
    const struct {
        const char *what;
        bmp_layout layout;
    } cases[] = {
        {"2 bits", info_layout(2)},
        {"top-down uncompressed",
         [] {
             bmp_layout s = info_layout(8);
             // Set after the layout is made, because a negative height passed to info_layout would
             // turn into a huge pixel buffer size.
             s.height = -4;
             return s;
         }()},
        {"widest 1-bit row",
         [] {
             bmp_layout s = info_layout(1, 1, 1);
             // Also set afterwards, so that no 268435456-byte pixel buffer is allocated. The
             // stride is 2^31 - 1 bits rounded up to 2^31, or 2^28 bytes, which stays within the
             // limit at height 1.
             s.width = 0x7FFFFFFF;  // stride 268435456
             s.pixels.clear();
             return s;
         }()},
    };
    for (const auto &c : cases) {
        opened_image img(testbmp::make_bmp(c.layout));
        EXPECT_EQ(img.build(), RES_OK) << c.what;
        // The height is handed over with its sign, so a top-down image reports -4 and not 4.
        EXPECT_EQ(img.info.height, c.layout.height) << c.what;
    }
}
