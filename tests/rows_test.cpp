// Row delivery and positioning: the host calls of uncompressed strips and
// whole reads, TWDLset_row positions, run-length strips of whole rows and
// of windows, progress and cancel, refused requests and short files.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include "expected_texts.h"
#include "row_test_util.h"

using rowtest::bytes;
using rowtest::guarded_buffer;
using testutil::error_text;

namespace {

using strings = std::vector<std::string>;

// 10 x 5 pixels of 8 bits (stride 12) behind a 256-colour palette: the pixel
// data start at 1078. Pixel x of row y (0 at the top) is 16 * y + x.
std::vector<bytes> rows_10x5() {
    // Rows are listed top first, which is the order the tests compare pixels in. File order
    // differs for bottom-up images and is produced separately by pack_rows.
    std::vector<bytes> rows(5, bytes(10));
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 10; ++x) {
            // The high nibble names the row and the low nibble the column, so a misplaced byte
            // shows where it came from: pixel 4 of row 3 is 16 * 3 + 4 = 0x34. The largest value
            // is 73, well inside the palette.
            rows[size_t(y)][size_t(x)] = uint8_t(16 * y + x);
        }
    }
    return rows;
}

// 10 pixel bytes rounded up to a multiple of 4, as BMP rows are stored; the last two bytes of a
// row are padding.
constexpr int32_t kStride = 12;
// 14 bytes of file header, 40 of info header and 256 palette entries of 4 bytes: 14 + 40 + 1024 =
// 1078.
constexpr int32_t kPixels = 1078;

// Bytes [from, from + n) of stored row `row` of the 10 x 5 image.
bytes stored_part(int row, int from, int n, bool top_down = false) {
    // The rows come back in file order, so the meaning of `row` depends on top_down: stored row 4
    // of a bottom-up image is the top row of the picture, while in a top-down image it is the
    // bottom one. No bounds are checked here; row * 12 + from + n must not exceed the 60 stored
    // bytes.
    const bytes stored = testbmp::pack_rows(8, 10, rows_10x5(), top_down);
    const auto start = stored.begin() + row * kStride + from;
    return bytes(start, start + n);
}

// A run-length image of the picture, rows top first.
bytes rle_picture(int bits, const std::vector<bytes> &pic) {
    // Width and height are taken from the picture itself, so it must have at least one row, and
    // its rows must be of equal length for the codes to match the header.
    return rowtest::rle_file(bits, int32_t(pic[0].size()), int32_t(pic.size()),
                             bits == 8 ? testbmp::encode_rle8(pic) : testbmp::encode_rle4(pic));
}

}  // namespace

// Follows the file position through two consecutive strips. Each row costs three host calls:
// asking for the position, reading the row, and seeking to the row stored before it, which is the
// next one down in a bottom-up picture.
TEST(Rows, UncompressedStripWalksDownFromTheTopRow) {
    testutil::opened_image img(rowtest::plain_file(8, rows_10x5()));
    ASSERT_TRUE(rowtest::ready(img));
    ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
    // The top row of a bottom-up image is stored last, at 1078 + 4 * 12 = 1126. Comparing the full
    // log also requires that no earlier calls are left in it at this point.
    EXPECT_EQ(img.file->log(), strings{"seek(1126,0)=1126"});
    img.file->clear_log();

    guarded_buffer buffer(2 * kStride);
    status_info status{};
    ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), 2, kStride, 0, &status), RES_OK);
    // seek(0,1) moves nowhere and only reports the position. The next row's place is computed from
    // that answer, 1126 - 12 = 1114, because the read itself has moved the file forward, to 1138.
    EXPECT_EQ(img.file->log(), (strings{"seek(0,1)=1126", "read(12)=12", "seek(1114,0)=1114",
                                        "seek(0,1)=1114", "read(12)=12", "seek(1102,0)=1102"}));
    ASSERT_EQ(img.file->calls.size(), 6u);
    // Calls 1 and 4 are the two reads. The top row goes into the second buffer row and the row
    // below it into the first, so the strip in memory is bottom-up like the file. The pointers
    // also show that the host reads straight into the caller's buffer.
    EXPECT_EQ(img.file->calls[1].buffer, buffer.data() + kStride);
    EXPECT_EQ(img.file->calls[4].buffer, buffer.data());
    EXPECT_EQ(buffer.row(1, kStride), stored_part(4, 0, kStride));  // the top row
    EXPECT_EQ(buffer.row(0, kStride), stored_part(3, 0, kStride));
    // Two rows of 12 bytes each. Without a progress procedure the bytes are just added up.
    EXPECT_EQ(status.pending, 24u);

    // The next strip goes on downwards.
    img.file->clear_log();
    // Nothing repositions the file between the strips: the closing seek of the first one, to 1102,
    // is what makes this call deliver stored row 2.
    guarded_buffer next(kStride);
    ASSERT_EQ(TWDLread_rows(img.handle, next.data(), 1, kStride, 0, &status), RES_OK);
    EXPECT_EQ(img.file->log(), (strings{"seek(0,1)=1102", "read(12)=12", "seek(1090,0)=1090"}));
    EXPECT_EQ(next.contents(), stored_part(2, 0, kStride));
    EXPECT_TRUE(buffer.guards_intact() && next.guards_intact());
}

TEST(Rows, SkipPassesOverTheStartOfEachStoredRow) {
    testutil::opened_image img(rowtest::plain_file(8, rows_10x5()));
    ASSERT_TRUE(rowtest::ready(img));
    // Row 1 from the top is stored row 3, at 1078 + 3 * 12 = 1114. The log is cleared afterwards
    // so that it holds the calls of the read alone.
    ASSERT_EQ(TWDLset_row(img.handle, 1), RES_OK);
    img.file->clear_log();
    guarded_buffer buffer(2 * 8);
    status_info status{};
    // A skip of 4 and a width of 8 reach exactly to the end of the 12 stored bytes, so the window
    // takes in the two padding bytes as well.
    ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), 2, 8, 4, &status), RES_OK);
    // The step to the next row starts from the row's own start, not from where the skip or the
    // read ended: 1114 - 12 = 1102, although the file stands at 1126 after the read. Taking the
    // position after the skip would shift each further row by 4 bytes.
    EXPECT_EQ(img.file->log(),
              (strings{"seek(0,1)=1114", "seek(4,1)=1118", "read(8)=8", "seek(1102,0)=1102",
                       "seek(0,1)=1102", "seek(4,1)=1106", "read(8)=8", "seek(1090,0)=1090"}));
    EXPECT_EQ(buffer.row(1, 8), stored_part(3, 4, 8));
    EXPECT_EQ(buffer.row(0, 8), stored_part(2, 4, 8));
    EXPECT_TRUE(buffer.guards_intact());
}

