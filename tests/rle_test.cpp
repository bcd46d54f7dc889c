// Run-length decoding through TWDLread_rows and TWDLset_row: the code tables
// of both decoders, deltas, end of bitmap, bounded writes, the end of the
// stream, and the decoding state kept across calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "expected_texts.h"
#include "row_test_util.h"

using rowtest::bytes;
using rowtest::guarded_buffer;
using testbmp::hex;
using testutil::error_text;

namespace {

// Bytes after the codes of every table case: a row that a decoder reading on
// too far would consume.
const bytes kTail = {0x04, 0x77, 0x00, 0x00};

struct code_case {
    const char *what;
    int32_t width, height;
    bytes codes;
    uint8_t host_fill;  // what the host's buffer holds before the read
    bytes rows;         // the buffer afterwards: stored rows, bottom row first
    int64_t consumed;   // bytes fetched with getc
};

// Decodes all rows straight into a guarded host buffer (row_bytes == stride).
void check_codes(int bits, const code_case &c) {
    SCOPED_TRACE(c.what);
    bytes codes = c.codes;
    codes.insert(codes.end(), kTail.begin(), kTail.end());
    testutil::opened_image img(rowtest::rle_file(bits, c.width, c.height, codes));
    ASSERT_TRUE(rowtest::ready(img));
    const int32_t stride = testbmp::stride_of(bits, c.width);
    ASSERT_EQ(c.rows.size(), size_t(stride) * size_t(c.height));
    guarded_buffer buffer(c.rows.size(), c.host_fill);
    status_info status{};
    EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), c.height, stride, 0, &status), RES_OK);
    EXPECT_EQ(buffer.contents(), c.rows);
    EXPECT_TRUE(buffer.guards_intact());
    EXPECT_EQ(img.file->getc_count, c.consumed);
    EXPECT_EQ(img.file->log("read").size() + img.file->log("seek").size(), 0u);
}

}  // namespace

TEST(RunLength, Rle8CodeTable) {
    // clang-format off
    const code_case cases[] = {
        {"encoded run", 3, 1, hex("03 41 00 00"), 0, hex("41 41 41 00"), 4},
        {"odd absolute run and its filler", 3, 1, hex("00 03 0A 0B 0C 00 00 00"), 0, hex("0A 0B 0C 00"), 8},
        {"even absolute run, no filler", 4, 1, hex("00 04 01 02 03 04 00 00"), 0, hex("01 02 03 04"), 8},
        {"encoded and absolute runs mixed", 6, 1, hex("02 07 00 03 01 02 03 00 01 09 00 00"), 0, hex("07 07 01 02 03 09 00 00"), 12},
        {"short row in a reused host buffer", 4, 1, hex("02 05 00 00"), 0xFF, hex("05 05 00 00"), 4},
        {"run of 00 over a row of FF", 4, 1, hex("04 00 00 00"), 0xFF, hex("00 00 00 00"), 4},
        {"delta to the right", 5, 1, hex("01 AA 00 02 02 00 01 BB 00 00"), 0, hex("AA 00 00 BB 00 00 00 00"), 10},
        {"delta one row up keeps the column", 4, 2, hex("01 AA 00 02 01 01 01 BB 00 01"), 0, hex("AA 00 00 00 00 00 BB 00"), 10},
        {"delta over a whole row", 4, 3, hex("01 AA 00 02 00 02 01 BB 00 01"), 0x55, hex("AA 00 00 00 00 00 00 00 00 BB 00 00"), 10},
        {"delta past the end of the row clips", 4, 1, hex("01 AA 00 02 FF 00 01 BB 00 00"), 0, hex("AA 00 00 00"), 10},
        {"delta past the top of the image ends it", 4, 2, hex("01 AA 00 02 00 05"), 0x55, hex("AA 00 00 00 00 00 00 00"), 6},
        {"end of bitmap ends the image", 4, 3, hex("02 CC 00 01"), 0x55, hex("CC CC 00 00 00 00 00 00 00 00 00 00"), 4},
        {"surplus pixels of a run dropped, codes kept in step", 4, 2, hex("02 33 00 00 06 11 01 22 00 01"), 0x55, hex("33 33 00 00 11 11 11 11"), 10},
        {"pixels of an absolute run past the width dropped, codes kept in step", 2, 2, hex("01 09 00 00 00 05 01 02 03 04 05 00 00 01"), 0, hex("09 00 00 00 01 02 00 00"), 14},
        {"pixels of a run past the width never reach the row's padding", 1, 1, hex("0C 07 00 00"), 0x55, hex("07 00 00 00"), 4},
    };
    // clang-format on
    for (const code_case &c : cases) {
        check_codes(8, c);
    }
}

