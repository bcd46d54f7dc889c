// bmpread check as a validator of the stored data, info's stored form, and
// what every command says it found in a file the module refuses.
#include "bmpread_run.h"
#include "expected_texts.h"

namespace {

using namespace bmpread_tests;
using testbmp::bytes;

// Builds small BMP files in memory, runs bmpread on them and compares its exit status and wording
// with what is expected. The helpers fill a bmp_layout, testbmp::make_bmp turns it into bytes, put
// writes those to a file and run returns status, out and err. The tests cover faults that only
// warn (status 4), the stored form that info reports, refusals (status 1) and run-length files
// that are cut short. Expected texts number rows from the top, while the files store the bottom
// row first, so the first code of a two-row image belongs to row 1.
class BmpReadCheck : public BmpRead {};

// bfSize set to the file's size, so that a case shows one fault only.
bytes sized(bytes file) {
    // The file comes in by value, so the caller's bytes keep their old bfSize. Cases that add a
    // trailer go through here, or a bfSize warning could join the one under test.
    testbmp::set32(file, twbmp::kBfSize, uint32_t(file.size()));
    return file;
}

// An 8-bit image of palette indices below `colours`, 4 entries of palette
// declared unless clr_used says otherwise.
testbmp::bmp_layout indexed(int32_t width, int32_t height, int colours, int entries,
                            uint32_t clr_used) {
    // The entries stored and the count declared are set separately, so that they can disagree: 50
    // stored with clr_used 100 is a palette short of its header's count, and 16 stored with
    // clr_used 0 is short of the 256 that 8 bits imply.
    testbmp::bmp_layout s;
    s.width = width;
    s.height = height;
    s.palette = testbmp::grey_palette(entries);
    s.clr_used = clr_used;
    s.pixels = testbmp::pack_rows(8, width, testbmp::pattern(width, height, colours, 3));
    return s;
}

// How many pixels of a bottom-up image are at or past `entries`, and the
// first in the file's order (column, row from the top).
std::string indices_past(const std::vector<bytes> &rows, int entries) {
    // Rows are held top first but visited from the last to row 0, the order of the file, so that
    // the pixel named is the one a reader of the file meets first. The test y-- > 0 ends the loop
    // before the unsigned index can wrap.
    int64_t count = 0;
    std::string first;
    for (size_t y = rows.size(); y-- > 0;) {
        for (size_t x = 0; x < rows[y].size(); ++x) {
            // The count grows only for an index past the palette, because && skips the increment
            // otherwise; count++ == 0 then holds just once, for the first hit. With 4 entries,
            // index 3 is inside and index 4 is counted.
            if (rows[y][x] >= entries && count++ == 0) {
                first = "the first at column " + std::to_string(x) + " of row " + std::to_string(y);
            }
        }
    }
    return std::to_string(count) + " pixels have palette indices past the palette's " +
           std::to_string(entries) + " entries (" + first + "), shown black";
}

// Run-length codes behind a palette of `entries` entries declared.
testbmp::bmp_layout coded(int bits, int32_t width, int32_t height, bytes codes, int entries = 0) {
    // With entries left at 0 the palette is full, 256 colours for 8 bits and 16 for 4, and
    // clr_used is 0, which in BMP stands for just that. Another value both stores and declares
    // that many. The codes go in as given, so a case may hold broken ones, and a negative height
    // makes the image top-down.
    testbmp::bmp_layout s;
    s.bits = uint16_t(bits);
    s.width = width;
    s.height = height;
    s.compression = bits == 8 ? twbmp::kCompressionRle8 : twbmp::kCompressionRle4;
    s.palette = testbmp::grey_palette(entries > 0 ? entries : 1 << bits);
    s.clr_used = uint32_t(entries);
    s.pixels = std::move(codes);
    return s;
}

// Each fault of the stored data is named, with where it first occurs; a
// file with warnings only exits 4, and is not OK.
TEST_F(BmpReadCheck, WarnsOfWhatTheStoredDataGetsWrong) {
    // These arguments must stay equal to those that indexed passes to pattern for the layout
    // below, since indices_past works out the expected warning from these rows and not from the
    // file.
    const std::vector<bytes> rows = testbmp::pattern(9, 5, 256, 3);
    const testbmp::bmp_layout few = indexed(9, 5, 256, 4, 4);
    // Indices stay below 4 and the palette has 4 entries, so this layout gives no warning; the
    // size and trailer cases each change one thing in it.
    const testbmp::bmp_layout plain = indexed(9, 5, 4, 4, 4);
    // A row of 9 one-byte pixels is padded to 12 bytes, so the 5 rows take 60.
    const int64_t rows_bytes = int64_t(testbmp::stride_of(8, 9)) * 5;
    const bytes clean = testbmp::make_bmp(plain);
    testbmp::bmp_layout profiled =
        testbmp::masked_layout(32, twbmp::kProfileHeaderSize, twbmp::kCompressionBitFields,
                               testbmp::k8888, {{0x11223344, 0x55667788}, {1, 2}});
    // A profile after the pixels is no stray bytes.
    const uint32_t profile_at = uint32_t(twbmp::kProfileHeaderSize + profiled.pixels.size());
    // The profile's offset counts from the start of the info header, so profile_at leaves out the
    // file header. The size 6 must match the trailer's length, or part of the trailer would no
    // longer belong to the profile.
    profiled.header_fields = {{uint32_t(twbmp::kProfileData), profile_at},
                              {uint32_t(twbmp::kProfileSize), 6}};
    profiled.trailer = {1, 2, 3, 4, 5, 6};
    // A run of 4 pixels of index 1, end of row, 4 of index 2, end of row, end of image: ten bytes
    // that fill a 4 by 2 image exactly.
    const bytes rle_ok = {4, 1, 0, 0, 4, 2, 0, 0, 0, 1};

    struct check_case {
        std::string name;
        bytes file;
        // Listed in the order in which check prints them, because the whole output is compared: an
        // extra warning fails the case as a missing one does.
        std::vector<std::string> warnings;  // empty: OK
    };
    // The codes can be followed by hand. In a row of 4, {6, 1} runs two pixels too far. The delta
    // {0, 2, 5, 0} moves 5 columns right, and {0, 2, 0, 2} moves two rows up from row 1, past row
    // 0. After the last row, {2, 3} is one run and {0, 3, 1, 2, 3, 0} another, its final 0 being
    // padding. With 2 palette entries, {4, 5} gives four pixels past the palette and the 7 among
    // 1, 0, 7 a fifth.
    const check_case cases[] = {
        {"clean", clean, {}},
        {"clean run-length codes", testbmp::make_bmp(coded(8, 4, 2, rle_ok)), {}},
        {"profile after the pixels", sized(testbmp::make_bmp(profiled)), {}},
        {"indices past the palette", testbmp::make_bmp(few), {indices_past(rows, 4)}},
        {"palette short of the bit count",
         testbmp::make_bmp(indexed(9, 5, 4, 16, 0)),
         {"the palette has room for 16 entries before the pixels, fewer than the 256 that 8 bits "
          "per pixel need"}},
        {"palette short of its declared entries",
         testbmp::make_bmp(indexed(9, 5, 4, 50, 100)),
         {"the palette has room for 50 entries before the pixels, of the 100 that the header "
          "declares"}},
        {"run past the end of a row",
         testbmp::make_bmp(coded(8, 4, 2, {6, 1, 0, 0, 4, 2, 0, 0, 0, 1})),
         {"1 run passes the end of its row (the first in row 1), clipped"}},
        {"absolute run past the end of a row",
         testbmp::make_bmp(coded(4, 3, 1, {0, 4, 0x12, 0x34, 0, 0, 0, 1})),
         {"1 run passes the end of its row (the first in row 0), clipped"}},
        {"runs after the last row",
         testbmp::make_bmp(coded(8, 4, 2, {4, 1, 0, 0, 4, 2, 0, 0, 2, 3, 0, 3, 1, 2, 3, 0, 0, 1})),
         {"2 runs follow the image's last row, ignored"}},
        {"delta past the end of a row",
         testbmp::make_bmp(coded(8, 4, 2, {0, 2, 5, 0, 0, 0, 4, 2, 0, 0, 0, 1})),
         {"1 delta moves out of the image (the first in row 1)"}},
        {"delta past the top row",
         testbmp::make_bmp(coded(8, 4, 2, {4, 1, 0, 2, 0, 2, 0, 1})),
         {"1 delta moves out of the image (the first in row 1)"}},
        {"run-length indices past the palette",
         testbmp::make_bmp(coded(8, 4, 2, {4, 5, 0, 0, 0, 3, 1, 0, 7, 0, 0, 0, 0, 1}, 2)),
         {"5 pixels have palette indices past the palette's 2 entries (the first at column 0 of "
          "row 1), shown black"}},
        {"empty masks",
         testbmp::make_bmp(testbmp::masked_layout(16, 40, 3, testbmp::masks4{0, 0x3E0, 0, 0},
                                                  {{1, 2}})),
         {"the red mask is empty: the channel is 0 in every pixel",
          "the blue mask is empty: the channel is 0 in every pixel"}},
        {"bfSize", [&] {
             // A copy is changed, as clean itself is needed unaltered by its own case and by the
             // cut file at the end.
             bytes f = clean;
             testbmp::set32(f, twbmp::kBfSize, 99);
             return f;
         }(),
         {"bfSize says 99 bytes, the file has " + std::to_string(clean.size())}},
        {"biSizeImage of rows",
         testbmp::make_bmp(testbmp::with(plain, [](testbmp::bmp_layout &s) { s.size_image = 7; })),
         {"biSizeImage says 7 bytes, the rows take " + std::to_string(rows_bytes)}},
        {"biSizeImage of codes",
         testbmp::make_bmp(testbmp::with(coded(8, 4, 2, rle_ok),
                                         [](testbmp::bmp_layout &s) { s.size_image = 20; })),
         {"biSizeImage says 20 bytes, the run-length codes take " +
          std::to_string(rle_ok.size())}},
        {"bytes after the pixels",
         sized(testbmp::make_bmp(
             testbmp::with(plain, [](testbmp::bmp_layout &s) { s.trailer = {0, 0, 0}; }))),
         {"3 bytes follow the pixels"}},
        {"bytes after the codes",
         sized(testbmp::make_bmp(testbmp::with(coded(8, 4, 2, rle_ok),
                                               [](testbmp::bmp_layout &s) { s.trailer = {9}; }))),
         {"1 byte follows the pixels"}},
    };
    // Gathers the files that only warn, for one run over all of them at the end.
    std::vector<std::string> all = {"check"};
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = put("f.bmp", c.file);
        const run_result r = run({"check", file});
        if (c.warnings.empty()) {
            EXPECT_EQ(r.status, 0);
            // Only the start of the line is compared, 4 characters of "OK: " and the file's name;
            // what check adds after the name is left open.
            EXPECT_EQ(r.out.compare(0, 4 + file.size(), "OK: " + file), 0) << r.out;
            continue;
        }
        std::string expected;
        for (const std::string &w : c.warnings) {
            expected += file + ": warning: " + w + "\n";
        }
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, expected);
        // f.bmp is overwritten by the next case, so the file is stored again under a name of its
        // own. The list starts with "check" in it, so the names run 1.bmp, 2.bmp and so on.
        all.push_back(put(std::to_string(all.size()) + ".bmp", c.file));
    }
    // Warnings and a file that cannot be read: the error decides.
    all.push_back(put("short.bmp", testbmp::cut(clean, clean.size() - 3)));
    // Every earlier file in the list gives status 4 alone, so a 1 here can only come from the last
    // one, which lacks its final 3 bytes.
    EXPECT_EQ(run(all).status, 1);
}