// Reading as many rows as the image has is one seek and one read of the
// stored bytes in file order, whatever row_bytes and skip; no progress.
TEST(Rows, WholeImageIsOneReadWithStatusUntouched) {
    // Expected host calls for one combination of file prefix, row width and skip. The calls fix
    // both the absolute position, prefix included, and the total byte count.
    struct whole_case {
        size_t prefix;
        int32_t row_bytes, skip;
        strings calls;
    };
    // A prefix of 25 moves the start to 1078 + 25 = 1103, and the skip of 3 leaves no trace in the
    // calls. With row_bytes 10 the read takes 5 * 10 = 50 consecutive bytes, so the buffer rows no
    // longer line up with the 12-byte stored rows.
    const whole_case cases[] = {
        {0, kStride, 0, {"seek(1078,0)=1078", "read(60)=60"}},
        {25, kStride, 3, {"seek(1103,0)=1103", "read(60)=60"}},
        {0, 10, 0, {"seek(1078,0)=1078", "read(50)=50"}},
    };
    for (const whole_case &c : cases) {
        SCOPED_TRACE(c.calls[0]);
        const bytes file = rowtest::plain_file(8, rows_10x5(), false, c.prefix);
        testutil::opened_image img(file, int32_t(c.prefix));
        ASSERT_TRUE(rowtest::ready(img));
        // Moves the file away from the first stored byte, so the expected seek shows that a whole
        // read finds its own start and does not depend on the current position.
        ASSERT_EQ(TWDLset_row(img.handle, 2), RES_OK);
        img.file->clear_log();
        // With an interval of 1 a report would be due after the first row of a strip, so an empty
        // report list means that progress is bypassed on this path. The odd starting counts of 3
        // and 7 would reveal even a reset to 0.
        rowtest::progress_recorder progress(1, 100);
        progress.status.done = 3;
        progress.status.pending = 7;
        guarded_buffer buffer(size_t(5 * c.row_bytes));
        ASSERT_EQ(
            TWDLread_rows(img.handle, buffer.data(), 5, c.row_bytes, c.skip, &progress.status),
            RES_OK);
        EXPECT_EQ(img.file->log(), c.calls);
        // The expected bytes are cut from the file as one run rather than row by row, which is
        // what makes the comparison hold for row_bytes 10 too.
        const auto pixels = file.begin() + long(c.prefix) + kPixels;
        EXPECT_EQ(buffer.contents(), bytes(pixels, pixels + 5 * c.row_bytes));
        EXPECT_TRUE(progress.reports.empty());
        EXPECT_EQ(progress.status.done, 3u);
        EXPECT_EQ(progress.status.pending, 7u);
        EXPECT_TRUE(buffer.guards_intact());
    }
}

TEST(Rows, SetRowSeeksToTheStoredRow) {
    // One row number, counted in delivery order from the top of the picture, and the absolute file
    // position it must lead to.
    struct position_case {
        bool top_down;
        size_t prefix;
        int32_t row;
        int64_t position;
    };
    // Bottom-up rows lie at 1078 + (4 - row) * 12, top-down rows at 1078 + row * 12, and the
    // prefix is added to either. Row 3 bottom-up gives 1090, or 1115 behind 25 bytes; row 1
    // top-down behind 25 bytes gives 1115 as well.
    const position_case cases[] = {
        {false, 0, 0, 1126}, {false, 0, 3, 1090}, {false, 0, 4, 1078}, {false, 25, 3, 1115},
        {true, 0, 0, 1078},  {true, 0, 3, 1114},  {true, 0, 4, 1126},  {true, 25, 1, 1115},
    };
    for (const position_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.top_down) + " " + std::to_string(c.prefix) + " " +
                     std::to_string(c.row));
        testutil::opened_image img(rowtest::plain_file(8, rows_10x5(), c.top_down, c.prefix),
                                   int32_t(c.prefix));
        ASSERT_TRUE(rowtest::ready(img));
        ASSERT_EQ(TWDLset_row(img.handle, c.row), RES_OK);
        const std::string at = std::to_string(c.position);
        EXPECT_EQ(img.file->log(), strings{"seek(" + at + ",0)=" + at});
        // Ten bytes are the pixels without the padding, so the result can be compared directly
        // with the picture row. Reading it back checks that the position really belongs to that
        // row and not merely that the arithmetic agrees.
        guarded_buffer buffer(10);
        status_info status{};
        ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), 1, 10, 0, &status), RES_OK);
        EXPECT_EQ(buffer.contents(), rows_10x5()[size_t(c.row)]);
    }
}

// Below the first stored row there is no row to stand at: when the rows
// are wider than the headers before them, the seek back stops at 0 instead
// of asking the host for a negative position.
TEST(Rows, StripPastTheBottomRowSeeksNoFurtherThanTheStart) {
    // 2000 bytes per row exceed the 1078 bytes before the pixel data. After the bottom row, the
    // step back would lead to 1078 - 2000 = -922.
    std::vector<bytes> rows(2, bytes(2000, 5));
    testutil::opened_image img(rowtest::plain_file(8, rows));
    ASSERT_TRUE(rowtest::ready(img));
    ASSERT_EQ(TWDLset_row(img.handle, 1), RES_OK);
    img.file->clear_log();
    guarded_buffer buffer(2000);
    // The read of the last row must succeed although there is no valid place to step back to. The
    // null status shows that a strip can be read without any progress record.
    ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), 1, 2000, 0, nullptr), RES_OK);
    EXPECT_EQ(img.file->log(), (strings{"seek(0,1)=1078", "read(2000)=2000", "seek(0,0)=0"}));
    EXPECT_EQ(buffer.contents(), rows[1]);
    EXPECT_TRUE(buffer.guards_intact());
}