TEST(RunLength, Rle4CodeTable) {
    // clang-format off
    const code_case cases[] = {
        {"encoded run", 3, 1, hex("03 12 00 00"), 0, hex("12 10 00 00"), 4},
        {"run after an odd run starts with the high nibble of its value", 5, 1, hex("03 12 02 34 00 00"), 0, hex("12 13 40 00"), 6},
        {"long run from a low nibble fills the bytes between its ends", 8, 1, hex("01 A0 06 12 00 00"), 0, hex("A1 21 21 20"), 6},
        {"long run from a low nibble cut at the end of the row", 8, 1, hex("01 A0 0A 12 00 00"), 0, hex("A1 21 21 21"), 6},
        {"absolute run of two bytes, no filler", 3, 1, hex("00 03 AB C0 00 00"), 0, hex("AB C0 00 00"), 6},
        {"absolute run of three bytes and its filler", 5, 1, hex("00 05 AB CD E0 00 00 00"), 0, hex("AB CD E0 00"), 8},
        {"absolute run starting in a low nibble", 4, 1, hex("01 A0 00 03 12 30 00 00"), 0, hex("A1 23 00 00"), 8},
        {"low nibble of the last absolute byte unused", 3, 1, hex("00 03 12 3F 00 00"), 0, hex("12 30 00 00"), 6},
        {"reused host buffer is not combined with the pixels", 3, 1, hex("03 12 00 00"), 0x55, hex("12 10 00 00"), 4},
        {"delta one row up keeps the column", 8, 2, hex("01 F0 00 02 05 01 01 E0 00 01"), 0, hex("F0 00 00 00 00 00 00 E0"), 10},
        {"delta to the right", 8, 1, hex("01 30 00 02 03 00 02 45 00 00"), 0, hex("30 00 45 00"), 10},
        {"end of bitmap ends the image", 8, 2, hex("01 F0 00 01"), 0x55, hex("F0 00 00 00 00 00 00 00"), 4},
        {"surplus nibbles dropped, codes kept in step", 8, 2, hex("02 77 00 00 0A 12 01 30 00 01"), 0x55, hex("77 00 00 00 12 12 12 12"), 10},
        {"nibbles of an absolute run past the width dropped", 2, 1, hex("00 0B 11 22 33 44 55 66 00 00"), 0, hex("11 00 00 00"), 10},
        {"odd width: the low nibble of the last pixel's byte stays 0", 3, 1, hex("05 AB 00 00"), 0x55, hex("AB A0 00 00"), 4},
    };
    // clang-format on
    for (const code_case &c : cases) {
        check_codes(4, c);
    }
}

namespace {

// Files whose pixels are given by the format's rules: a delta moves the
// position dx pixels right and dy rows up, leaving the pixels it passes over
// 0; end of bitmap leaves every further pixel 0.
struct decoded_file {
    const char *what;
    int bits;
    bytes codes;
    std::vector<bytes> pixels;  // top row first
};

std::vector<decoded_file> decoded_files() {
    return {
        {"8-bit deltas",
         8,
         {0x03, 0x01, 0x00, 0x02, 0x02, 0x01,  // row 0: 1 1 1, then 2 right and 1 up
          0x01, 0x02, 0x00, 0x00,              // row 1 from pixel 5
          0x00, 0x02, 0x01, 0x01,              // row 2: 1 right and 1 up
          0x00, 0x03, 0x07, 0x08, 0x09, 0x00,  // row 3 from pixel 1
          0x00, 0x01},
         {{0, 7, 8, 9, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 2}, {1, 1, 1, 0, 0, 0}}},
        {"4-bit deltas",
         4,
         {0x02, 0x12, 0x00, 0x02, 0x03, 0x02,  // row 0: 1 2, then 3 right and 2 up
          0x03, 0xAB, 0x00, 0x00,              // row 2 from pixel 5
          0x00, 0x04, 0xCD, 0xEF, 0x00, 0x00,  // row 3
          0x00, 0x01},
         {{0, 0, 0, 0, 0, 0, 0, 0},
          {0xC, 0xD, 0xE, 0xF, 0, 0, 0, 0},
          {0, 0, 0, 0, 0, 0xA, 0xB, 0xA},
          {0, 0, 0, 0, 0, 0, 0, 0},
          {1, 2, 0, 0, 0, 0, 0, 0}}},
        {"8-bit, codes ending after two of four rows",
         8,
         {0x04, 0x05, 0x00, 0x00, 0x02, 0x06, 0x00, 0x01},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {6, 6, 0, 0}, {5, 5, 5, 5}}},
        {"4-bit, end of bitmap right after an end of line",
         4,
         {0x04, 0x5A, 0x00, 0x00, 0x00, 0x01},
         {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {5, 0xA, 5, 0xA, 0}}},
    };
}

