// What a call costs: its time follows the file's size and the buffer it
// fills, not the rows an image declares. Tiny files that claim millions of
// rows, read in strips of rows of no bytes (which deliver nothing) and placed
// past the end of their codes. The hosts count their calls instead of
// recording them where a walk over every row would record millions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "row_test_util.h"

using rowtest::bytes;
using rowtest::guarded_buffer;
using testbmp::bmp_layout;

namespace {

using strings = std::vector<std::string>;

// Every procedure call the host has answered so far.
uint64_t host_calls(const testhost::mem_file &f) {
    return uint64_t(f.read_count) + f.seek_count + uint64_t(f.getc_count);
}

// Enough rows that a walk over them shows at once in the host's counters,
// few enough that such a walk still ends within seconds.
constexpr int32_t kManyRows = 3000000;
// A strip that places the file stands where the walk over its rows would
// leave it, in a few calls: learning the position and moving from it.
constexpr uint64_t kFewCalls = 4;

// An image one pixel wide (4-byte rows) of kManyRows rows, of which the file
// holds the two stored first; its delivered rows are 4 bytes too.
struct tall_case {
    const char *what;
    int bits;  // 8, 24, or 32 with bit fields (the extended build converts them)
    bool top_down;
};

const tall_case kTallCases[] = {
    {"24-bit bottom-up", 24, false},
    {"8-bit bottom-up", 8, false},
    {"24-bit top-down", 24, true},
    {"32-bit bit fields, converted, bottom-up", 32, false},
};

bool read_by_this_build(const tall_case &c) {
    return c.bits != 32 || testutil::kExtendedBuild;
}

bmp_layout tall_layout(const tall_case &c) {
    bmp_layout s;
    s.width = 1;
    s.height = c.top_down ? -kManyRows : kManyRows;
    s.bits = uint16_t(c.bits);
    if (c.bits == 8) {
        s.palette = testbmp::grey_palette(256);
        s.pixels = {7, 0, 0, 0, 9, 0, 0, 0};
    } else {
        // b, g, r (and for 32 bits a fourth byte), padded to 4.
        s.pixels = {0x11, 0x22, 0x33, 0, 0x44, 0x55, 0x66, 0};
    }
    if (c.bits == 32) {
        s.compression = 3;
        s.masks = testbmp::k888;
    }
    return s;
}

constexpr int32_t kStride = 4;

// Where the row below a strip of kManyRows - 1 rows from the top starts: the
// first stored row of a bottom-up image, the last of a top-down one.
int64_t bottom_row_position(const bytes &file, const tall_case &c) {
    return int64_t(rowtest::off_bits(file)) + (c.top_down ? int64_t(kManyRows - 1) * kStride : 0);
}

// The image opened, its header built and the file placed at the top row;
// the host then counts calls without recording them.
bool placed_at_top(testutil::opened_image &img) {
    if (!rowtest::ready(img) || TWDLopen(img.handle, 0) != RES_OK) {
        return false;
    }
    img.file->clear_log();
    img.file->record = false;
    return true;
}

}  // namespace

// A strip of rows of no bytes delivers nothing: it moves the file past its
// rows, to the start of the row below the strip, in a few calls. The next
// strip reads that row from there.
TEST(BoundedWork, UncompressedStripOfEmptyRowsPlacesTheFileWithoutAWalk) {
    for (const tall_case &c : kTallCases) {
        if (!read_by_this_build(c)) {
            continue;
        }
        SCOPED_TRACE(c.what);
        const bytes file = testbmp::make_bmp(tall_layout(c));
        ASSERT_LT(file.size(), 2000u);
        testutil::opened_image img(file);
        ASSERT_TRUE(placed_at_top(img));
        const uint64_t before = host_calls(*img.file);
        guarded_buffer nothing(0);
        EXPECT_EQ(TWDLread_rows(img.handle, nothing.data(), kManyRows - 1, 0, 0, nullptr), RES_OK);
        EXPECT_LE(host_calls(*img.file) - before, kFewCalls);
        EXPECT_TRUE(nothing.guards_intact());
        const int64_t below = bottom_row_position(file, c);
        EXPECT_EQ(img.file->position, below);

        // The bottom row: the file holds it for a bottom-up image, not for a
        // top-down one, whose last stored row it is.
        img.file->record = true;
        img.file->clear_log();
        guarded_buffer row(kStride, 0x99);
        const bool held = below + kStride <= int64_t(file.size());
        EXPECT_EQ(TWDLread_rows(img.handle, row.data(), 1, kStride, 0, nullptr),
                  held ? RES_OK : RES_FILE_ERROR);
        const std::string at = std::to_string(below);
        const std::string next = std::to_string(below + (c.top_down ? kStride : -kStride));
        EXPECT_EQ(img.file->log(),
                  (strings{"seek(0,1)=" + at, "read(4)=" + std::string(held ? "4" : "0"),
                           "seek(" + next + ",0)=" + next}));
        const bytes bottom = c.bits == 8 ? bytes{7, 0, 0, 0} : bytes{0x11, 0x22, 0x33, 0};
        EXPECT_EQ(row.contents(), held ? bottom : bytes(kStride, 0));
        EXPECT_TRUE(row.guards_intact());
    }
}

