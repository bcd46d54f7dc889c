// Files that lie, driven through the whole read as a host does it: init,
// header, open and every row. One table, each row a file made by the fixture
// writer or a mutation of it, with the stage that refuses it and the exact
// result and text. Every file leaves no block allocated and its file closed.
#include <gtest/gtest.h>

#include <string>

#include "expected_texts.h"
#include "module_test_util.h"

using testbmp::bmp_layout;
using testbmp::bytes;
using testbmp::with;
using testutil::error_text;

namespace {

constexpr const char *kReadText = testtexts::kReadError;
constexpr const char *kEofText = testtexts::kEndOfFile;
constexpr const char *kHeaderText = testtexts::kBadHeader;
constexpr const char *kVersionText = testtexts::kUnsupported;

// The stages in the order in which read_everything reaches them. Open has none of its own, because
// once the header is built it is expected to succeed.
enum class stage { init, header, rows, done };

const char *stage_name(stage s) {
    switch (s) {
        case stage::init:
            return "init";
        case stage::header:
            return "header";
        case stage::rows:
            return "rows";
        default:
            return "done";
    }
}

struct outcome {
    stage where;
    int32_t result;
    std::string text;
    bool operator==(const outcome &o) const {
        return where == o.where && result == o.result && text == o.text;
    }
};

// Lets the test framework print both outcomes in readable form when they differ.
std::ostream &operator<<(std::ostream &out, const outcome &o) {
    return out << stage_name(o.where) << " " << o.result << " \"" << o.text << "\"";
}

// The text stays empty because a successful call leaves the last error text in place. What the
// slot holds after a success says nothing about this file, so read_everything takes the text on
// failure only.
const outcome kDone{stage::done, RES_OK, ""};

constexpr size_t kGuard = 16;

// Reads the file as a host does: init, header, open, then every row in one
// strip into a buffer between guard bytes. The first failure is the outcome.
outcome read_everything(const bytes &file) {
    // Taken before init, so that the record, the header block and anything else allocated on the
    // way must be gone again at the end.
    const size_t live = twp_global_live_count();
    auto host = std::make_unique<testhost::mem_file>(file);
    host->log_getc = false;
    twdl_handle handle = 0;
    const int32_t init = TWDLinit_image(host->name(), &handle, host->open_handle(), 0, 0,
                                        testhost::mem_file::procs());
    // A refused init gives no handle to close, so the checks for the file and the blocks are made
    // here, before the early return.
    if (init != RES_OK) {
        EXPECT_EQ(host->open_file, 0) << "a refused file stays open";
        EXPECT_EQ(twp_global_live_count(), live);
        return {stage::init, init, error_text()};
    }
    dib_info info{};
    outcome result = kDone;
    const int32_t built = TWDLbuildDIBhead(handle, &info);
    if (built != RES_OK) {
        result = {stage::header, built, error_text()};
    } else {
        const auto *h = static_cast<const uint8_t *>(info.header);
        // Offset 14 of the 40-byte header holds the bit count, and rows are padded to 4 bytes: 5
        // pixels at 8 bits give (40 + 31) / 32 * 4 = 8. The product is taken in 64 bits, since
        // width times bit count can exceed 32.
        const int64_t stride = (int64_t(testutil::le16(h + 14)) * info.width + 31) / 32 * 4;
        // A negative height marks a top-down image. It is widened before the sign is changed,
        // because the lowest 32-bit value has no positive counterpart in 32 bits.
        const int64_t rows = info.height < 0 ? -int64_t(info.height) : info.height;
        const size_t size = size_t(stride * rows);
        // The pixel area sits between two guards of 16 bytes, all filled with 0xA5. The area is
        // exactly stride times rows, so a run that overshoots the first or last row lands in a
        // guard.
        bytes buffer(size + 2 * kGuard, 0xA5);
        EXPECT_EQ(TWDLopen(handle, 0), RES_OK);
        const int32_t read = TWDLread_rows(handle, buffer.data() + kGuard, int32_t(rows),
                                           int32_t(stride), 0, nullptr);
        if (read != RES_OK) {
            result = {stage::rows, read, error_text()};
        }
        // Checked after a failed read as well, because a damaged stream may write out of place
        // before its end is noticed.
        for (size_t i = 0; i < kGuard; ++i) {
            EXPECT_EQ(buffer[i], 0xA5) << "written before the buffer";
            EXPECT_EQ(buffer[kGuard + size + i], 0xA5) << "written past the buffer";
        }
        // The header block belongs to the host, so it is freed here, apart from the image handle.
        // If the build failed there is nothing to free, and the count at the end proves that it
        // left no block behind.
        twp_global_free(twp_global_handle(info.header));
    }
    EXPECT_EQ(TWDLclose_image(handle), RES_OK);
    EXPECT_EQ(host->open_file, 0) << "file left open";
    EXPECT_EQ(twp_global_live_count(), live) << "block left allocated";
    return result;
}

// The given codes replace the pixel data as they are, so they may be cut short or contradict the
// width and height. Compression 1 is BI_RLE8.
bmp_layout rle8(bytes codes, int32_t width = 8, int32_t height = 3) {
    bmp_layout s = testbmp::indexed_layout(8, width, height);
    s.compression = 1;
    s.pixels = std::move(codes);
    return s;
}

// As for rle8, with compression 2, BI_RLE4, in which each colour byte holds two pixels.
bmp_layout rle4(bytes codes, int32_t width = 8, int32_t height = 3) {
    bmp_layout s = testbmp::indexed_layout(4, width, height);
    s.compression = 2;
    s.pixels = std::move(codes);
    return s;
}

bytes file(const bmp_layout &s) {
    return testbmp::make_bmp(s);
}

// Fixtures that are truncated at every byte offset.
bytes plain8() {
    return file(testbmp::indexed_layout(8, 5, 3));
}
bytes core1() {
    // Nine pixels at 1 bit need 2 bytes, of which the second holds a single pixel, and padding
    // brings the row to 4.
    return file(with(testbmp::indexed_layout(1, 9, 2), [](bmp_layout &s) { s.info_size = 12; }));
}
bytes runs8() {
    return file(rle8(testbmp::encode_rle8(testbmp::pattern(12, 4, 256)), 12, 4));
}
bytes runs4() {
    // The odd width makes each row end in the middle of a byte.
    return file(rle4(testbmp::encode_rle4(testbmp::pattern(11, 3, 16)), 11, 3));
}

const outcome kShortFileHeader{stage::init, RES_FILE_ERROR, kReadText};
// The file header is complete, but the size field of the info header is not, so init cannot tell
// which kind of header follows.
const outcome kNoSize{stage::init, RES_FILE_ERROR, kVersionText};
// Equal in value to kUnsupported: a bit count that cannot be read is answered in the same way as
// one that is not supported. The two names keep the causes apart in the tables.
const outcome kNoBitCount{stage::header, RES_UNSUPPORTED, kVersionText};
const outcome kBadGeometry{stage::header, RES_FILE_ERROR, kHeaderText};
const outcome kUnsupported{stage::header, RES_UNSUPPORTED, kVersionText};
// The header was accepted and open succeeded; the data ran out only while the rows were being
// read.
const outcome kEndOfFile{stage::rows, RES_FILE_ERROR, kEofText};

}  // namespace