bytes file_of(const decoded_file &f, size_t prefix = 0) {
    return rowtest::rle_file(f.bits, int32_t(f.pixels[0].size()), int32_t(f.pixels.size()), f.codes,
                             prefix);
}

}  // namespace

TEST(RunLength, DeltaAndEarlyEndFilesGiveTheirPixels) {
    for (const decoded_file &f : decoded_files()) {
        SCOPED_TRACE(f.what);
        testutil::opened_image img(file_of(f));
        ASSERT_TRUE(rowtest::ready(img));
        const auto height = int32_t(f.pixels.size());
        const int32_t stride = testbmp::stride_of(f.bits, int32_t(f.pixels[0].size()));
        guarded_buffer buffer(size_t(height) * size_t(stride), 0x99);
        status_info status{};
        ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), height, stride, 0, &status), RES_OK);
        EXPECT_EQ(buffer.contents(),
                  testbmp::pack_rows(f.bits, int32_t(f.pixels[0].size()), f.pixels));
        EXPECT_EQ(img.file->getc_count, int64_t(f.codes.size()));
        EXPECT_TRUE(buffer.guards_intact());
    }
}

// The fixture encoder's two ways of writing a run of one 4-bit pixel (its
// value in both nibbles, or in the high one alone), each row ended by an end
// of line, decode to the pixels they were made from.
TEST(RunLength, FixtureEncoderRowsDecodeToTheirPixels) {
    const int32_t width = 37, height = 5;
    for (const int bits : {8, 4}) {
        const std::vector<bytes> rows = testbmp::pattern(width, height, 1 << bits, 3);
        bytes styles[2];
        for (const bool repeat : {true, false}) {
            SCOPED_TRACE(std::to_string(bits) + (repeat ? " bits, nibble repeated" : " bits"));
            bytes &codes = styles[repeat ? 1 : 0];
            for (size_t r = rows.size(); r-- > 0;) {
                testbmp::append_rle_row(codes, rows[r].data(), rows[r].size(), bits, repeat);
                codes.insert(codes.end(), {0, 0});
            }
            codes.insert(codes.end(), {0, 1});
            testutil::opened_image img(rowtest::rle_file(bits, width, height, codes));
            ASSERT_TRUE(rowtest::ready(img));
            const int32_t stride = testbmp::stride_of(bits, width);
            guarded_buffer buffer(size_t(height) * size_t(stride), 0x99);
            status_info status{};
            ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), height, stride, 0, &status), RES_OK);
            EXPECT_EQ(buffer.contents(), testbmp::pack_rows(bits, width, rows));
            // The last row's end of line completes the image: the end of
            // bitmap after it is not fetched.
            EXPECT_EQ(img.file->getc_count, int64_t(codes.size()) - 2);
        }
        // Only 4-bit runs of one pixel differ between the two.
        EXPECT_EQ(styles[0] == styles[1], bits == 8);
    }
}