TEST(Rows, SetRowRefusesPositionsOutsideTheFile) {
    for (bool top_down : {false, true}) {
        testutil::opened_image img(rowtest::plain_file(8, rows_10x5(), top_down));
        ASSERT_TRUE(rowtest::ready(img));
        // Row 200 of the bottom-up image would lie at 1078 + (4 - 200) * 12 = -1274, and row -200
        // of the top-down one at 1078 - 2400 = -1322. The two extreme row numbers give offsets of
        // about 25 thousand million, positive or negative, which do not fit 32 bits.
        for (int32_t row : {INT32_MIN, INT32_MAX, top_down ? -200 : 200}) {
            SCOPED_TRACE(std::to_string(top_down) + " " + std::to_string(row));
            EXPECT_EQ(TWDLset_row(img.handle, row), RES_UNSUPPORTED);
            EXPECT_EQ(error_text(), testtexts::kReadError);
        }
        // The refusal comes before any host call, so a bad row number leaves the file where it
        // was.
        EXPECT_TRUE(img.file->calls.empty());
    }
}

TEST(Rows, TopDownImagesDeliverTheTopRowFirst) {
    testutil::opened_image img(rowtest::plain_file(8, rows_10x5(), true));
    ASSERT_TRUE(rowtest::ready(img));
    // A BMP marks top-down storage by a negative height. Both the info structure and the height
    // field, 8 bytes into the header, keep the sign; a caller that needs the row count must take
    // the absolute value.
    EXPECT_EQ(img.info.height, -5);
    EXPECT_EQ(int32_t(testutil::le32(img.header() + 8)), -5);
    ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
    EXPECT_EQ(img.file->log(), strings{"seek(1078,0)=1078"});
    img.file->clear_log();

    guarded_buffer strip(2 * kStride);
    status_info status{};
    ASSERT_EQ(TWDLread_rows(img.handle, strip.data(), 2, kStride, 0, &status), RES_OK);
    EXPECT_EQ(img.file->log(), (strings{"seek(0,1)=1078", "read(12)=12", "seek(1090,0)=1090",
                                        "seek(0,1)=1090", "read(12)=12", "seek(1102,0)=1102"}));
    // Top-down strips fill the buffer from its first row onwards, and the file position grows:
    // 1078, 1090, 1102.
    EXPECT_EQ(img.file->calls[1].buffer, strip.data());
    EXPECT_EQ(strip.row(0, kStride), stored_part(0, 0, kStride, true));
    EXPECT_EQ(strip.row(1, kStride), stored_part(1, 0, kStride, true));

    img.file->clear_log();
    guarded_buffer whole(5 * kStride);
    // The strip left the file at 1102. The whole read goes back to 1078 by itself, so no reopening
    // is needed before it.
    ASSERT_EQ(TWDLread_rows(img.handle, whole.data(), 5, kStride, 0, &status), RES_OK);
    EXPECT_EQ(img.file->log(), (strings{"seek(1078,0)=1078", "read(60)=60"}));
    EXPECT_EQ(whole.contents(), testbmp::pack_rows(8, 10, rows_10x5(), true));
}

namespace {

// An image with the request used to read it. The flags top_down and rle decide where a strip's
// rows belong in the joined result, so they must agree with how the file was built.
struct strip_case {
    const char *what;
    bytes file;
    int bits;
    int32_t width, height;
    bool top_down, rle;
    int32_t row_bytes, skip;  // row_bytes 0: the stride
};

std::vector<strip_case> strip_cases() {
    std::vector<strip_case> out;
    for (int bits : {1, 4, 8, 24}) {
        // A 24-bit row is built from 39 separate sample bytes, three for each of 13 pixels, so
        // each sample may take 256 values. The strides that follow are 4, 8, 16 and 40 bytes for
        // 1, 4, 8 and 24 bits.
        const int colours = bits == 24 ? 256 : 1 << bits;
        auto pic = testbmp::pattern(bits == 24 ? 39 : 13, 10, colours, uint32_t(bits));
        out.push_back(
            {"bottom-up", rowtest::plain_file(bits, pic), bits, 13, 10, false, false, 0, 0});
        if (bits == 8 || bits == 24) {
            out.push_back({"top-down", rowtest::plain_file(bits, pic, true), bits, 13, 10, true,
                           false, 0, 0});
        }
    }
    for (int bits : {8, 4}) {
        // The test below builds this picture again to get the expected pixels. Width, height,
        // colour count and the seed 3 must therefore stay the same in both places.
        const auto pic = testbmp::pattern(29, 10, bits == 8 ? 200 : 16, 3);
        const bytes file = rle_picture(bits, pic);
        // 29 pixels give a stride of 32 bytes at 8 bits and 16 at 4 bits. With a skip of 5 and a
        // full row width, the last five bytes of a host row lie past the stored row and must come
        // out as 0.
        out.push_back(
            {"run-length whole rows, skip applied", file, bits, 29, 10, false, true, 0, 5});
        // Seven bytes from byte 3 on: the window begins and ends inside the stored row, so runs
        // have to be clipped on both sides while the codes are followed to the end of the row.
        out.push_back({"run-length window", file, bits, 29, 10, false, true, 7, 3});
    }
    return out;
}

}  // namespace