// Rows of no bytes count as delivered rows of 0 bytes: the accounting and a
// report come out as they would a row at a time, without a walk over the rows.
TEST(BoundedWork, StripOfEmptyRowsCountsProgressAsRowsOfNoBytes) {
    struct progress_case {
        const char *what;
        bool proc;
        uint32_t done, pending;
        // Afterwards, and the report made (percent -1: none).
        uint32_t done_after, pending_after;
        int32_t percent;
    };
    // Interval 100, total 1000.
    const progress_case cases[] = {
        {"no procedure: counted only", false, 3, 250, 3, 250, -1},
        {"below the interval: no report", true, 10, 50, 10, 50, -1},
        {"past the interval already: one report, the remainder kept", true, 10, 250, 260, 50, 26},
    };
    const tall_case image = kTallCases[0];
    for (const progress_case &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes file = testbmp::make_bmp(tall_layout(image));
        testutil::opened_image img(file);
        ASSERT_TRUE(placed_at_top(img));
        rowtest::progress_recorder progress(100, 1000);
        if (!c.proc) {
            progress.status.proc = nullptr;
        }
        progress.status.done = c.done;
        progress.status.pending = c.pending;
        const uint64_t before = host_calls(*img.file);
        guarded_buffer nothing(0);
        EXPECT_EQ(TWDLread_rows(img.handle, nothing.data(), kManyRows - 1, 0, 0, &progress.status),
                  RES_OK);
        EXPECT_LE(host_calls(*img.file) - before, kFewCalls);
        EXPECT_EQ(img.file->position, bottom_row_position(file, image));
        EXPECT_EQ(progress.status.done, c.done_after);
        EXPECT_EQ(progress.status.pending, c.pending_after);
        if (c.percent < 0) {
            EXPECT_TRUE(progress.reports.empty());
        } else {
            ASSERT_EQ(progress.reports.size(), 1u);
            EXPECT_EQ(progress.reports[0].percent, c.percent);
            EXPECT_EQ(progress.reports[0].done, c.done_after);
            EXPECT_EQ(progress.reports[0].pending, c.pending);
        }
    }
}

namespace {

// One-pixel-wide run-length images (4-byte rows) of many rows: the largest
// height whose rows still lie below 2^31 leaves room for other headers.
constexpr int32_t kRunLengthRows = 536000000;

struct codes_case {
    const char *what;
    int bits;
    bytes codes;
};

}  // namespace

// After an end of bitmap every row is 0; rows of no bytes deliver nothing:
// such a strip reads the codes there are and walks no rows.
TEST(BoundedWork, RunLengthStripOfEmptyRowsAfterTheEndOfTheCodesWalksNoRows) {
    const codes_case cases[] = {
        {"8-bit runs", 8, {0, 1}},
        {"4-bit runs", 4, {0, 1}},
    };
    for (const codes_case &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::opened_image img(rowtest::rle_file(c.bits, 1, kRunLengthRows, c.codes));
        ASSERT_TRUE(rowtest::ready(img));
        status_info status{nullptr, 100, 1000, 3, 7, 0, 0};
        guarded_buffer nothing(0);
        EXPECT_EQ(TWDLread_rows(img.handle, nothing.data(), kRunLengthRows, 0, 0, &status), RES_OK);
        EXPECT_EQ(img.file->log(), (strings{"getc()=0", "getc()=1"}));
        EXPECT_EQ(status.done, 3u);
        EXPECT_EQ(status.pending, 7u);
        EXPECT_TRUE(nothing.guards_intact());
    }
}

// TWDLset_row decodes the rows below its row, and past an end of bitmap
// there is nothing more to decode: placing the file near the top of a tall
// image whose codes end early costs the codes, however often it is done, and
// the rows there are 0.
TEST(BoundedWork, SetRowPastTheEndOfTheCodesCostsOnlyTheCodes) {
    const codes_case cases[] = {
        {"8-bit runs", 8, {1, 5, 0, 0, 1, 7, 0, 0, 0, 1, 9, 0, 0, 0, 1}},
        {"4-bit runs", 4, {1, 0x50, 0, 0, 1, 0x70, 0, 0, 0, 1, 0x90, 0, 0, 0, 1}},
    };
    const int32_t height = kRunLengthRows + 1;
    for (const codes_case &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes file = rowtest::rle_file(c.bits, 1, height, c.codes);
        ASSERT_LT(file.size(), 1200u);
        testutil::opened_image img(file);
        ASSERT_TRUE(rowtest::ready(img));
        img.file->log_getc = false;
        for (int call = 0; call < 20; ++call) {
            SCOPED_TRACE("call " + std::to_string(call + 1));
            const int64_t before = img.file->getc_count;
            ASSERT_EQ(TWDLset_row(img.handle, kRunLengthRows), RES_OK);
            EXPECT_LE(img.file->getc_count - before, int64_t(c.codes.size()));
        }
        const int64_t before = img.file->getc_count;
        guarded_buffer row(kStride, 0x99);
        status_info status{};
        EXPECT_EQ(TWDLread_rows(img.handle, row.data(), 1, kStride, 0, &status), RES_OK);
        EXPECT_EQ(row.contents(), bytes(kStride, 0));
        EXPECT_LE(img.file->getc_count - before, int64_t(c.codes.size()));
        EXPECT_TRUE(row.guards_intact());
    }
}