TEST(RunLength, RowsAfterTheEndOfBitmapComeWithoutReading) {
    const decoded_file f = decoded_files()[2];
    testutil::opened_image img(file_of(f));
    ASSERT_TRUE(rowtest::ready(img));
    guarded_buffer first(8), rest(8, 0x42);
    status_info status{};
    ASSERT_EQ(TWDLread_rows(img.handle, first.data(), 2, 4, 0, &status), RES_OK);
    const int64_t fetched = img.file->getc_count;
    EXPECT_EQ(fetched, 8);
    ASSERT_EQ(TWDLread_rows(img.handle, rest.data(), 2, 4, 0, &status), RES_OK);
    EXPECT_EQ(rest.contents(), bytes(8, 0));
    EXPECT_EQ(img.file->getc_count, fetched);
    EXPECT_EQ(img.file->calls.size(), size_t(fetched));  // nothing but getc
}

// Every operation that places the file at the first row starts decoding anew:
// a state left by a delta or an end of bitmap must not carry over.
TEST(RunLength, OpenSetRowAndBuildStartTheCodesAnew) {
    struct restart {
        const char *what;
        int32_t (*run)(testutil::opened_image &);
    };
    const restart restarts[] = {
        {"open", [](testutil::opened_image &img) { return TWDLopen(img.handle, 0); }},
        {"reopen after close_keep",
         [](testutil::opened_image &img) {
             TWDLclose_keep(img.handle);
             return TWDLopen(img.handle, 0);
         }},
        {"set_row 0", [](testutil::opened_image &img) { return TWDLset_row(img.handle, 0); }},
        {"build", [](testutil::opened_image &img) { return img.build(); }},
    };
    const size_t prefix = 37;
    for (const decoded_file &f : decoded_files()) {
        for (const restart &r : restarts) {
            SCOPED_TRACE(std::string(f.what) + ", " + r.what);
            const bytes file = file_of(f, prefix);
            testutil::opened_image img(file, int32_t(prefix));
            ASSERT_TRUE(rowtest::ready(img));
            const auto height = int32_t(f.pixels.size());
            const int32_t stride = testbmp::stride_of(f.bits, int32_t(f.pixels[0].size()));
            // Of two 32-bit unsigned factors, so that the product's range is
            // plainly below what a buffer can hold (gcc 12's optimised builds
            // warn of an overflow otherwise).
            const size_t size = size_t(uint32_t(height)) * uint32_t(stride);
            guarded_buffer whole(size), part(size), again(size);
            status_info status{};
            ASSERT_EQ(TWDLread_rows(img.handle, whole.data(), height, stride, 0, &status), RES_OK);
            // Stop after one row, where a delta leaves rows to skip, or after all of them.
            for (int32_t stop : {1, height}) {
                ASSERT_EQ(r.run(img), RES_OK);
                ASSERT_EQ(TWDLread_rows(img.handle, part.data(), stop, stride, 0, &status), RES_OK);
                img.file->clear_log();
                ASSERT_EQ(r.run(img), RES_OK);
                if (std::string(r.what) != "build") {
                    const std::string at =
                        "seek(" + std::to_string(prefix + rowtest::off_bits(file, prefix)) +
                        ",0)=" + std::to_string(prefix + rowtest::off_bits(file, prefix));
                    EXPECT_EQ(img.file->log("seek"), std::vector<std::string>{at});
                }
                ASSERT_EQ(TWDLread_rows(img.handle, again.data(), height, stride, 0, &status),
                          RES_OK);
                EXPECT_EQ(again.contents(), whole.contents()) << "after " << stop << " rows";
            }
        }
    }
}

TEST(RunLength, SetRowCountsStoredRowsFromTheStartOfTheCodes) {
    for (const decoded_file &f : decoded_files()) {
        SCOPED_TRACE(f.what);
        testutil::opened_image img(file_of(f));
        ASSERT_TRUE(rowtest::ready(img));
        const auto height = int32_t(f.pixels.size());
        const auto width = int32_t(f.pixels[0].size());
        const int32_t stride = testbmp::stride_of(f.bits, width);
        const bytes stored = testbmp::pack_rows(f.bits, width, f.pixels);
        status_info status{};
        for (int32_t row = 0; row < height; ++row) {
            guarded_buffer buffer{size_t(stride)};
            ASSERT_EQ(TWDLset_row(img.handle, row), RES_OK);
            ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), 1, stride, 0, &status), RES_OK);
            EXPECT_EQ(buffer.contents(),
                      bytes(stored.begin() + row * stride, stored.begin() + (row + 1) * stride))
                << "row " << row;
        }
        img.file->clear_log();
        for (int32_t row : {-1, height + 1, INT32_MIN, INT32_MAX}) {
            EXPECT_EQ(TWDLset_row(img.handle, row), RES_UNSUPPORTED) << row;
        }
        EXPECT_TRUE(img.file->calls.empty());
        EXPECT_EQ(TWDLset_row(img.handle, height), RES_OK);
    }
}