// Strips of any height, put together, give the rows of one read of the whole
// image; that read gives the stored rows (the window of each: the stored
// row's bytes from skip on, 0 past the row).
TEST(Rows, StripsOfAnyHeightGiveTheWholeImage) {
    for (const strip_case &c : strip_cases()) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.bits) + " bits");
        testutil::opened_image img(c.file);
        ASSERT_TRUE(rowtest::ready(img));
        const int32_t stride = testbmp::stride_of(c.bits, c.width);
        const int32_t row_bytes = c.row_bytes != 0 ? c.row_bytes : stride;
        const size_t size = size_t(row_bytes) * size_t(c.height);
        status_info status{};

        guarded_buffer whole(size);
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        ASSERT_EQ(TWDLread_rows(img.handle, whole.data(), c.height, row_bytes, c.skip, &status),
                  RES_OK);
        // In the uncompressed files the pixel data are the last stride * height bytes, so they can
        // be taken from the end without knowing the size of the headers. For run-length files the
        // value is not used.
        const bytes stored(c.file.end() - long(size_t(stride) * size_t(c.height)), c.file.end());
        if (!c.rle) {
            EXPECT_EQ(whole.contents(), stored);
        }
        // Each height is below 10, since a request for all rows would take the whole-image path
        // instead. Heights such as 3, 4, 7 and 9 do not divide 10 and leave a shorter last strip:
        // 7 is followed by 3.
        for (int32_t height : {1, 2, 3, 4, 7, 9}) {
            SCOPED_TRACE("strips of " + std::to_string(height));
            // The fill of 0x11 would remain visible wherever a strip was copied to the wrong place
            // or left out.
            guarded_buffer joined(size, 0x11);
            // Opening again puts the file back at the first row to deliver. Within the loop below
            // nothing repositions it, so each strip depends on where the one before it stopped.
            ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
            for (int32_t top = 0; top < c.height; top += height) {
                const int32_t n = std::min(height, c.height - top);
                guarded_buffer strip(size_t(n) * size_t(row_bytes));
                ASSERT_EQ(TWDLread_rows(img.handle, strip.data(), n, row_bytes, c.skip, &status),
                          RES_OK);
                ASSERT_TRUE(strip.guards_intact());
                // Bottom-up strips go down the image from its top row; top-down
                // and run-length strips go on through the stored rows.
                const int32_t first = c.top_down || c.rle ? top : c.height - top - n;
                const bytes rows = strip.contents();
                std::copy(rows.begin(), rows.end(),
                          joined.data() + size_t(first) * size_t(row_bytes));
            }
            EXPECT_EQ(joined.contents(), whole.contents());
        }
        if (c.rle) {
            // Run-length results have no stored rows to be compared with, so the expected ones are
            // packed from the same pattern the file was encoded from.
            const bytes plain = testbmp::pack_rows(
                c.bits, c.width, testbmp::pattern(c.width, c.height, c.bits == 8 ? 200 : 16, 3));
            for (int32_t r = 0; r < c.height; ++r) {
                bytes want(size_t(row_bytes), 0);
                // The bound on the stored row leaves the rest of `want` at 0. With 8 bits, a skip
                // of 5 and 32 bytes per row, bytes 0 to 26 come from the row and 27 to 31 stay 0.
                for (int32_t i = 0; i < row_bytes && c.skip + i < stride; ++i) {
                    want[size_t(i)] = plain[size_t(r * stride + c.skip + i)];
                }
                EXPECT_EQ(whole.row(size_t(r), size_t(row_bytes)), want) << "row " << r;
            }
        }
    }
}

// Pixels past the image's width never reach the host, whatever its window:
// past the stored row the host's row gets 0, and the codes stay in step.
TEST(Rows, RunLengthWindowPastTheStoredRow) {
    bytes codes;
    for (int row = 0; row < 2; ++row) {
        // The count of 40 is even, so the absolute run needs no filler byte in 8-bit codes. The
        // first row holds the values 1 to 40 and the second 101 to 140, which makes a row that
        // slipped out of step recognisable.
        codes.insert(codes.end(), {0x00, 0x28});  // 40 pixels in a row of 8
        for (int i = 1; i <= 40; ++i) {
            codes.push_back(uint8_t(100 * row + i));
        }
        // The row number doubles as the escape code: 00 00 ends the line after the first row, and
        // 00 01 ends the bitmap after the second.
        codes.insert(codes.end(), {0x00, uint8_t(row)});
    }
    struct window_case {
        int32_t row_bytes, skip;
        bytes row0;
    };
    // The stored row has 8 bytes, valued 1 to 8 in the first row. A window of 6 from byte 6 on
    // therefore shows 7, 8 and four zeros. INT32_MAX - 6 is the largest skip whose window end,
    // skip + row_bytes, still fits 32 bits.
    const window_case cases[] = {
        {6, 20, bytes(6, 0)},
        {6, 6, {7, 8, 0, 0, 0, 0}},
        {6, 1000, bytes(6, 0)},
        {6, INT32_MAX - 6, bytes(6, 0)},
        {4, 2, {3, 4, 5, 6}},
        {8, 2, {3, 4, 5, 6, 7, 8, 0, 0}},
        {30, 0, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0,
                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const window_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.row_bytes) + " from " + std::to_string(c.skip));
        testutil::opened_image img(rowtest::rle_file(8, 8, 2, codes));
        ASSERT_TRUE(rowtest::ready(img));
        guarded_buffer buffer(size_t(2 * c.row_bytes));
        status_info status{};
        ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), 2, c.row_bytes, c.skip, &status),
                  RES_OK);
        EXPECT_EQ(buffer.row(0, size_t(c.row_bytes)), c.row0);
        // The second row carries the same pixels raised by 100. A 0 stays 0, because it stands for
        // a place past the stored row and not for a pixel.
        bytes row1 = c.row0;
        for (uint8_t &b : row1) {
            b = b != 0 ? uint8_t(b + 100) : 0;
        }
        EXPECT_EQ(buffer.row(1, size_t(c.row_bytes)), row1);
        EXPECT_TRUE(buffer.guards_intact());
        // Each row takes 2 + 40 + 2 = 44 code bytes, 88 together. They are fetched whatever the
        // window shows, even when it lies entirely past the row.
        EXPECT_EQ(img.file->getc_count, int64_t(codes.size()));
    }
}

namespace {

// Rows of 300 bytes, 12 of them, uncompressed or run-length.
bytes wide_file(bool rle) {
    // 300 is a multiple of 4, so a stored row has no padding and each row adds exactly 300 to the
    // progress count. With 12 rows, the tests here can read up to 11 and still stay on the strip
    // path.
    const auto pic = testbmp::pattern(300, 12, 200, 5);
    return rle ? rle_picture(8, pic) : rowtest::plain_file(8, pic);
}

}  // namespace