// info names the compression the file stores, and the stride of the stored
// rows beside that of the delivered ones, in text and JSON.
TEST_F(BmpReadCheck, InfoNamesTheStoredForm) {
    // Five pixels a row make the strides differ: 12 bytes at 16 bits, 16 at 24 bits and 20 at 32
    // bits.
    const std::vector<std::vector<uint32_t>> pixels = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
    struct form_case {
        std::string name;
        bytes file;
        std::string compression;
        // Direct-colour pixels are delivered at 24 bits, or at 32 where the file has alpha;
        // palette images keep their bit count. Run-length codes have no stride of their own, so
        // the stored one is that of plain rows at the same bit count.
        int delivered_bits, stored_bits;
    };
    const form_case cases[] = {
        {"8-bit", testbmp::make_bmp(testbmp::indexed_layout(8, 5, 2)), "none", 8, 8},
        {"RLE8", testbmp::make_bmp(coded(8, 4, 2, {4, 1, 0, 0, 4, 2, 0, 0, 0, 1})), "RLE8", 8, 8},
        {"RLE4", testbmp::make_bmp(coded(4, 4, 1, {4, 0x12, 0, 1})), "RLE4", 4, 4},
        {"16-bit", testbmp::make_bmp(testbmp::masked_layout(16, 40, 0, std::nullopt, pixels)),
         "none", 24, 16},
        {"bit fields", testbmp::make_bmp(testbmp::masked_layout(16, 40, 3, testbmp::k565, pixels)),
         "bit fields", 24, 16},
        {"32-bit", testbmp::make_bmp(testbmp::masked_layout(32, 40, 0, std::nullopt, pixels)),
         "none", 24, 32},
        {"alpha bit fields",
         testbmp::make_bmp(testbmp::masked_layout(32, 40, 6, testbmp::k8888, pixels)),
         "alpha bit fields", 32, 32},
    };
    for (const form_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = put("f.bmp", c.file);
        // The width is the second field of the info header: 14 bytes of file header and 4 of
        // header size put it at byte 18.
        const int32_t width = int32_t(twbmp::le32(c.file.data() + 18));
        const std::string delivered = std::to_string(testbmp::stride_of(c.delivered_bits, width));
        const std::string stored = std::to_string(testbmp::stride_of(c.stored_bits, width));
        const run_result text = run({"info", file});
        EXPECT_EQ(text.status, 0) << text.err;
        // The label before the value and the line break after it pin the whole name, so that
        // "alpha bit fields" cannot pass for "bit fields".
        EXPECT_NE(text.out.find("\n  compression  " + c.compression + "\n"), std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("\n  stride       " + delivered + " bytes (stored " + stored +
                                " bytes)\n"),
                  std::string::npos)
            << text.out;
        const run_result json = run({"info", "--json", file});
        EXPECT_NE(json.out.find("\"compression\":\"" + c.compression + "\""), std::string::npos)
            << json.out;
        // The comma at the end keeps a stride of 12 from matching the start of 120.
        EXPECT_NE(json.out.find("\"stride\":" + delivered + ",\"stored_stride\":" + stored + ","),
                  std::string::npos)
            << json.out;
    }
}