// TWDLset_row follows the rows it passes over and drops their pixels; rows
// encoding more pixels than a stride must leave the codes in step.
TEST(RunLength, SetRowOverRowsWithSurplusPixels) {
    for (int bits : {8, 4}) {
        SCOPED_TRACE(bits);
        // An absolute run of n pixels stored in n bytes (8 bits) or n / 2 bytes
        // (4 bits); the counts are chosen to need no filler byte.
        const auto absolute = [bits](bytes &codes, uint8_t pixels) {
            codes.push_back(0);
            codes.push_back(pixels);
            for (int i = 0; i < (bits == 8 ? pixels : pixels / 2); ++i) {
                codes.push_back(uint8_t(i + 1));
            }
        };
        bytes codes = {0xFF, 0x11};  // row 0: 255 pixels and more
        absolute(codes, 12);
        codes.insert(codes.end(), {0x00, 0x00});
        absolute(codes, 128);                                             // row 1
        codes.insert(codes.end(), {0x00, 0x00, 0x02, 0x2A, 0x00, 0x01});  // row 2
        testutil::opened_image img(rowtest::rle_file(bits, 3, 3, codes));
        ASSERT_TRUE(rowtest::ready(img));
        ASSERT_EQ(TWDLset_row(img.handle, 2), RES_OK);
        guarded_buffer buffer(4);
        status_info status{};
        ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), 1, 4, 0, &status), RES_OK);
        const bytes row2 = bits == 8 ? bytes{0x2A, 0x2A, 0, 0} : bytes{0x2A, 0, 0, 0};
        EXPECT_EQ(buffer.contents(), row2);
        EXPECT_EQ(img.file->getc_count, int64_t(codes.size()));
    }
}

TEST(RunLength, CountZeroReadsNothing) {
    testutil::opened_image img(rowtest::rle_file(8, 4, 2, {0x04, 0x01, 0x00, 0x00}));
    ASSERT_TRUE(rowtest::ready(img));
    status_info status{};
    guarded_buffer buffer(0);
    EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), 0, 4, 0, &status), RES_OK);
    EXPECT_TRUE(img.file->calls.empty());
    EXPECT_TRUE(buffer.guards_intact());
}

namespace {

// Codes of every kind: the hand-made files, and the fixture writer's runs
// over a picture.
std::vector<decoded_file> all_files() {
    std::vector<decoded_file> out = decoded_files();
    const auto pic = testbmp::pattern(19, 5, 16, 7);
    out.push_back({"8-bit picture", 8, testbmp::encode_rle8(pic), pic});
    out.push_back({"4-bit picture", 4, testbmp::encode_rle4(pic), pic});
    return out;
}

// How many getc calls reading codes cut to `length` bytes makes: up to the
// first call that gives no byte, or, when the cut falls among the pixels of
// an absolute run, up to the end of those pixels (for 4 bits with the filler
// byte), whose results are checked together.
int64_t getc_calls_when_cut(const bytes &codes, int bits, size_t length) {
    for (size_t i = 0; i + 1 < codes.size();) {
        const uint32_t a = codes[i], b = codes[i + 1];
        if (a != 0 || b < 2) {
            i += 2;
            continue;
        }
        if (b == 2) {
            i += 4;
            continue;
        }
        const size_t start = i + 2;
        const size_t data = testbmp::absolute_run_bytes(bits, b);
        const size_t fetched_together = bits == 8 ? data : data + (data & 1);
        if (length >= start && length < start + fetched_together) {
            return int64_t(start + fetched_together);
        }
        i = start + data + (data & 1);
    }
    return int64_t(length) + 1;
}

}  // namespace