TEST(Rows, ProgressCountsBytesAndReportsPastTheInterval) {
    // Expected counters after one more row. `pending` gathers bytes that have not been reported,
    // `done` those that have.
    struct step {
        uint32_t pending, done;
        int32_t percent;  // -1: no report at this row
    };
    // Interval 1000, total 2500, one row of 300 bytes after the other.
    const step steps[] = {
        {300, 0, -1},    {600, 0, -1},     {900, 0, -1},     {200, 1200, 48},
        {500, 1200, -1}, {800, 1200, -1},  {100, 2300, 92},  {400, 2300, -1},
        {700, 2300, -1}, {1000, 2300, -1}, {300, 2500, 100},
    };
    for (bool rle : {false, true}) {
        SCOPED_TRACE(rle ? "run-length" : "uncompressed");
        testutil::opened_image img(wide_file(rle));
        ASSERT_TRUE(rowtest::ready(img));
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        // The same record is passed to all eleven calls, since the counts have to carry over from
        // one strip to the next.
        rowtest::progress_recorder progress(1000, 2500);
        size_t reports = 0;
        for (size_t i = 0; i < std::size(steps); ++i) {
            SCOPED_TRACE("row " + std::to_string(i + 1));
            guarded_buffer row(300);
            ASSERT_EQ(TWDLread_rows(img.handle, row.data(), 1, 300, 0, &progress.status), RES_OK);
            EXPECT_EQ(progress.status.pending, steps[i].pending);
            EXPECT_EQ(progress.status.done, steps[i].done);
            if (steps[i].percent < 0) {
                EXPECT_EQ(progress.reports.size(), reports);
                continue;
            }
            // The number of reports goes up by exactly one, so a row that passes the interval does
            // not report twice.
            ASSERT_EQ(progress.reports.size(), ++reports);
            const auto &report = progress.reports.back();
            EXPECT_EQ(report.percent, steps[i].percent);
            EXPECT_EQ(report.arg3, 0x5A5A);
            EXPECT_EQ(report.done, steps[i].done);  // counted before the call
        }

        // The same rows in one call report the same.
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        // A fresh record starts again from 0. Eleven of twelve rows still form a strip; asking for
        // twelve would take an uncompressed image to the single read that reports nothing.
        rowtest::progress_recorder once(1000, 2500);
        guarded_buffer rows(11 * 300);
        ASSERT_EQ(TWDLread_rows(img.handle, rows.data(), 11, 300, 0, &once.status), RES_OK);
        ASSERT_EQ(once.reports.size(), 3u);
        EXPECT_EQ(once.reports[0].percent, 48);
        EXPECT_EQ(once.reports[1].percent, 92);
        EXPECT_EQ(once.reports[2].percent, 100);
        EXPECT_EQ(once.status.pending, 300u);
        EXPECT_EQ(once.status.done, 2500u);
    }
}

// A host that leaves interval or total 0 gets reports, never a division by 0.
TEST(Rows, ProgressWithZeroIntervalOrTotal) {
    for (const auto &[interval, total] : {std::pair{0u, 2500u}, {1000u, 0u}, {0u, 0u}}) {
        SCOPED_TRACE(std::to_string(interval) + ", " + std::to_string(total));
        testutil::opened_image img(wide_file(false));
        ASSERT_TRUE(rowtest::ready(img));
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        rowtest::progress_recorder progress(interval, total);
        // Four rows make 1200 bytes, enough to pass the interval of 1000 in the case where only
        // the total is 0, so a report is due in all three combinations.
        guarded_buffer rows(4 * 300);
        ASSERT_EQ(TWDLread_rows(img.handle, rows.data(), 4, 300, 0, &progress.status), RES_OK);
        ASSERT_FALSE(progress.reports.empty());
        for (const auto &report : progress.reports) {
            EXPECT_GE(report.percent, 0);
            EXPECT_LE(report.percent, 100);
        }
        // The cap holds for a total of 0 as well: done then stays 0 even though rows are being
        // counted.
        EXPECT_LE(progress.status.done, total);
    }
}

// Sums and percentages of large jobs are exact, where 32-bit arithmetic
// would wrap.
TEST(Rows, ProgressOfLargeJobs) {
    struct large_case {
        uint32_t total, done, pending;
        uint32_t done_after;
        int32_t percent;
    };
    // In the first case 900 + 300 = 1200 bytes are added, giving 50001200; times 100 that is about
    // 5 thousand million, more than 32 bits hold. In the second, the sum would pass UINT32_MAX by
    // 433, so done stops at the total, at 100 percent.
    const large_case cases[] = {
        {100000000u, 50000000u, 900u, 50001200u, 50},
        {UINT32_MAX, UINT32_MAX - 767u, 900u, UINT32_MAX, 100},
    };
    for (const large_case &c : cases) {
        SCOPED_TRACE(c.total);
        testutil::opened_image img(wide_file(false));
        ASSERT_TRUE(rowtest::ready(img));
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        rowtest::progress_recorder progress(1000, c.total);
        // Both counters belong to the caller and may be preset. That stands in for a job of 100 MB
        // or 4 GB without a file of that size.
        progress.status.done = c.done;
        progress.status.pending = c.pending;
        guarded_buffer row(300);
        ASSERT_EQ(TWDLread_rows(img.handle, row.data(), 1, 300, 0, &progress.status), RES_OK);
        ASSERT_EQ(progress.reports.size(), 1u);
        EXPECT_EQ(progress.reports[0].percent, c.percent);
        EXPECT_EQ(progress.status.done, c.done_after);
        EXPECT_EQ(progress.status.pending, 200u);
    }
}

TEST(Rows, CancelKeepsDeliveredRowsAndTheErrorText) {
    for (bool rle : {false, true}) {
        SCOPED_TRACE(rle ? "run-length" : "uncompressed");
        const bytes file = wide_file(rle);
        testutil::opened_image img(file);
        ASSERT_TRUE(rowtest::ready(img));
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        // The deliberate failure puts a known text in place. Cancelling returns its own code but
        // must not replace that text, which is checked after the read.
        ASSERT_EQ(TWDLset_row(0, 0), RES_BAD_HANDLE);  // leaves a text to keep
        // The number of live memory blocks before the read. The cancelled call has to come back to
        // the same number, so leaving early must not leave a block behind.
        const size_t blocks = twp_global_live_count();

        rowtest::progress_recorder progress(1000, 2500);
        // Cancels at the first report, which is due after the fourth of the six rows: 4 * 300 =
        // 1200 is the first sum past 1000.
        progress.cancel_at = 1;
        guarded_buffer buffer(6 * 300, 0x99);
        EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), 6, 300, 0, &progress.status),
                  RES_CANCELLED);
        EXPECT_EQ(error_text(), testtexts::kBadHandle);
        ASSERT_EQ(progress.reports.size(), 1u);
        EXPECT_EQ(progress.reports[0].percent, 48);
        EXPECT_EQ(progress.status.done, 1200u);
        // A report that is not cancelled would leave 200 here. A caller that goes on with the same
        // record after a cancel therefore starts from the full 1200.
        EXPECT_EQ(progress.status.pending, 1200u);  // no remainder taken on cancel
        EXPECT_EQ(twp_global_live_count(), blocks);

        // Four rows were delivered: the top four of a bottom-up strip fill the
        // buffer from its last row, run-length rows fill it from its first.
        const bytes stored = testbmp::pack_rows(8, 300, testbmp::pattern(300, 12, 200, 5));
        for (size_t r = 0; r < 6; ++r) {
            const bool delivered = rle ? r < 4 : r >= 2;
            // The strip covers the top six of twelve rows, which are stored rows 6 to 11. Buffer
            // row 2 thus corresponds to stored row 8, the lowest one delivered before the cancel.
            // Run-length strips start at stored row 0.
            const size_t stored_row = rle ? r : 12 - 6 + r;
            const bytes expected = delivered ? bytes(stored.begin() + long(stored_row * 300),
                                                     stored.begin() + long(stored_row * 300 + 300))
                                             : bytes(300, 0x99);
            EXPECT_EQ(buffer.row(r, 300), expected) << "buffer row " << r;
        }
        EXPECT_TRUE(buffer.guards_intact());
    }
}