TEST(MalformedFiles, EveryFileAnswersWithItsResultAndText) {
    const bmp_layout b8 = testbmp::indexed_layout(8, 5, 3);
    const bmp_layout b24 = [] {
        bmp_layout s;
        s.bits = 24;
        s.width = 3;
        s.height = 2;
        // Three pixels take 9 bytes, padded to 12, and two such rows make 24.
        s.pixels.assign(24, 9);
        return s;
    }();
    // Rows of 8 pixels, 3 rows; each stream is complete unless it says otherwise.
    const bytes eol = {0, 0}, eob = {0, 1};
    // Joins the parts into one stream: {200, 7}, eol, eol, eob becomes 200, 7, 0, 0, 0, 0, 0, 1,
    // which asks for 200 pixels in a row of 8.
    auto codes = [](std::initializer_list<bytes> parts) {
        bytes out;
        for (const bytes &p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // The size limits are met from several sides. 65536 x 65536 at 8 bits is exactly 2^32 bytes,
    // which would wrap to 0 in 32 bits. The core file of 65535 x 65535 has a stride of 65536 and
    // needs 4294901760 bytes, which still fits an unsigned 32-bit number but not a signed one.
    const struct {
        const char *what;
        // Pixel offsets below 14 + 40 = 54 fall inside the headers and are refused, while 100 lies
        // in the palette and is accepted. The core file cut to 400 bytes ends inside its palette,
        // which runs from 26 to 26 + 256 * 3 = 794, yet the failure is reported only when the rows
        // are read.
        bytes data;
        // At 16 bits, rows of 5 pixels take 12 bytes, so three need 36 where the 8-bit pixels
        // supply 24. The extended build therefore accepts the header and then meets the end of the
        // file. An absolute run of odd length needs a filler byte, so {0, 3, 1, 2, 3} is one byte
        // short.
        outcome expected;
    } cases[] = {
        {"a well-formed 8-bit file", plain8(), kDone},
        {"a well-formed core file", core1(), kDone},
        {"a well-formed 8-bit run-length file", runs8(), kDone},
        {"a well-formed 4-bit run-length file", runs4(), kDone},
        {"empty file", {}, kShortFileHeader},
        {"not BM",
         file(with(b8, [](bmp_layout &s) { s.signature[0] = 'X'; })),
         {stage::init, RES_FILE_ERROR, kHeaderText}},
        {"info header size 108", file(with(b8, [](bmp_layout &s) { s.info_size = 108; })),
         testutil::kExtendedBuild ? kDone : kNoSize},
        // Geometry.
        {"width 0", file(with(b8, [](bmp_layout &s) { s.width = 0; })), kBadGeometry},
        {"width -5", file(with(b8, [](bmp_layout &s) { s.width = -5; })), kBadGeometry},
        {"height 0", file(with(b8, [](bmp_layout &s) { s.height = 0; })), kBadGeometry},
        {"height -3: top-down", file(with(b8, [](bmp_layout &s) { s.height = -3; })), kDone},
        {"height -3 with runs",
         file(with(rle8(codes({eol, eol, eob})), [](bmp_layout &s) { s.height = -3; })),
         kBadGeometry},
        {"width 2^31-1 at 24 bits: stride past 32 bits",
         file(with(b24, [](bmp_layout &s) { s.width = INT32_MAX; })), kBadGeometry},
        {"image size past 32 bits",
         file(with(b8, [](bmp_layout &s) { s.width = 65536, s.height = 65536; })), kBadGeometry},
        {"height 2^31-1", file(with(b8, [](bmp_layout &s) { s.height = INT32_MAX; })),
         kBadGeometry},
        {"core width 65535 height 65535 at 8 bits",
         file(with(testbmp::indexed_layout(8, 1, 1),
                   [](bmp_layout &s) { s.info_size = 12, s.width = 65535, s.height = 65535; })),
         kBadGeometry},
        // bfOffBits.
        {"bfOffBits 0", file(with(b8, [](bmp_layout &s) { s.off_bits = 0; })), kBadGeometry},
        {"bfOffBits 13", file(with(b8, [](bmp_layout &s) { s.off_bits = 13; })), kBadGeometry},
        {"bfOffBits inside the info header", file(with(b8, [](bmp_layout &s) { s.off_bits = 40; })),
         kBadGeometry},
        {"bfOffBits inside the palette: rows from the palette",
         file(with(b8, [](bmp_layout &s) { s.off_bits = 100; })), kDone},
        {"bfOffBits past the end of the file",
         file(with(b8, [](bmp_layout &s) { s.off_bits = 5000; })), kEndOfFile},
        {"bfOffBits near 2^32", file(with(b8, [](bmp_layout &s) { s.off_bits = 0xFFFFFFFEu; })),
         kBadGeometry},
        // Palette size.
        {"biClrUsed 2^32-1 at 8 bits", file(with(b8, [](bmp_layout &s) { s.clr_used = ~0u; })),
         kDone},
        {"biClrUsed 2^32-1 at 24 bits", file(with(b24, [](bmp_layout &s) { s.clr_used = ~0u; })),
         kDone},
        {"core header with a 256-colour palette cut short by the file's end",
         testbmp::cut(
             file(with(testbmp::indexed_layout(8, 4, 2), [](bmp_layout &s) { s.info_size = 12; })),
             400),
         kEndOfFile},
        // Bit counts.
        {"0 bits", file(with(b8, [](bmp_layout &s) { s.bits = 0; })), kUnsupported},
        {"2 bits", file(testbmp::indexed_layout(2, 7, 3)), kDone},
        {"3 bits", file(with(b8, [](bmp_layout &s) { s.bits = 3; })), kUnsupported},
        {"7 bits", file(with(b8, [](bmp_layout &s) { s.bits = 7; })), kUnsupported},
        {"16 bits", file(with(b8, [](bmp_layout &s) { s.bits = 16; })),
         testutil::kExtendedBuild ? kEndOfFile : kUnsupported},
        {"32 bits", file(with(b8, [](bmp_layout &s) { s.bits = 32; })),
         testutil::kExtendedBuild ? kEndOfFile : kUnsupported},
        {"64 bits", file(with(b8, [](bmp_layout &s) { s.bits = 64; })),
         testutil::kExtendedBuild ? kEndOfFile : kUnsupported},
        // Run-length streams.
        {"encoded run past the row", file(rle8(codes({{200, 7}, eol, eol, eob}))), kDone},
        {"absolute run past the row",
         file(rle8(codes({{0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}, eol, eol, eob}))), kDone},
        {"4-bit runs past the row",
         file(rle4(codes({{255, 0x12, 0, 21}, bytes(12, 0x34), eol, eol, eob}))), kDone},
        {"runs that never end a row", file(rle8(bytes(4000, 9))), kEndOfFile},
        {"stream ends inside a code pair", file(rle8({4})), kEndOfFile},
        {"stream ends inside an absolute run", file(rle8({0, 6, 1, 2, 3})), kEndOfFile},
        {"stream ends before an absolute run's filler", file(rle8({0, 3, 1, 2, 3})), kEndOfFile},
        {"stream ends inside a delta", file(rle8({0, 2, 4})), kEndOfFile},
        {"stream ends after a row", file(rle8(codes({{8, 1}, eol}))), kEndOfFile},
        {"end of bitmap on the first row", file(rle8(eob)), kDone},
        {"end of bitmap then garbage", file(rle8(codes({eob, {0, 2}}))), kDone},
        {"delta within the image", file(rle8(codes({{0, 2, 3, 1, 2, 5}, eol, eob}))), kDone},
        {"delta past the right edge", file(rle8(codes({{0, 2, 250, 0, 2, 5}, eol, eol, eob}))),
         kDone},
        {"delta past the top", file(rle8({0, 2, 0, 200})), kDone},
        {"4-bit delta past the top", file(rle4({0, 2, 9, 255})), kDone},
    };
    for (const auto &c : cases) {
        // Only this comparison carries the name of the case. The guard, file and block checks
        // inside read_everything report without it.
        EXPECT_EQ(read_everything(c.data), c.expected) << c.what;
    }

    // Truncated at every byte offset. 40-byte headers: the file header, the
    // size field, the fields up to the bit count (whose high byte is 0), the rest.
    const struct {
        const char *what;
        bytes data;
        // The bit count is at offset 14 + 14 = 28 with a 40-byte header and at 14 + 10 = 24 with a
        // core header, hence 29 and 25.
        size_t bit_count_end;  // offset just past the low byte of the bit count
    } fixtures[] = {
        {"8-bit", plain8(), 29},
        {"1-bit core", core1(), 25},
        {"8-bit runs", runs8(), 29},
        {"4-bit runs", runs4(), 29},
    };
    for (const auto &f : fixtures) {
        // Stops one byte short of the full size, since the whole file would read without error.
        for (size_t size = 0; size < f.data.size(); ++size) {
            // For the 8-bit file, sizes 0 to 13 lack the file header, 14 to 17 the size field and
            // 18 to 28 the bit count. From 29 on the header is accepted, even with later fields
            // missing, and the rows fail. The order of the tests matters, as each one relies on
            // those before it having been false.
            const outcome expected = size < 14                ? kShortFileHeader
                                     : size < 18              ? kNoSize
                                     : size < f.bit_count_end ? kNoBitCount
                                                              : kEndOfFile;
            EXPECT_EQ(read_everything(testbmp::cut(f.data, size)), expected)
                << f.what << " cut to " << size << " bytes";
        }
    }
}

// Found by fuzzing with a host whose seeks fail: TWDLbuildDIBhead read other
// bytes than TWDLinit_image had, and handed the host a header whose size
// field was not 40, so that the host would look for the palette elsewhere.
TEST(MalformedFiles, HeaderThatChangedSinceInitIsRefused) {
    // Size 12 is one that init accepts in a core file. It is refused here because it differs from
    // the 40 that init found, not because it is unknown.
    for (const uint32_t size : {108u, 12u, 0x7FFFFFFFu}) {
        testutil::opened_image img(plain8());
        ASSERT_EQ(img.result, RES_OK);
        // Offsets 14 and 17 are the lowest and highest byte of the little-endian size field. They
        // are changed after init has read them, so the header build sees another size when it
        // reads the file again.
        img.file->bytes[14] = uint8_t(size);
        img.file->bytes[17] = uint8_t(size >> 24);
        // Counted after init, so the image record is included. A refused build must give back just
        // what it allocated itself, and the image stays open.
        const size_t live = twp_global_live_count();
        EXPECT_EQ(img.build(), RES_FILE_ERROR) << size;
        EXPECT_EQ(error_text(), kHeaderText);
        EXPECT_EQ(twp_global_live_count(), live) << "header block not freed";
    }
}