// Codes cut short at any byte: the read fails at the first getc that gives no
// byte (or at the end of the absolute run it falls in), with the end-of-file
// text, and starts no further code.
TEST(RunLength, EveryTruncationFailsAtTheEndOfTheFile) {
    for (const decoded_file &f : all_files()) {
        const auto width = int32_t(f.pixels[0].size());
        const auto height = int32_t(f.pixels.size());
        const int32_t stride = testbmp::stride_of(f.bits, width);
        for (size_t length = 0; length < f.codes.size(); ++length) {
            SCOPED_TRACE(std::string(f.what) + ", length " + std::to_string(length));
            const bytes cut(f.codes.begin(), f.codes.begin() + long(length));
            testutil::opened_image img(rowtest::rle_file(f.bits, width, height, cut));
            ASSERT_TRUE(rowtest::ready(img));
            guarded_buffer buffer(size_t(stride) * size_t(height));
            status_info status{};
            EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), height, stride, 0, &status),
                      RES_FILE_ERROR);
            EXPECT_EQ(error_text(), testtexts::kEndOfFile);
            EXPECT_EQ(img.file->getc_count, getc_calls_when_cut(f.codes, f.bits, length));
            EXPECT_TRUE(buffer.guards_intact());
        }
    }
}

TEST(RunLength, RowsBeforeTheEndOfTheFileStay) {
    const bytes codes = {0x04, 0x01, 0x00, 0x00, 0x04, 0x02, 0x00, 0x00, 0x03};
    testutil::opened_image img(rowtest::rle_file(8, 4, 3, codes));
    ASSERT_TRUE(rowtest::ready(img));
    guarded_buffer buffer(12, 0x99);
    status_info status{};
    EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), 3, 4, 0, &status), RES_FILE_ERROR);
    EXPECT_EQ(buffer.row(0, 4), bytes(4, 0x01));
    EXPECT_EQ(buffer.row(1, 4), bytes(4, 0x02));
    EXPECT_EQ(status.pending, 8u);
}

// A host whose getc never reports the end: a row still ends after a bounded
// number of bytes, in TWDLread_rows and in TWDLset_row, for whole rows and
// for a window.
TEST(RunLength, GetcThatNeverEndsStillFails) {
    for (int bits : {8, 4}) {
        for (int32_t row_bytes : {4, 3}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, row_bytes " + std::to_string(row_bytes));
            testutil::opened_image img(rowtest::rle_file(bits, 3, 2, {0x02, 0x11, 0x00, 0x00}));
            ASSERT_TRUE(rowtest::ready(img));
            img.file->getc_at_end = 255;
            img.file->log_getc = false;
            guarded_buffer buffer(size_t(row_bytes) * 2);
            status_info status{};
            EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), 2, row_bytes, 0, &status),
                      RES_FILE_ERROR);
            EXPECT_EQ(error_text(), testtexts::kEndOfFile);
            EXPECT_LT(img.file->getc_count, 100000);
            EXPECT_TRUE(buffer.guards_intact());
            img.file->clear_log();
            EXPECT_EQ(TWDLset_row(img.handle, 2), RES_FILE_ERROR);
            EXPECT_LT(img.file->getc_count, 100000);
        }
    }
}

// The bound on the bytes of one row lies beyond any sane file: a wide row in
// which every pixel is a run of its own decodes.
TEST(RunLength, WideRowOfSinglePixelRunsDecodes) {
    const int32_t width = 3000;
    for (int bits : {8, 4}) {
        SCOPED_TRACE(bits);
        bytes codes;
        for (int32_t x = 0; x < width; ++x) {
            codes.push_back(1);
            codes.push_back(uint8_t(bits == 8 ? x % 251 : (x % 15) << 4));
        }
        codes.push_back(0);
        codes.push_back(1);
        std::vector<bytes> pixels(1, bytes(size_t(width)));
        for (int32_t x = 0; x < width; ++x) {
            pixels[0][size_t(x)] = uint8_t(bits == 8 ? x % 251 : x % 15);
        }
        testutil::opened_image img(rowtest::rle_file(bits, width, 1, codes));
        ASSERT_TRUE(rowtest::ready(img));
        img.file->log_getc = false;
        const int32_t stride = testbmp::stride_of(bits, width);
        guarded_buffer buffer{size_t(stride)};
        status_info status{};
        ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), 1, stride, 0, &status), RES_OK);
        EXPECT_EQ(buffer.contents(), testbmp::pack_rows(bits, width, pixels));
    }
}