TEST(Rows, NullProgressProcedureOnlyCounts) {
    for (bool rle : {false, true}) {
        SCOPED_TRACE(rle ? "run-length" : "uncompressed");
        testutil::opened_image img(wide_file(rle));
        ASSERT_TRUE(rowtest::ready(img));
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        // Done starts at 5 and pending at 7. Three rows add 900 bytes to pending, 7 + 900 = 907;
        // as no report takes place, nothing moves over to done.
        status_info status{nullptr, 1, 1, 5, 7, 0, 0};
        guarded_buffer buffer(3 * 300);
        ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), 3, 300, 0, &status), RES_OK);
        EXPECT_EQ(status.pending, 907u);
        EXPECT_EQ(status.done, 5u);
    }
}

// Requests whose counts are negative or whose buffer size does not fit 32
// bits are refused before anything is read or written.
TEST(Rows, ReadRowsRefusesNegativeAndOverflowingCounts) {
    struct request {
        int32_t count, row_bytes, skip;
    };
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, and INT32_MAX * 2 fits 32 bits only
    // without a sign. Counts of 5 equal the image height and so test the whole-image path. Six
    // rows are one too many, and INT32_MAX rows of 0 bytes must be refused although their product
    // is 0.
    const request requests[] = {
        {-1, 12, 0},       {INT32_MIN, 12, 0}, {2, -1, 0},        {5, -12, 0},
        {2, 12, -1},       {2, 12, INT32_MIN}, {65536, 65536, 0}, {INT32_MAX, 2, 0},
        {2, INT32_MAX, 0}, {5, INT32_MAX, 0},  {6, 12, 0},        {INT32_MAX, 0, 0},
    };
    const bytes files[] = {rowtest::plain_file(8, rows_10x5()),
                           rle_picture(8, testbmp::pattern(10, 5, 200))};
    for (const bytes &file : files) {
        testutil::opened_image img(file);
        ASSERT_TRUE(rowtest::ready(img));
        for (const request &r : requests) {
            SCOPED_TRACE(std::to_string(r.count) + " x " + std::to_string(r.row_bytes) + " from " +
                         std::to_string(r.skip));
            // The buffer is smaller than several of the requests claim, so its fill and its guards
            // would show a write made before the check.
            guarded_buffer buffer(64, 0x99);
            rowtest::progress_recorder progress(1, 10);
            EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), r.count, r.row_bytes, r.skip,
                                    &progress.status),
                      RES_UNSUPPORTED);
            EXPECT_EQ(error_text(), testtexts::kReadError);
            EXPECT_EQ(buffer.contents(), bytes(64, 0x99));
            EXPECT_TRUE(buffer.guards_intact());
            EXPECT_EQ(progress.status.pending, 0u);
        }
        // Looked at after the full list of requests: no refusal moved the file, for uncompressed
        // and run-length images alike.
        EXPECT_TRUE(img.file->calls.empty());
    }
}

// A file that ends inside the rows: what the read did not fill is 0, the read
// fails, and rows delivered before stay.
TEST(Rows, ShortUncompressedReadsAreNoticed) {
    // How much of the pixel data survives and what each buffer row must hold afterwards. The rows
    // are listed in buffer order, which for a bottom-up strip is the reverse of the order they are
    // read in.
    struct short_case {
        const char *what;
        bool top_down;
        size_t file_bytes;  // bytes of the pixel data kept
        int32_t count;
        std::vector<bytes> rows;  // the buffer afterwards
    };
    const auto zeros = [](int n) { return bytes(size_t(n), 0); };
    // Takes its first argument by value, so the shared pixel rows are not altered when the zeros
    // are appended.
    const auto join = [](bytes a, const bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // 30 bytes are two full rows and 6 bytes of the third. In the second case 4 * 12 + 5 bytes cut
    // the top row, which a bottom-up strip reads first: it lands in the last buffer row, and the
    // two rows below it become 0 although the file holds them, because reading stops at the
    // failure.
    const short_case cases[] = {
        {"whole image",
         false,
         30,
         5,
         {stored_part(0, 0, 12), stored_part(1, 0, 12), join(stored_part(2, 0, 6), zeros(6)),
          zeros(12), zeros(12)}},
        {"top row of a strip: the rows below it get 0 too",
         false,
         4 * 12 + 5,
         3,
         {zeros(12), zeros(12), join(stored_part(4, 0, 5), zeros(7))}},
        {"third row of a top-down strip",
         true,
         2 * 12 + 7,
         4,
         {stored_part(0, 0, 12, true), stored_part(1, 0, 12, true),
          join(stored_part(2, 0, 7, true), zeros(5)), zeros(12)}},
        {"first row of a top-down strip", true, 0, 3, {zeros(12), zeros(12), zeros(12)}},
    };
    for (const short_case &c : cases) {
        SCOPED_TRACE(c.what);
        bytes file = rowtest::plain_file(8, rows_10x5(), c.top_down);
        // Cuts the file after the headers plus the pixel bytes to be kept. The headers still
        // announce five rows, so the loss shows up only when the rows are read.
        file.resize(kPixels + c.file_bytes);
        testutil::opened_image img(file);
        ASSERT_TRUE(rowtest::ready(img));
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        // The fill of 0x99 distinguishes bytes that were set to 0 from bytes that were simply left
        // alone.
        guarded_buffer buffer(size_t(c.count) * kStride, 0x99);
        status_info status{};
        EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), c.count, kStride, 0, &status),
                  RES_FILE_ERROR);
        EXPECT_EQ(error_text(), testtexts::kEndOfFile);
        for (size_t r = 0; r < c.rows.size(); ++r) {
            EXPECT_EQ(buffer.row(r, kStride), c.rows[r]) << "buffer row " << r;
        }
        EXPECT_TRUE(buffer.guards_intact());
    }
}

