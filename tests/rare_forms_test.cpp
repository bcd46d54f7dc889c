// The rarest forms of the extended build: OS/2 Huffman 1D and 24-bit runs,
// and 64-bit pixels. Fixtures come from the test support's encoders; the
// delivered rows are compared with the pixels the fixtures were made of.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "expected_texts.h"
#include "huffman1d_codes.h"
#include "rare_encoders.h"
#include "row_test_util.h"

namespace {

using rowtest::guarded_buffer;
using testbmp::bmp_layout;
using testbmp::bytes;
using testutil::error_text;
using testutil::opened_image;

constexpr const char *kEndText = testtexts::kEndOfFile;

// Rows of a run-length image from the first stored row on, `per_call` rows a
// call, each call's window `row_bytes` bytes from `skip`; in the order of
// the stored rows. result is the first failure's, or RES_OK.
bytes read_run_length(opened_image &img, int32_t row_bytes, int32_t skip, int32_t per_call,
                      int32_t &result) {
    const int32_t rows = img.info.height;
    bytes out;
    // Opening here starts every pass at the first stored row again, which lets expect_rows and
    // expect_damaged read one image several times.
    result = TWDLopen(img.handle, 0);
    // A failure ends the loop, but the rows of the failing call are still appended below;
    // expect_damaged relies on that to look at what was delivered along with the error.
    for (int32_t done = 0; done < rows && result == RES_OK; done += per_call) {
        // The last strip may be shorter: 4 rows at 3 a call are read as 3 and then 1.
        const int32_t n = std::min(per_call, rows - done);
        // The buffer starts as 0xA5, so a byte the module leaves unwritten differs from the 0 that
        // is expected past a row's end or after a damaged row.
        guarded_buffer buffer(size_t(n) * size_t(row_bytes), 0xA5);
        result = TWDLread_rows(img.handle, buffer.data(), n, row_bytes, skip, nullptr);
        EXPECT_TRUE(buffer.guards_intact());
        const bytes got = buffer.contents();
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

// Each stored row's window of `row_bytes` bytes from `skip`, 0 past the row.
bytes windows_of(const bytes &stored, int32_t stride, int32_t row_bytes, int32_t skip) {
    bytes out;
    // A window may reach past the stride. With a stride of 4, row_bytes 5 and skip 1, each row
    // gives its bytes 1, 2 and 3 and then two zeros.
    for (size_t r = 0; r < stored.size() / size_t(stride); ++r) {
        for (int32_t k = 0; k < row_bytes; ++k) {
            const int32_t at = skip + k;
            out.push_back(at < stride ? stored[r * size_t(stride) + size_t(at)] : 0);
        }
    }
    return out;
}

// Every way of reading the image gives the stored rows: the whole image in
// one call, a row a call, strips of three, windows that start inside a
// byte's or pixel's worth of the row, and the rows below a set_row.
void expect_rows(const bmp_layout &layout, const bytes &stored, int32_t stride) {
    opened_image img(testbmp::make_bmp(layout));
    ASSERT_EQ(img.result, RES_OK);
    ASSERT_EQ(img.build(), RES_OK) << error_text();
    const int32_t rows = img.info.height;
    int32_t result = 0;
    EXPECT_EQ(read_run_length(img, stride, 0, rows, result), stored);
    EXPECT_EQ(result, RES_OK);
    EXPECT_EQ(read_run_length(img, stride, 0, 1, result), stored);
    EXPECT_EQ(result, RES_OK);
    // These windows are 3 bytes wider than the stored row, so each row must end in three zeros,
    // also when one call delivers several rows.
    EXPECT_EQ(read_run_length(img, stride + 3, 0, 3, result),
              windows_of(stored, stride, stride + 3, 0));
    EXPECT_EQ(result, RES_OK);
    // In a 24-bit row, skip 1 starts at the second byte of the first pixel and skip 4 at the
    // second byte of the second. In a 1-bit row, skip 4 starts 32 pixels in.
    for (const int32_t skip : {1, 4}) {
        EXPECT_EQ(read_run_length(img, 5, skip, 2, result), windows_of(stored, stride, 5, skip))
            << "skip " << skip;
        EXPECT_EQ(result, RES_OK);
    }
    // set_row decodes the rows below its row, also going backwards.
    for (const int32_t row : {rows / 2, 0}) {
        ASSERT_EQ(TWDLset_row(img.handle, row), RES_OK);
        guarded_buffer buffer(size_t(rows - row) * size_t(stride));
        ASSERT_EQ(TWDLread_rows(img.handle, buffer.data(), rows - row, stride, 0, nullptr), RES_OK);
        EXPECT_EQ(buffer.contents(), bytes(stored.begin() + long(row) * stride, stored.end()))
            << "set_row " << row;
    }
}

// A damaged stream: the rows before the damaged one are delivered, those
// after it are 0, and the read names the end of the file.
void expect_damaged(const bmp_layout &layout, const bytes &stored, int32_t stride,
                    int32_t damaged_row) {
    opened_image img(testbmp::make_bmp(layout));
    ASSERT_EQ(img.result, RES_OK);
    ASSERT_EQ(img.build(), RES_OK) << error_text();
    // With all rows in one call, the failing call also delivers the rows after the damaged one.
    // With one row a call, reading stops at the damaged row, so the zero check at the end compares
    // two empty ranges.
    for (const int32_t per_call : {img.info.height, 1}) {
        int32_t result = 0;
        const bytes got = read_run_length(img, stride, 0, per_call, result);
        EXPECT_EQ(result, RES_FILE_ERROR) << per_call;
        EXPECT_EQ(error_text(), kEndText);
        const auto before = long(damaged_row) * stride;
        // The damaged row must be present, but its content is not compared: it may hold whatever
        // was decoded before the damage. This check also keeps the iterator ranges below inside
        // `got`.
        ASSERT_GE(got.size(), size_t(before + stride));
        EXPECT_EQ(bytes(got.begin(), got.begin() + before),
                  bytes(stored.begin(), stored.begin() + before));
        EXPECT_EQ(bytes(got.begin() + before + stride, got.end()),
                  bytes(got.size() - size_t(before + stride), 0));
    }
}

// Rows of 0 and 1 whose runs have lengths up to max_run, some rows starting black.
std::vector<bytes> random_runs(int32_t width, int32_t height, uint32_t max_run, uint32_t seed) {
    // mt19937 gives the same numbers for the same seed everywhere, so a failing case can be
    // repeated.
    std::mt19937 rng(seed);
    std::vector<bytes> rows;
    for (int32_t y = 0; y < height; ++y) {
        bytes row;
        uint8_t colour = uint8_t(rng() & 1);
        while (row.size() < size_t(width)) {
            // The last run is cut to what is left of the row, so each row has exactly `width`
            // pixels. The colour flips after every run, so neighbouring runs never merge and none
            // is longer than max_run.
            const size_t n = std::min<size_t>(1 + rng() % max_run, size_t(width) - row.size());
            row.insert(row.end(), n, colour);
            colour ^= 1;
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(Huffman1D, CodeTablesAgreeWithKnownPatterns) {
    const struct {
        bool black;
        uint32_t run;
        const char *bits;
    } known[] = {
        {false, 0, "00110101"},
        {false, 1, "000111"},
        {false, 63, "00110100"},
        {false, 64, "11011"},
        {false, 1728, "010011011"},
        {true, 0, "0000110111"},
        {true, 1, "010"},
        {true, 2, "11"},
        {true, 63, "000001100111"},
        {true, 64, "0000001111"},
        {true, 1728, "0000001100101"},
        {false, 1792, "00000001000"},
        {true, 2560, "000000011111"},
    };
    // These fixed patterns check the encoder by itself. Without them, an error shared by the
    // encoder and the module's tables would go unnoticed in the comparison below.
    for (const auto &k : known) {
        EXPECT_EQ(testbmp::huffman1d_code(k.black, k.run), k.bits) << k.black << " " << k.run;
    }
    // Every code of the encoder's tables is, in the module's lookup, the same run and length.
    size_t codes = 0;
    for (const bool black : {false, true}) {
        const auto &lookup = black ? twdl::huffman1d::kBlackLookup : twdl::huffman1d::kWhiteLookup;
        // Runs 0 to 63 have a code each, and from 64 on only multiples of 64 do. That makes 64 +
        // 40 = 104 codes per colour, 208 in all.
        for (uint32_t run = 0; run <= 2560; run += run < 64 ? 1 : 64) {
            const std::string bits = testbmp::huffman1d_code(black, run);
            ASSERT_FALSE(bits.empty()) << run;
            ASSERT_LE(bits.size(), twdl::huffman1d::kPeekBits);
            // The lookup is indexed by the next kPeekBits bits of the stream, so a shorter code is
            // moved to the top of the index. Black run 2, "11", becomes 3 shifted left by
            // kPeekBits - 2. Only the entry with zeros after the code is looked at here.
            const auto index = uint32_t(std::stoul(bits, nullptr, 2)
                                        << (twdl::huffman1d::kPeekBits - bits.size()));
            // An entry holds the run above the low four bits and the code's length in them. White
            // run 63 with its 8-bit code is 63 * 16 + 8 = 1016.
            EXPECT_EQ(lookup.entry[index] >> 4, run) << black << " " << bits;
            EXPECT_EQ(lookup.entry[index] & 15u, bits.size()) << black << " " << bits;
            ++codes;
        }
    }
    // The extended codes are one table shared by both colours, and the loop above meets them once
    // per colour, so they count twice.
    EXPECT_EQ(codes, std::size(twdl::huffman1d::kWhiteCodes) +
                         std::size(twdl::huffman1d::kBlackCodes) +
                         2 * std::size(twdl::huffman1d::kExtendedCodes));
    // A white run of 8 is the code 10011; filled up with zero bits to a whole byte it is 10011000,
    // or 0x98.
    EXPECT_EQ(testbmp::pack_bits(testbmp::huffman1d_bits({bytes(8, 0)})), (bytes{0x98}));
}

TEST(Huffman1D, RowsDecodeToTheirPixels) {
    // The widths pick the edges of the row writer. At 70 pixels a row has 12 bytes, so a second
    // 64-pixel word would reach 4 bytes past the stride. Width 6000 with runs up to 5000 allows
    // runs longer than 2560, the largest that one code can hold.
    const struct {
        const char *what;
        int32_t width, height;
        uint32_t max_run;
        testbmp::huffman1d_options options;
    } cases[] = {
        {"one pixel", 1, 3, 1, {}},
        {"short runs", 13, 5, 4, {}},
        {"end of line before rows", 30, 4, 9, {true, false, false}},
        {"fill bits before ends of line, and the end of the page", 30, 4, 9, {true, true, true}},
        {"a row's last 64 pixels cut by its stride", 70, 5, 30, {}},
        {"black runs across several 64-pixel words", 1000, 4, 200, {}},
        {"make-up codes", 700, 4, 300, {}},
        {"extended make-up codes", 6000, 3, 5000, {true, true, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The width doubles as the seed, so each case has its own pixels but the same ones on
        // every run.
        const auto rows = random_runs(c.width, c.height, c.max_run, uint32_t(c.width));
        const bytes stream = testbmp::pack_bits(testbmp::huffman1d_bits(rows, c.options));
        expect_rows(testbmp::huffman1d_layout(c.width, c.height, stream),
                    testbmp::pack_rows(1, c.width, rows), testbmp::stride_of(1, c.width));
    }
}

// The host sees the same getc calls at every row's end whatever way the
// codes are decoded: at the start of each code, when 32 fetched bits or
// fewer are unused, four bytes are fetched.
TEST(Huffman1D, EveryRowEndsAfterTheSameGetcCalls) {
    // Runs here are at most 12 pixels long, so each one is a single code without make-up codes,
    // and the model below can count one possible fetch per run.
    constexpr int32_t kWidth = 24, kHeight = 400;
    const auto rows = random_runs(kWidth, kHeight, 12, 3);
    // Fill bits after the last row, so that no fetch meets the stream's end.
    const bytes stream = testbmp::pack_bits(testbmp::huffman1d_bits(rows) + std::string(64, '0'));
    std::vector<int64_t> expected;
    int64_t fetched = 0, at = 0;
    // The rows are listed top first but stored bottom first, so the model walks them backwards and
    // expected[0] belongs to the bottom row.
    for (size_t r = rows.size(); r-- > 0;) {
        // Every row begins with a white run. A row whose first pixel is black therefore has n = 0
        // in the first pass, and the code for a white run of 0 still counts with its 8 bits.
        bool black = false;
        for (size_t x = 0; x < rows[r].size() || x == 0; black = !black) {
            size_t n = 0;
            while (x + n < rows[r].size() && (rows[r][x + n] != 0) == black) {
                ++n;
            }
            // `at` counts the bits used since the stream's start. The first code finds 0 bits
            // unused and fetches 4 bytes; after a 6-bit code 26 are left, so 4 more bytes come in
            // and 58 are unused. It is one fetch per code at most, not a loop.
            if (8 * fetched - at <= 32) {
                fetched += 4;
            }
            at += int64_t(testbmp::huffman1d_code(black, uint32_t(n)).size());
            x += n;
        }
        // The totals run on from row to row, because bits fetched for one row and not used there
        // serve the next.
        expected.push_back(fetched);
    }
    opened_image img(testbmp::make_bmp(testbmp::huffman1d_layout(kWidth, kHeight, stream)));
    ASSERT_EQ(img.result, RES_OK);
    ASSERT_EQ(img.build(), RES_OK) << error_text();
    ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
    // The count is taken after the open, so bytes read for the headers or by the open itself do
    // not enter the comparison.
    const int64_t before = img.file->getc_count;
    guarded_buffer buffer(size_t(testbmp::stride_of(1, kWidth)));
    for (int32_t r = 0; r < kHeight; ++r) {
        ASSERT_EQ(
            TWDLread_rows(img.handle, buffer.data(), 1, testbmp::stride_of(1, kWidth), 0, nullptr),
            RES_OK);
        EXPECT_EQ(img.file->getc_count - before, expected[size_t(r)]) << "row " << r;
    }
}

TEST(Huffman1D, DamagedStreamsKeepTheRowsBefore) {
    // kDamaged is an index in stored order: rows 0 and 1 from the bottom are intact and stored row
    // 2 is the damaged one.
    constexpr int32_t kWidth = 20, kHeight = 4, kDamaged = 2;
    const auto rows = random_runs(kWidth, kHeight, 6, 7);
    const bytes stored = testbmp::pack_rows(1, kWidth, rows);
    // The bits of the stored rows before the damaged one.
    std::vector<bytes> below(rows.end() - kDamaged, rows.end());
    const std::string good = testbmp::huffman1d_bits(below);
    // Ten white pixels are half a row. Followed by a black run of 11 they make 21, one more than
    // the width of 20; followed by an end of line or by nothing, they leave the row unfinished.
    const std::string white = testbmp::huffman1d_code(false, 10);
    const struct {
        const char *what;
        std::string bits;
    } cases[] = {
        {"bits that are no code", good + "0000000010100000"},
        {"a run past the width", good + testbmp::huffman1d_code(false, 21)},
        {"runs past the width", good + white + testbmp::huffman1d_code(true, 11)},
        {"a row cut short by an end of line", good + white + testbmp::kHuffmanEol},
        {"make-up codes past the width",
         good + testbmp::huffman1d_code(false, 64) + testbmp::huffman1d_code(false, 0)},
        {"the stream ends inside a row", good + white},
        {"the stream ends inside a code", good + white.substr(0, 3)},
        {"the stream ends before a row", good},
        {"the stream ends in fill bits", good + std::string(30, '0')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_damaged(testbmp::huffman1d_layout(kWidth, kHeight, testbmp::pack_bits(c.bits)),
                       stored, testbmp::stride_of(1, kWidth), kDamaged);
    }
}

// Rows of b, g, r bytes with stretches of up to max_run equal pixels.
std::vector<bytes> colour_rows(int32_t width, int32_t height, uint32_t seed, uint32_t max_run = 6) {
    std::mt19937 rng(seed);
    std::vector<bytes> rows;
    for (int32_t y = 0; y < height; ++y) {
        bytes row;
        // Pixels are added as whole b, g, r triples, so the row's size stays a multiple of 3 and
        // stops at exactly 3 * width. The inner loop has the same limit, which cuts the last
        // stretch at the row's end.
        while (row.size() < 3 * size_t(width)) {
            const uint8_t b = uint8_t(rng()), g = uint8_t(rng()), r = uint8_t(rng() % 4);
            for (size_t n = 1 + rng() % max_run; n > 0 && row.size() < 3 * size_t(width); --n) {
                row.insert(row.end(), {b, g, r});
            }
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(Rle24, EncodedRowsDecodeToTheirPixels) {
    // The widths vary the padding after a row: 1 pixel is 3 bytes in a stride of 4, 2 pixels are 6
    // in 8, and 300 pixels are 900 bytes with none.
    for (const int32_t width : {1, 2, 5, 17, 300}) {
        SCOPED_TRACE(width);
        const auto rows = colour_rows(width, 4, uint32_t(width));
        expect_rows(testbmp::rle24_layout(width, 4, testbmp::encode_rle24(rows)),
                    testbmp::pack_rows(24, width, rows), testbmp::stride_of(24, width));
    }
    // Runs longer than the 32 pixels stored at a time, up to the row's end.
    for (const int32_t width : {40, 333}) {
        SCOPED_TRACE(width);
        const auto rows = colour_rows(width, 4, uint32_t(width), 90);
        expect_rows(testbmp::rle24_layout(width, 4, testbmp::encode_rle24(rows)),
                    testbmp::pack_rows(24, width, rows), testbmp::stride_of(24, width));
    }
}

TEST(Rle24, CodeTable) {
    // Three rows of four pixels; the stored rows, bottom first.
    const bytes p = {1, 2, 3}, q = {7, 8, 9};
    // Four pixels of 3 bytes make 12, already a multiple of 4, so a stored row has no padding.
    // Pixels that are not listed become 0, which is also what skipped or unwritten pixels must
    // read as.
    const auto row = [](std::initializer_list<bytes> pixels) {
        bytes out;
        for (const bytes &x : pixels) {
            out.insert(out.end(), x.begin(), x.end());
        }
        out.resize(12, 0);
        return out;
    };
    const bytes z = {0, 0, 0};
    // In the first case 2,1,2,3 is two pixels p, 0,0 ends the row and 0,1 ends the bitmap, leaving
    // the third row 0. In the delta case one p leaves x at 1; 0,2,2,1 moves 2 to the right and 1
    // row up, so the next q lands at x = 3. An absolute run of 3 pixels has 9 bytes and needs one
    // filler to reach an even count.
    const struct {
        const char *what;
        bytes codes;
        std::vector<bytes> stored;
    } cases[] = {
        {"encoded runs and end of line",
         {2, 1, 2, 3, 2, 7, 8, 9, 0, 0, 4, 7, 8, 9, 0, 1},
         {row({p, p, q, q}), row({q, q, q, q}), row({})}},
        {"an odd absolute run and its filler byte",
         {0, 3, 1, 2, 3, 7, 8, 9, 1, 2, 3, 0, 0, 0, 1, 7, 8, 9, 0, 1},
         {row({p, q, p}), row({q}), row({})}},
        {"an even absolute run has no filler",
         {0, 4, 1, 2, 3, 7, 8, 9, 1, 2, 3, 7, 8, 9, 0, 0, 1, 1, 2, 3, 0, 1},
         {row({p, q, p, q}), row({p}), row({})}},
        {"a delta skips pixels and rows",
         {1, 1, 2, 3, 0, 2, 2, 1, 1, 7, 8, 9, 0, 1},
         {row({p}), row({z, z, z, q}), row({})}},
        {"a delta along the row",
         {1, 1, 2, 3, 0, 2, 2, 0, 1, 7, 8, 9, 0, 0, 0, 1},
         {row({p, z, z, q}), row({}), row({})}},
        {"runs past the width are cut",
         {9, 1, 2, 3, 0, 0, 0, 1},
         {row({p, p, p, p}), row({}), row({})}},
        {"a delta past the top ends the image",
         {1, 1, 2, 3, 0, 2, 0, 5, 1, 7, 8, 9},
         {row({p}), row({}), row({})}},
        {"end of bitmap at once", {0, 1}, {row({}), row({}), row({})}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes stored;
        for (const bytes &r : c.stored) {
            stored.insert(stored.end(), r.begin(), r.end());
        }
        expect_rows(testbmp::rle24_layout(4, 3, c.codes), stored, 12);
    }
}

TEST(Rle24, DamagedStreamsKeepTheRowsBefore) {
    constexpr int32_t kWidth = 6, kHeight = 4;
    const auto rows = colour_rows(kWidth, kHeight, 3);
    const bytes stored = testbmp::pack_rows(24, kWidth, rows);
    const bytes all = testbmp::encode_rle24(rows);
    // The codes of the two bottom rows, each ended by end of line.
    const bytes good = testbmp::encode_rle24({rows[2], rows[3]});
    // The last two bytes are taken off so that `plus` can put an end of line, 0,0, in their place.
    // The image then goes on after its two bottom rows, and each tail damages what comes above
    // them.
    const bytes two(good.begin(), good.end() - 2);
    const auto plus = [&two](bytes tail) {
        bytes out = two;
        out.insert(out.end(), {0, 0});
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    // Each tail stops short of what its code announces: 3,1,2 lacks one colour byte, 0,5 announces
    // 15 bytes and has 7, and 0,2,1 lacks the second distance. The 9000 ones are 2250 runs of one
    // pixel with no end of line among them.
    const struct {
        const char *what;
        bytes codes;
    } cases[] = {
        {"the stream ends inside an encoded value", plus({3, 1, 2})},
        {"the stream ends inside an absolute run", plus({0, 5, 1, 2, 3, 4, 5, 6, 7})},
        {"the stream ends inside a delta", plus({0, 2, 1})},
        {"the stream ends inside a code", plus({0})},
        {"the stream ends before a row", plus({})},
        {"runs that never end a row", plus(bytes(9000, 1))},
    };
    ASSERT_GT(all.size(), two.size());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_damaged(testbmp::rle24_layout(kWidth, kHeight, c.codes), stored,
                       testbmp::stride_of(24, kWidth), 2);
    }
}

// The 8-bit value of a channel: clamped to 0..1, colours through the sRGB
// transfer function.
uint8_t expected_channel(int16_t v, bool colour) {
    // 8192 stands for 1.0. The value 4096 is 0.5: as a colour it becomes about 0.7354, or 187.5
    // and a little, which rounds to 188; as alpha it is 127.5, which lround takes away from zero
    // to 128.
    double x = std::min(std::max(v / 8192.0, 0.0), 1.0);
    if (colour) {
        x = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
    }
    return uint8_t(std::lround(x * 255));
}

TEST(LinearPixels, ChannelsBecomeSrgbBytes) {
    // Channel values around the ends and the middle, in every position.
    const int16_t values[] = {-32768, -1, 0, 1, 25, 26, 100, 2048, 4096, 8191, 8192, 8193, 32767};
    constexpr int32_t kWidth = 5;
    std::vector<int16_t> channels;
    for (size_t i = 0; i < 4 * std::size(values); ++i) {
        // 5 and 13 share no factor, so each block of 13 channels holds every value once, and each
        // following block is shifted by one. This spreads the values over different channels of a
        // pixel.
        channels.push_back(values[(i * 5 + i / std::size(values)) % std::size(values)]);
    }
    // 52 channels are 13 pixels, which at 5 a row need 3 rows. The 8 channels left over in the
    // last row are filled with 8192, that is 1.0.
    const int32_t height = int32_t(channels.size() / 4 / kWidth) + 1;
    channels.resize(size_t(4 * kWidth * height), 8192);
    bytes pixels;
    bytes expected;
    for (size_t i = 0; i < channels.size(); ++i) {
        testbmp::put16(pixels, uint16_t(channels[i]));
        // The fourth channel of each pixel is alpha, which is scaled but does not go through the
        // transfer function.
        expected.push_back(expected_channel(channels[i], i % 4 != 3));
    }
    // Known points: 1.0 and above are 255, 0.5 is 188 as a colour and 128 as alpha.
    EXPECT_EQ(expected_channel(8192, true), 255);
    EXPECT_EQ(expected_channel(4096, true), 188);
    EXPECT_EQ(expected_channel(4096, false), 128);
    EXPECT_EQ(expected_channel(-5, true), 0);

    for (const uint32_t info_size : {40u, 124u}) {
        SCOPED_TRACE(info_size);
        bmp_layout s;
        s.info_size = info_size;
        s.bits = 64;
        s.width = kWidth;
        s.height = -height;  // top-down: strips and the whole image come in the same order
        s.pixels = pixels;
        opened_image img(testbmp::make_bmp(s));
        ASSERT_EQ(img.build(), RES_OK) << error_text();
        // The host is told of a plain 32-bit bitmap although the file has 64 bits a pixel, so all
        // strides and skips below count 4 bytes per pixel.
        EXPECT_EQ(testutil::le16(img.header() + twbmp::kBiBitCount), 32);
        EXPECT_EQ(testutil::le32(img.header() + twbmp::kBiCompression), 0u);
        const int32_t stride = 4 * kWidth;
        guarded_buffer whole(expected.size());
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        ASSERT_EQ(TWDLread_rows(img.handle, whole.data(), height, stride, 0, nullptr), RES_OK);
        EXPECT_EQ(whole.contents(), expected);
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        bytes windows;
        for (int32_t r = 0; r < height; ++r) {
            guarded_buffer row(7);
            // Seven bytes from byte 6 begin at the third byte of the second pixel and end with the
            // first byte of the fourth, so both ends of the window cut a pixel.
            ASSERT_EQ(TWDLread_rows(img.handle, row.data(), 1, 7, 6, nullptr), RES_OK);
            EXPECT_TRUE(row.guards_intact());
            const bytes got = row.contents();
            windows.insert(windows.end(), got.begin(), got.end());
        }
        EXPECT_EQ(windows, windows_of(expected, stride, 7, 6));
    }
}

TEST(LinearPixels, ShortFileKeepsTheRowsBefore) {
    bmp_layout s;
    s.bits = 64;
    s.width = 3;
    s.height = 4;
    s.pixels.assign(8 * 3 * 4, 0x10);
    // 54 bytes of headers, two whole rows of 24 bytes and 5 bytes more: the file ends inside the
    // first pixel of the third stored row. The headers are complete, so the build succeeds and
    // only the read fails.
    const bytes file = testbmp::cut(testbmp::make_bmp(s), 54 + 24 * 2 + 5);
    opened_image img(file);
    ASSERT_EQ(img.build(), RES_OK);
    guarded_buffer whole(12 * 4, 0xA5);
    ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
    EXPECT_EQ(TWDLread_rows(img.handle, whole.data(), 4, 12, 0, nullptr), RES_FILE_ERROR);
    EXPECT_EQ(error_text(), kEndText);
    const bytes got = whole.contents();
    const uint8_t v = expected_channel(0x1010, true), a = expected_channel(0x1010, false);
    EXPECT_EQ(bytes(got.begin(), got.begin() + 4), (bytes{v, v, v, a}));
    EXPECT_EQ(bytes(got.begin() + 12, got.begin() + 24), bytes(got.begin(), got.begin() + 12));
    // Bytes 36 to 47 are the fourth row, which must be cleared from 0xA5 to 0. The third row,
    // where the file ends, is left out of the checks.
    EXPECT_EQ(bytes(got.begin() + 36, got.end()), bytes(12, 0));
}

// An element of a bitmap array: a file made by make_bmp.
testbmp::array_element element(const bmp_layout &layout, const char *signature = "BM") {
    bmp_layout s = layout;
    s.signature[0] = signature[0];
    s.signature[1] = signature[1];
    return {uint16_t(layout.width), uint16_t(layout.height), testbmp::make_bmp(s)};
}

// The header block and the rows that the module gives for a file (behind
// `base` bytes), or its failure.
struct read_image {
    int32_t result;
    std::string text;
    bytes header;
    bytes rows;
};

read_image read_whole(const bytes &file, int32_t base = 0) {
    // The bytes in front move the whole file, so an offset taken from the start of the data
    // instead of from `base` would land in the wrong place.
    bytes data(size_t(base), 0x5C);
    data.insert(data.end(), file.begin(), file.end());
    opened_image img(data, base);
    read_image r{img.result, "", {}, {}};
    if (r.result == RES_OK) {
        r.result = img.build();
    }
    if (r.result != RES_OK) {
        r.text = error_text();
        return r;
    }
    const uint32_t bits = testutil::le16(img.header() + twbmp::kBiBitCount);
    const uint32_t colours = testutil::le32(img.header() + twbmp::kBiClrUsed);
    // The header block is the 40-byte header and 4 bytes per palette entry. A colour count of 0
    // means the full palette, so 8 bits give 40 + 4 * 256 = 1064 bytes; above 8 bits there is no
    // palette.
    r.header.assign(img.header(),
                    img.header() + 40 + 4 * (bits <= 8 ? (colours ? colours : 1u << bits) : 0));
    const int32_t stride = testbmp::stride_of(int(bits), img.info.width);
    // The height is negative for a top-down bitmap, so the row count is its absolute value.
    const int32_t rows = std::abs(img.info.height);
    guarded_buffer buffer(size_t(stride) * size_t(rows));
    EXPECT_EQ(TWDLopen(img.handle, 0), RES_OK);
    r.result = TWDLread_rows(img.handle, buffer.data(), rows, stride, 0, nullptr);
    r.rows = buffer.contents();
    return r;
}

TEST(BitmapArrays, TheBitmapAViewerWouldShowIsRead) {
    const bmp_layout small8 = testbmp::indexed_layout(8, 4, 3);
    const bmp_layout large4 = testbmp::indexed_layout(4, 8, 6);
    const bmp_layout square1 = testbmp::indexed_layout(1, 4, 4);
    // The two squares tie in size and depth and differ only in the last argument, so the
    // comparison of rows tells which of them was read.
    const bmp_layout square8 = testbmp::indexed_layout(8, 4, 4, false, 2);
    const bmp_layout square8b = testbmp::indexed_layout(8, 4, 4, false, 3);
    const bmp_layout core =
        with(testbmp::indexed_layout(8, 6, 5), [](bmp_layout &s) { s.info_size = 12; });
    const bmp_layout rle = testbmp::huffman1d_layout(
        9, 2, testbmp::pack_bits(testbmp::huffman1d_bits({bytes(9, 0), bytes(9, 1)})));
    // In pixels, small8 has 12, the squares 16, core 30 and large4 48. The skipped elements use
    // large4, which would win by its 48 pixels if its signature were ignored.
    const struct {
        const char *what;
        std::vector<testbmp::array_element> elements;
        bmp_layout chosen;
    } cases[] = {
        {"one bitmap", {element(small8)}, small8},
        {"the most pixels", {element(small8), element(large4), element(square8)}, large4},
        {"then the most bits per pixel",
         {element(square1), element(square8), element(small8)},
         square8},
        {"then the first", {element(square8), element(square8b)}, square8},
        {"icons and pointers are skipped",
         {element(large4, "CI"), element(small8), element(large4, "IC"), element(large4, "PT"),
          element(large4, "CP")},
         small8},
        {"a core header", {element(small8), element(core)}, core},
        {"a Huffman 1D bitmap", {element(rle), element(testbmp::indexed_layout(1, 2, 2))}, rle},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes array = testbmp::make_bitmap_array(c.elements);
        ASSERT_EQ(TWDLverify_img(array.data(), 0, 0), 1);
        // The chosen bitmap read as a file of its own is the reference: header block and rows must
        // come out the same from inside the array.
        const read_image alone = read_whole(testbmp::make_bmp(c.chosen));
        ASSERT_EQ(alone.result, RES_OK);
        for (const int32_t base : {0, 100}) {
            const read_image got = read_whole(array, base);
            EXPECT_EQ(got.result, RES_OK) << got.text;
            EXPECT_EQ(got.header, alone.header);
            EXPECT_EQ(got.rows, alone.rows);
        }
    }
}

TEST(BitmapArrays, BrokenChainsAreRefused) {
    const bmp_layout b8 = testbmp::indexed_layout(8, 4, 3);
    const std::vector<testbmp::array_element> two = {element(b8), element(b8)};
    // The second array header comes right after the first one's 14 bytes and the first element's
    // headers and palette, whose length is the pixel offset at byte 10 of its file.
    const uint32_t second = 14 + testutil::le32(two[0].file.data() + 10);
    bytes before_header = testbmp::make_bitmap_array({element(b8)});
    // Pixel offsets count from the start of the array file. The bitmap's file header begins at
    // byte 14, so 13 points at the last byte of the array header before it.
    testbmp::set32(before_header, 14 + 10, 13);
    // The second argument sets the links in turn: {second, second} makes the second header point
    // at itself, and second + 3 lands inside a header instead of at its start. The cut at second +
    // 10 leaves 10 of the second header's 14 bytes.
    const struct {
        const char *what;
        bytes file;
    } cases[] = {
        {"a chain that loops", testbmp::make_bitmap_array(two, {second, second})},
        {"a chain that points back to its start", testbmp::make_bitmap_array(two, {second, 1})},
        {"a chain that points outside the file", testbmp::make_bitmap_array(two, {100000})},
        {"a chain that points at no array header", testbmp::make_bitmap_array(two, {second + 3})},
        {"a chain that ends inside an array header",
         testbmp::cut(testbmp::make_bitmap_array(two), second + 10)},
        {"no bitmap", testbmp::make_bitmap_array({element(b8, "CI"), element(b8, "PT")})},
        {"pixels before the bitmap's file header", before_header},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testhost::mem_file f(c.file);
        twdl_handle handle = 0;
        EXPECT_EQ(
            TWDLinit_image(f.name(), &handle, f.open_handle(), 0, 0, testhost::mem_file::procs()),
            RES_FILE_ERROR);
        EXPECT_EQ(error_text(), testtexts::kBadHeader);
        // The file was handed over open, and a refused init must close it, as no image remains
        // through which the host could do so later.
        EXPECT_FALSE(f.is_open());
    }
}

}  // namespace