namespace {

// A plain decoder, one pixel at a time, for checking the module on streams
// of any shape: stored rows of `stride` bytes, pixels past the width dropped.
std::vector<bytes> plain_decode(int bits, int32_t height, int32_t stride, int32_t width,
                                const bytes &codes) {
    const int64_t per_byte = bits == 8 ? 1 : 2;
    const int64_t row_pixels = stride * per_byte;
    std::vector<bytes> rows(size_t(height), bytes(size_t(stride), 0));
    int64_t x = 0;
    int32_t y = 0;
    auto put = [&](uint32_t value) {
        if (y < height && x < width) {
            uint8_t &b = rows[size_t(y)][size_t(x / per_byte)];
            b = bits == 8      ? uint8_t(value)
                : (x & 1) != 0 ? uint8_t((b & 0xF0) | value)
                               : uint8_t((b & 0x0F) | value << 4);
        }
        ++x;
    };
    for (size_t i = 0; y < height && i + 1 < codes.size();) {
        const uint32_t a = codes[i], b = codes[i + 1];
        i += 2;
        if (a != 0) {
            for (uint32_t k = 0; k < a; ++k) {
                put(bits == 8 ? b : (k & 1) != 0 ? b & 15 : b >> 4);
            }
        } else if (b == 0) {
            ++y;
            x = 0;
        } else if (b == 1) {
            break;
        } else if (b == 2) {
            x = std::max(x, std::min(x + codes[i], row_pixels));
            y += codes[i + 1];
            i += 2;
        } else {
            for (uint32_t k = 0; k < b; ++k) {
                const uint32_t byte = codes[i + (bits == 8 ? k : k / 2)];
                put(bits == 8 ? byte : (k & 1) != 0 ? byte & 15 : byte >> 4);
            }
            const size_t data = testbmp::absolute_run_bytes(bits, b);
            i += data + (data & 1);
        }
    }
    return rows;
}

// Random rows of encoded runs (mostly short, some past the row's end),
// absolute runs, deltas along the row and up, each ended by end of line, the
// stream by end of bitmap. A row's codes stay well inside the bound on the
// bytes one row may take.
bytes random_codes(std::mt19937 &rng, int bits, int32_t height) {
    auto pick = [&rng](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(rng);
    };
    bytes codes;
    for (int32_t y = 0; y < height; ++y) {
        const uint32_t n = pick(0, 8);
        const size_t row_start = codes.size();
        for (uint32_t c = 0; c < n && codes.size() - row_start < 600; ++c) {
            const uint32_t kind = pick(0, 9);
            const uint32_t length = pick(0, 3) == 0 ? pick(3, 255) : pick(3, 12);
            if (kind < 4) {
                codes.insert(codes.end(), {uint8_t(pick(0, 3) == 0 ? length : pick(1, 3)),
                                           uint8_t(pick(0, 255))});
            } else if (kind < 8) {
                codes.insert(codes.end(), {0, uint8_t(length)});
                const size_t data = testbmp::absolute_run_bytes(bits, length);
                for (size_t k = 0; k < data + (data & 1); ++k) {
                    codes.push_back(uint8_t(pick(0, 255)));
                }
            } else {
                const bool up = kind == 9 && y + 1 < height;
                codes.insert(codes.end(), {0, 2, uint8_t(pick(0, 20)), uint8_t(up ? 1 : 0)});
                if (up) {
                    ++y;
                }
            }
        }
        codes.insert(codes.end(), {0, 0});
    }
    codes.insert(codes.end(), {0, 1});
    return codes;
}

}  // namespace

// Rows the host's window of row_bytes bytes from skip on shows: the stored
// row's bytes, 0 past it.
bytes window_of(const bytes &row, int32_t row_bytes, int32_t skip) {
    bytes out(size_t(row_bytes), 0);
    for (int64_t i = 0; i < row_bytes && skip + i < int64_t(row.size()); ++i) {
        out[size_t(i)] = row[size_t(skip + i)];
    }
    return out;
}