// A strip that fails on a file that ends early leaves the file where the
// whole strip would have: at the start of the row below it. The next strip
// continues from there, and the rows the image has left count from there.
TEST(Rows, FailedStripLeavesTheFileAfterTheStrip) {
    constexpr int32_t kWidth = 10, kHeight = 8, kStrip = 4;
    // One way for the first strip of four rows to meet the end of the file. `failing` follows from
    // `kept`, and the assertions further down check that the two agree.
    struct failed_case {
        const char *what;
        int bits;  // 8, or 16 converted to 24-bit rows by the extended build
        bool top_down;
        size_t kept;      // bytes of the pixel data the file holds
        int32_t failing;  // the strip's row (from the top) the file ends in
    };
    // Stored rows take 12 bytes at 8 bits and 20 at 16 bits. Keeping 7 * 12 + 5 bytes leaves 5
    // bytes of the last stored row, the top one when bottom-up; keeping 12 + 5 leaves 5 bytes of
    // the second row when top-down.
    const failed_case cases[] = {
        {"bottom-up: the file ends inside the top row", 8, false, 7 * 12 + 5, 0},
        {"top-down: the file ends inside the second row", 8, true, 12 + 5, 1},
        {"converted 16-bit, bottom-up: the file ends inside the top row", 16, false, 7 * 20 + 6, 0},
    };
    std::vector<std::vector<uint32_t>> pixels16(static_cast<size_t>(kHeight),
                                                std::vector<uint32_t>(static_cast<size_t>(kWidth)));
    for (size_t r = 0; r < pixels16.size(); ++r) {
        for (size_t x = 0; x < size_t(kWidth); ++x) {
            // Steps of 97 give each of the 80 pixels a value of its own.
            pixels16[r][x] = uint32_t(0x1234 + 97 * (r * size_t(kWidth) + x)) & 0xFFFFu;
        }
    }
    for (const failed_case &c : cases) {
        if (c.bits == 16 && !testutil::kExtendedBuild) {
            continue;
        }
        SCOPED_TRACE(c.what);
        const bytes full =
            c.bits == 8
                ? rowtest::plain_file(8, testbmp::pattern(kWidth, kHeight, 256, 4), c.top_down)
                : testbmp::make_bmp(
                      testbmp::masked_layout(16, 40, 0, std::nullopt, pixels16, c.top_down));
        // The offset is taken from the file, as the 8-bit and 16-bit layouts have different
        // headers before the pixels.
        const int64_t off = rowtest::off_bits(full);
        const int32_t stride = testbmp::stride_of(c.bits, kWidth);
        // The host's row and the stored row differ in size for converted images: 10 pixels take 20
        // bytes in the file and 32 in the buffer. Positions must be computed with `stride`, buffer
        // places with `row_bytes`.
        const int32_t row_bytes = c.bits == 8 ? stride : testbmp::stride_of(24, kWidth);
        const bytes file = testbmp::cut(full, size_t(off) + c.kept);
        // Where row r (from the top) is stored, and how
        // much of it the file holds.
        const auto position = [&](int32_t r) {
            // Bottom-up, row 0 lies at off + 7 * 12 and row 4, the one below the strip, at off + 3
            // * 12. Top-down, row 4 lies at off + 4 * 12.
            return off + int64_t(c.top_down ? r : kHeight - 1 - r) * stride;
        };
        const auto held = [&](int32_t r) {
            // The lower clamp matters for rows that start past the end of the file. In the
            // top-down case only 17 bytes are kept, so row 4 at offset 48 would otherwise give
            // -31.
            return std::clamp<int64_t>(int64_t(file.size()) - position(r), 0, stride);
        };
        ASSERT_LT(held(c.failing), stride);
        // The row before the failing one must be complete. When the failing row is the first there
        // is none before it, and the comparison becomes one of a value with itself.
        ASSERT_EQ(held(c.failing - 1 < 0 ? c.failing : c.failing - 1),
                  c.failing == 0 ? held(c.failing) : stride);

        testutil::opened_image img(file);
        ASSERT_TRUE(rowtest::ready(img));
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        img.file->clear_log();
        guarded_buffer strip(size_t(kStrip * row_bytes), 0x99);
        status_info status{};
        EXPECT_EQ(TWDLread_rows(img.handle, strip.data(), kStrip, row_bytes, 0, &status),
                  RES_FILE_ERROR);
        EXPECT_EQ(error_text(), testtexts::kEndOfFile);
        // The rows read hold what the file holds, the
        // others are 0.
        for (int32_t k = 0; k < kStrip; ++k) {
            // `k` counts the strip's rows in the order they are read, from the top. Up to the
            // failing row the file's bytes are expected, after it only zeros, even where the file
            // does hold the row.
            bytes want(size_t(row_bytes), 0);
            if (c.bits == 16 && k <= c.failing) {
                continue;  // converted pixels:
                           // ExtendedForms checks them
            }
            for (int64_t j = 0; k <= c.failing && j < held(k); ++j) {
                want[size_t(j)] = file[size_t(position(k) + j)];
            }
            // A bottom-up strip is filled from its last buffer row, so the top row, k = 0, sits at
            // index 3.
            const size_t index = size_t(c.top_down ? k : kStrip - 1 - k);
            EXPECT_EQ(strip.row(index, size_t(row_bytes)), want) << "row " << k;
        }
        EXPECT_TRUE(strip.guards_intact());
        const std::string below = std::to_string(position(kStrip));
        ASSERT_FALSE(img.file->calls.empty());
        EXPECT_EQ(img.file->calls.back().str(), "seek(" + below + ",0)=" + below);
        // The position holds even where the file ends before it: in the top-down case the strip's
        // end lies 48 bytes into the pixel data, while only 17 are there.
        EXPECT_EQ(img.file->position, position(kStrip));

        // Rows past the bottom of the image, counted
        // from the row below the strip.
        img.file->clear_log();
        // Five rows are requested where 8 - 4 = 4 remain. The refusal without any host call shows
        // that the failed strip still counts as four rows passed.
        guarded_buffer past(size_t((kHeight - kStrip + 1) * row_bytes), 0x99);
        EXPECT_EQ(
            TWDLread_rows(img.handle, past.data(), kHeight - kStrip + 1, row_bytes, 0, &status),
            RES_UNSUPPORTED);
        EXPECT_EQ(error_text(), testtexts::kReadError);
        EXPECT_TRUE(img.file->calls.empty());
        EXPECT_EQ(past.contents(), bytes(past.size(), 0x99));

        // The next strip reads the row below the strip.
        guarded_buffer next(size_t(row_bytes), 0x99);
        // In the bottom-up cases the rows below the cut one are complete, so reading can go on
        // with success. In the top-down case row 4 lies wholly past the end and the call fails
        // again.
        EXPECT_EQ(TWDLread_rows(img.handle, next.data(), 1, row_bytes, 0, &status),
                  held(kStrip) == stride ? RES_OK : RES_FILE_ERROR);
        // One row further on, also after a second failure. For the 8-bit bottom-up case this is
        // off + 2 * 12.
        const std::string after = std::to_string(position(kStrip + 1));
        EXPECT_EQ(img.file->log(),
                  (strings{"seek(0,1)=" + below,
                           "read(" + std::to_string(stride) + ")=" + std::to_string(held(kStrip)),
                           "seek(" + after + ",0)=" + after}));
        if (c.bits == 8) {
            bytes want(size_t(row_bytes), 0);
            for (int64_t j = 0; j < held(kStrip); ++j) {
                // Bytes the file lacks stay 0 in `want`; in the top-down case that is the entire
                // row.
                want[size_t(j)] = file[size_t(position(kStrip) + j)];
            }
            EXPECT_EQ(next.contents(), want);
        }

        // And the rows that are left after it.
        const int32_t left = kHeight - kStrip - 1;
        bool all_held = true;
        for (int32_t r = kStrip + 1; r < kHeight; ++r) {
            all_held = all_held && held(r) == stride;
        }
        guarded_buffer rest(size_t(left * row_bytes));
        EXPECT_EQ(TWDLread_rows(img.handle, rest.data(), left, row_bytes, 0, &status),
                  all_held ? RES_OK : RES_FILE_ERROR);
        EXPECT_TRUE(next.guards_intact() && rest.guards_intact());
    }
}