// After the module's text, each command names what it found; the same for
// info, check and convert.
TEST_F(BmpReadCheck, RefusalsNameWhatWasFound) {
    const std::vector<std::vector<uint32_t>> pixels = {{1, 2}, {3, 4}};
    const testbmp::bmp_layout eight = testbmp::indexed_layout(8, 4, 2);
    // The layout is taken by value, so each case changes its own copy of eight.
    const auto with = [](testbmp::bmp_layout s, auto change) {
        change(s);
        return testbmp::make_bmp(s);
    };
    const auto masked = [&](std::optional<testbmp::masks4> masks, uint32_t compression) {
        return testbmp::make_bmp(testbmp::masked_layout(16, 40, compression, masks, pixels));
    };
    // 40000 rows of 60000 bytes come to 2400000000, past 2147483647, yet the file stays small: its
    // only code is the end of the image.
    testbmp::bmp_layout tall = coded(8, 60000, 40000, {0, 1});
    struct refusal {
        std::string name;
        bytes file;
        // Passed to --module. The same form may be refused by "bmp" and read by "bmpx", and the
        // text found says which of the two holds.
        const char *module;
        std::string found;
    };
    // The masks fail as follows: 0xF100 has bits 15 to 12 and bit 8 with a gap between; 0xF800 and
    // 0x0FE0 share bit 11; 0x1F0000 starts at bit 16, one past a 16-bit pixel.
    const refusal cases[] = {
        {"16 bits", masked(std::nullopt, 0), "bmp",
         "16 bits per pixel, which the extended module reads"},
        {"32 bits", testbmp::make_bmp(testbmp::masked_layout(32, 40, 0, std::nullopt, pixels)),
         "bmp", "32 bits per pixel, which the extended module reads"},
        {"108-byte header",
         with(eight, [](testbmp::bmp_layout &s) { s.info_size = twbmp::kColourSpaceHeaderSize; }),
         "bmp", "a 108-byte header (V4), which the extended module reads"},
        {"66-byte header", with(eight, [](testbmp::bmp_layout &s) { s.info_size = 66; }), "bmpx",
         "a 66-byte header, which no module reads"},
        {"compression 9", with(eight, [](testbmp::bmp_layout &s) { s.compression = 9; }), "bmpx",
         "compression 9 is not a BMP compression"},
        {"JPEG", with(eight, [](testbmp::bmp_layout &s) { s.compression = 4; }), "bmpx",
         "JPEG (compression 4) at 8 bits per pixel, which no module reads"},
        {"RLE8 at 4 bits",
         with(testbmp::indexed_layout(4, 4, 2), [](testbmp::bmp_layout &s) { s.compression = 1; }),
         "bmpx", "RLE8 (compression 1) at 4 bits per pixel, which no module reads"},
        {"bit fields at 8 bits", with(eight, [](testbmp::bmp_layout &s) { s.compression = 3; }),
         "bmpx", "bit fields (compression 3) at 8 bits per pixel, which no module reads"},
        {"0 bits", with(eight, [](testbmp::bmp_layout &s) { s.bits = 0; }), "bmpx",
         "0 bits per pixel, which no module reads"},
        {"48 bits", with(eight, [](testbmp::bmp_layout &s) { s.bits = 48; }), "bmpx",
         "48 bits per pixel, which no module reads"},
        {"mask with holes", masked(testbmp::masks4{0xF100, 0x07E0, 0x001F, 0}, 3), "bmpx",
         "the red mask 0xf100 has holes"},
        {"overlapping masks", masked(testbmp::masks4{0xF800, 0x0FE0, 0x001F, 0}, 3), "bmpx",
         "the red and green masks overlap"},
        {"mask past the pixel", masked(testbmp::masks4{0x1F0000, 0x07E0, 0x001F, 0}, 3), "bmpx",
         "the red mask 0x1f0000 reaches past the 16-bit pixel"},
        {"width 0", with(eight, [](testbmp::bmp_layout &s) { s.width = 0; }), "bmpx",
         "a width of 0"},
        {"top-down runs", testbmp::make_bmp(coded(8, 4, -2, {0, 1})), "bmpx",
         "run-length rows stored top-down"},
        {"run-length rows past 2 GiB", testbmp::make_bmp(tall), "bmpx",
         "40000 rows of 60000 bytes from byte " + std::to_string(14 + 40 + 256 * 4) +
             ", past byte 2147483647, the last that the module names; run-length codes cannot be "
             "read in bands"},
    };
    // A case does not say which of the two module texts it gets, so either is accepted, but the
    // part in brackets must match exactly.
    const std::string texts[] = {testtexts::kUnsupported, testtexts::kBadHeader};
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = put("f.bmp", c.file);
        const run_result info = run({"--module", c.module, "info", file});
        const run_result check = run({"--module", c.module, "check", file});
        const run_result convert =
            run({"--module", c.module, "convert", "--max-pixels", "0", file, path("f.png")});
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(convert.status, 1);
        bool matched = false;
        for (const std::string &text : texts) {
            const std::string line = file + ": " + text + " (" + c.found + ")\n";
            matched = matched || info.err == "bmpread: " + line;
        }
        EXPECT_TRUE(matched) << info.err;
        // check reports a refused file on standard output without the program's name, while info
        // and convert write to standard error with it. Matching info's text against the expected
        // one therefore settles all three.
        EXPECT_EQ("bmpread: " + check.out, info.err);
        EXPECT_EQ(convert.err, info.err);
    }
}