// Through every kind of window (the whole row, a window that starts inside
// it, one that reaches past it, one wholly past it), both decoders give what a
// one-pixel-at-a-time decoder gives.
TEST(RunLength, RandomStreamsDecodeAsAPlainDecoderDoes) {
    std::mt19937 rng(20261222);
    for (int bits : {8, 4}) {
        for (int round = 0; round < 150; ++round) {
            const auto width = int32_t(std::uniform_int_distribution<int>(1, 90)(rng));
            const int32_t height = 6;
            const int32_t stride = testbmp::stride_of(bits, width);
            const bytes codes = random_codes(rng, bits, height);
            const std::vector<bytes> want = plain_decode(bits, height, stride, width, codes);
            const bytes file = rowtest::rle_file(bits, width, height, codes);
            const std::pair<int32_t, int32_t> windows[] = {
                {stride, 0}, {stride, 2},          {stride + 6, 5}, {1, stride - 1},
                {3, stride}, {2 * stride + 20, 0}, {stride - 1, 1}, {5, 3},
            };
            for (const auto &[row_bytes, skip] : windows) {
                SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(width) +
                             ", round " + std::to_string(round) + ", row_bytes " +
                             std::to_string(row_bytes) + ", skip " + std::to_string(skip));
                testutil::opened_image img(file);
                ASSERT_TRUE(rowtest::ready(img));
                img.file->log_getc = false;
                guarded_buffer buffer(size_t(row_bytes) * height, 0x99);
                status_info status{};
                ASSERT_EQ(
                    TWDLread_rows(img.handle, buffer.data(), height, row_bytes, skip, &status),
                    RES_OK);
                for (int32_t y = 0; y < height; ++y) {
                    EXPECT_EQ(buffer.row(size_t(y), size_t(row_bytes)),
                              window_of(want[size_t(y)], row_bytes, skip))
                        << "row " << y;
                }
                EXPECT_TRUE(buffer.guards_intact());
            }
        }
    }
}

namespace {

// The codes of `codes` that lie whole in its first `length` bytes.
bytes whole_codes(const bytes &codes, int bits, size_t length) {
    size_t whole = 0;
    for (size_t i = 0; i + 1 < codes.size();) {
        const uint32_t a = codes[i], b = codes[i + 1];
        size_t next = i + 2;
        if (a == 0 && b == 2) {
            next += 2;
        } else if (a == 0 && b > 2) {
            const size_t data = testbmp::absolute_run_bytes(bits, b);
            next += data + (data & 1);
        }
        if (next > length) {
            break;
        }
        whole = next;
        i = next;
    }
    return bytes(codes.begin(), codes.begin() + long(whole));
}

}  // namespace

// Streams cut short anywhere, runs fetched into the row included: each row
// holds the pixels of the codes that arrived whole and 0 elsewhere, through a
// whole row and through a window that starts inside it.
TEST(RunLength, RandomStreamsCutShortKeepTheWholeCodes) {
    std::mt19937 rng(20270102);
    for (int bits : {8, 4}) {
        for (int round = 0; round < 40; ++round) {
            const auto width = int32_t(std::uniform_int_distribution<int>(1, 400)(rng));
            const int32_t height = 4;
            const int32_t stride = testbmp::stride_of(bits, width);
            const bytes codes = random_codes(rng, bits, height);
            const size_t length = std::uniform_int_distribution<size_t>(0, codes.size())(rng);
            const bytes cut(codes.begin(), codes.begin() + long(length));
            const std::vector<bytes> want =
                plain_decode(bits, height, stride, width, whole_codes(codes, bits, length));
            for (const auto &[row_bytes, skip] :
                 {std::pair<int32_t, int32_t>{stride, 0}, {stride - 1, 1}}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(width) +
                             ", round " + std::to_string(round) + ", length " +
                             std::to_string(length) + ", skip " + std::to_string(skip));
                testutil::opened_image img(rowtest::rle_file(bits, width, height, cut));
                ASSERT_TRUE(rowtest::ready(img));
                img.file->log_getc = false;
                guarded_buffer buffer(size_t(row_bytes) * height, 0x99);
                status_info status{};
                TWDLread_rows(img.handle, buffer.data(), height, row_bytes, skip, &status);
                for (int32_t y = 0; y < height; ++y) {
                    EXPECT_EQ(buffer.row(size_t(y), size_t(row_bytes)),
                              window_of(want[size_t(y)], row_bytes, skip))
                        << "row " << y;
                }
                EXPECT_TRUE(buffer.guards_intact());
            }
        }
    }
}