TEST(Rows, HostThatReadsShortMidFileIsNoticed) {
    testutil::opened_image img(rowtest::plain_file(8, rows_10x5()));
    ASSERT_TRUE(rowtest::ready(img));
    ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
    // The file is complete, but the host hands over at most 5 bytes per read. A read that returns
    // less than was asked for counts as the end of the file; it is not continued with a second
    // read.
    img.file->max_read = 5;
    guarded_buffer buffer(2 * kStride, 0x99);
    status_info status{};
    EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), 2, kStride, 0, &status), RES_FILE_ERROR);
    EXPECT_EQ(error_text(), testtexts::kEndOfFile);
    bytes top = stored_part(4, 0, 5);
    // The first row read is the top one, in the last buffer row: 5 bytes arrived, and the
    // remaining 7 must be 0 rather than the old fill.
    top.resize(kStride, 0);
    EXPECT_EQ(buffer.row(1, kStride), top);
    EXPECT_EQ(buffer.row(0, kStride), bytes(kStride, 0));  // not reached
}

TEST(Rows, BadHandleTouchesNothing) {
    testutil::opened_image img(rowtest::plain_file(8, rows_10x5()));
    ASSERT_TRUE(rowtest::ready(img));
    const twdl_handle freed = img.handle;
    ASSERT_EQ(TWDLclose_image(freed), RES_OK);
    img.result = 0;  // already freed
    // A handle of 0 and one that was valid until it was closed must be told apart from live ones
    // in the same way, before the buffer, the status or the file is used.
    for (twdl_handle handle : {twdl_handle(0), freed}) {
        guarded_buffer buffer(kStride, 0x99);
        status_info status{};
        EXPECT_EQ(TWDLread_rows(handle, buffer.data(), 1, kStride, 0, &status), RES_BAD_HANDLE);
        EXPECT_EQ(error_text(), testtexts::kBadHandle);
        EXPECT_EQ(buffer.contents(), bytes(kStride, 0x99));
        EXPECT_EQ(status.pending, 0u);
        EXPECT_EQ(TWDLset_row(handle, 1), RES_BAD_HANDLE);
    }
}

// Run-length rows are decoded straight into the host's rows and skipped rows
// into nothing: they need no memory of the module, however wide the image.
TEST(Rows, RunLengthRowsNeedNoMemory) {
    const auto pic = testbmp::pattern(10, 5, 200);
    testutil::opened_image img(rle_picture(8, pic));
    ASSERT_TRUE(rowtest::ready(img));
    guarded_buffer buffer(kStride, 0x99);
    status_info status{};
    // Makes the module's allocations fail from here on. The image is opened before this, since
    // only positioning and decoding are meant to work without memory.
    twp_global_fail_after(0);
    const int32_t set = TWDLset_row(img.handle, 1);
    const int32_t read = TWDLread_rows(img.handle, buffer.data(), 1, kStride, 0, &status);
    // Switched back before any result is checked; the two return values are kept in locals for
    // that reason, so the rest of the test and the clean-up run with allocation working.
    twp_global_fail_after(-1);
    EXPECT_EQ(set, RES_OK);
    EXPECT_EQ(read, RES_OK);
    // Row 1 of the codes is the second row from the bottom.
    EXPECT_EQ(buffer.contents(), testbmp::pack_rows(8, 10, {pic[3]}));
}

// A host may ask for no rows without a buffer; nothing is read, and no row
// address is formed (the sanitized build checks the latter).
TEST(Rows, ReadOfNoRowsNeedsNoBuffer) {
    // One file for each way of placing rows. The bottom-up one is the delicate case: its strip
    // starts at the last buffer row, which for a count of 0 would be one row of 12 bytes before
    // the null pointer.
    const bytes files[] = {rowtest::plain_file(8, rows_10x5()),
                           rowtest::plain_file(8, rows_10x5(), true),
                           rle_picture(8, testbmp::pattern(10, 5, 200))};
    for (const bytes &file : files) {
        testutil::opened_image img(file);
        ASSERT_TRUE(rowtest::ready(img));
        status_info status{};
        EXPECT_EQ(TWDLread_rows(img.handle, nullptr, 0, kStride, 0, &status), RES_OK);
        EXPECT_TRUE(img.file->calls.empty());
        EXPECT_EQ(status.pending, 0u);
    }
}