// Missing bytes of run-length codes are counted from a size field only
// where the rows could need that many: a 133-byte RLE4 file whose biSizeImage
// holds 0xFFFFFFD3 has no count, one whose field is within reach has it.
TEST_F(BmpReadCheck, MissingBytesComeFromWhatTheRowsNeed) {
    const hostfix::fixture fx = hostfix::make("r", 4, hostfix::form::rle, 20, 20);
    bytes lying = testbmp::cut(fx.file, 133);
    // kBiSizeImage is an offset within the info header, so the file header's size is added, unlike
    // kBfSize, which is used as it is.
    testbmp::set32(lying, twbmp::kFileHeaderSize + twbmp::kBiSizeImage, 0xFFFFFFD3u);
    const std::string in = put("lying.bmp", lying);
    const run_result json = run({"info", "--json", in});
    EXPECT_EQ(json.status, 1);
    // The truncation must still be reported, which shows that the count missing below is left out
    // on purpose and not for want of any output.
    EXPECT_NE(json.out.find("\"truncated\":{\"rows_present\":"), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("bytes_missing"), std::string::npos) << json.out;
    EXPECT_EQ(run({"check", in}).out.find("bytes missing"), std::string::npos);

    const std::string honest = put("honest.bmp", testbmp::cut(fx.file, 133));
    const run_result counted = run({"info", "--json", honest});
    // The codes are the last thing in the fixture, so the bytes cut off are exactly the codes
    // missing.
    EXPECT_NE(counted.out.find("\"bytes_missing\":" + std::to_string(fx.file.size() - 133)),
              std::string::npos)
        << counted.out;
}

}  // namespace
