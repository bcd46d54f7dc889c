// bmpread end to end: the built tool on fixtures of every kind, its PNG
// output decoded back with libpng and compared with the fixtures' pixels.
#include <algorithm>

#include "bmpread_run.h"
#include "expected_texts.h"
#include "sha256.h"

namespace {

using namespace bmpread_tests;

// The PNG holds rows first..first+count-1 and pixels from first_pixel on of
// the fixture, at its bit depth, palette images with their indices.
void expect_png(const std::string &file, const hostfix::fixture &fx, int32_t first_row = 0,
                int32_t count = -1, int32_t first_pixel = 0, int32_t width = -1) {
    // Negative values mean the rest of the image: with 29 rows and first_row 4, count becomes 25.
    // The width is in pixels, not in bytes.
    count = count < 0 ? fx.height - first_row : count;
    width = width < 0 ? fx.width - first_pixel : width;
    const decoded_png png = read_png(file);
    // A failed ASSERT leaves just this helper, and the calling test goes on. The size checks come
    // before the loops because those index the decoded rows by count and width.
    ASSERT_TRUE(png.ok) << file;
    ASSERT_EQ(png.width, uint32_t(width));
    ASSERT_EQ(png.height, uint32_t(count));
    if (fx.bits == 24) {
        EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_RGB);
        EXPECT_EQ(png.bit_depth, 8);
    } else {
        EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(png.bit_depth, fx.bits);
        // The palette must have an entry for every possible index, 16 at 4 bits, even where the
        // image uses fewer.
        EXPECT_EQ(png.palette.size(), size_t(1) << fx.bits);
    }
    for (int32_t y = 0; y < count; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // ASSERT stops at the first wrong pixel, so that a broken image gives one message and
            // not thousands.
            ASSERT_EQ(png.pixels[size_t(y)][size_t(x)], fx.pixel(first_pixel + x, first_row + y))
                << file << ": pixel " << x << ", row " << y;
            // Two palette entries may have the same colour; comparing the indices finds a swap
            // that the colours would hide.
            if (fx.bits != 24) {
                ASSERT_EQ(png.indices[size_t(y)][size_t(x)],
                          fx.rows[size_t(first_row + y)][size_t(first_pixel + x)]);
            }
        }
    }
}

// Hashes red, green and blue of each pixel, left to right from the top row down, without row
// padding or palette indices. The digest therefore depends on the picture alone, not on how the
// file stores it.
std::string pixel_sha256(const hostfix::fixture &fx) {
    bmpread::sha256 h;
    for (int32_t y = 0; y < fx.height; ++y) {
        for (int32_t x = 0; x < fx.width; ++x) {
            const hostfix::rgb c = fx.pixel(x, y);
            h.update(c.data(), 3);
        }
    }
    return h.hex();
}

// Byte 28 is the low byte of the bit count behind a 14-byte file header and a 40-byte info header;
// a core header has the field elsewhere. The file comes by value, so the caller's bytes stay as
// they were. It must hold at least 29 bytes.
hostfix::bytes with_bit_count(hostfix::bytes file, uint8_t bits) {
    file[28] = bits;
    return file;
}

}  // namespace

// The height of the strips must not show in the result, so each fixture is converted with the
// tool's own choice, with small heights that leave a shorter last strip for many images, and with
// the whole image as one strip.
TEST_F(BmpRead, ConvertsEveryKindInStripsOfSeveralHeights) {
    for (const hostfix::fixture &fx : hostfix::every_kind()) {
        const std::string in = put(fx.name + ".bmp", fx.file);
        for (const int32_t strip : {0, 1, 2, 5, fx.height}) {
            SCOPED_TRACE(fx.name + " in strips of " + std::to_string(strip));
            const std::string out = path(fx.name + "-" + std::to_string(strip) + ".png");
            std::vector<std::string> args = {"convert", "--quiet", in, out};
            // Here 0 stands for leaving the option out; the tool refuses --strip 0 itself. The
            // option goes in after the command word, before the file names.
            if (strip != 0) {
                args.insert(args.begin() + 1, {"--strip", std::to_string(strip)});
            }
            const run_result r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "");
            expect_png(out, fx);
        }
    }
}

// --rows counts rows of the image from the top, while --window counts bytes within a row. The test
// derives a byte window for each fixture and turns it into pixels for expect_png.
TEST_F(BmpRead, RowsAndWindowsSelectPartOfTheImage) {
    for (const hostfix::fixture &fx : hostfix::every_kind()) {
        const std::string in = put(fx.name + ".bmp", fx.file);
        // The bytes that hold pixels, without the padding of the row: 43 pixels at 4 bits are 172
        // bits, so 22 bytes.
        const int32_t pixel_bytes = int32_t((int64_t(fx.bits) * fx.width + 7) / 8);
        const int32_t unit = fx.bits == 24 ? 3 : 1;
        // Windows of 24-bit images must keep to whole pixels, hence the rounding to units of 3
        // bytes. A row of 30 bytes gives skip 30 / 4 = 7, rounded down to 6, plus 3 = 9, and bytes
        // (30 - 9) / 2 = 10, rounded down to 9: pixels 3 to 5. Adding one unit keeps skip above
        // zero even for narrow images.
        const int32_t skip = pixel_bytes / 4 / unit * unit + unit;
        const int32_t bytes = (pixel_bytes - skip) / 2 / unit * unit;
        const int32_t first_pixel = skip * 8 / fx.bits;
        // Below 8 bits the last byte of a row may hold unused bits, so the window can cover more
        // pixel places than the image has left.
        const int32_t width = std::min(bytes * 8 / fx.bits, fx.width - first_pixel);
        // The options given and the part of the image they should select, with -1 for the rest of
        // the image as in expect_png.
        struct selection {
            std::vector<std::string> args;
            int32_t first, count, first_pixel, width;
        };
        // Starts at row 4 and leaves three rows out at the bottom: of 29 rows it takes 22, the
        // rows 4 to 25. A reader that counts from the wrong end would give other rows.
        const std::string rows = "4:" + std::to_string(fx.height - 7);
        const std::string window = std::to_string(skip) + ":" + std::to_string(bytes);
        const selection cases[] = {
            {{"--rows", rows}, 4, fx.height - 7, 0, -1},
            {{"--rows", rows, "--strip", "3"}, 4, fx.height - 7, 0, -1},
            {{"--rows", "0:1"}, 0, 1, 0, -1},
            {{"--rows", std::to_string(fx.height - 1) + ":1"}, fx.height - 1, 1, 0, -1},
            {{"--window", window}, 0, -1, first_pixel, width},
            {{"--window", window, "--strip", "2"}, 0, -1, first_pixel, width},
            {{"--window", window, "--strip", std::to_string(fx.height)}, 0, -1, first_pixel, width},
            {{"--rows=2:5", "--window=" + window, "--strip=2"}, 2, 5, first_pixel, width},
        };
        for (const selection &c : cases) {
            std::string what = fx.name;
            for (const std::string &a : c.args) {
                what += " " + a;
            }
            SCOPED_TRACE(what);
            // The cases of a fixture write to the same file, so each conversion also replaces an
            // existing output.
            const std::string out = path(fx.name + ".png");
            std::vector<std::string> args = {"convert", "-q"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.insert(args.end(), {in, out});
            const run_result r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            expect_png(out, fx, c.first, c.count, c.first_pixel, c.width);
        }
    }
}

// The image has 6 rows of 30 pixel bytes. Rows 4:3 would need row 6, one past the last; window
// 27:6 would end at byte 33; window 1:3 fits but starts inside a pixel.
TEST_F(BmpRead, SelectionsOutsideTheImageAreRefused) {
    const hostfix::fixture fx = hostfix::make("bits24", 24, hostfix::form::bottom_up, 10, 6);
    const std::string in = put("a.bmp", fx.file);
    const std::string out = path("a.png");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--rows", "4:3"}, "rows 4:3 are outside the image's 6 rows"},
        {{"--window", "27:6"}, "window 27:6 is outside the 30 bytes of a row's pixels"},
        {{"--window", "1:3"}, "a window of a 24-bit image must start and end on whole pixels"},
    };
    for (const auto &[selection, text] : cases) {
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), selection.begin(), selection.end());
        args.insert(args.end(), {in, out});
        const run_result r = run(args);
        // The status is 1 and not the 2 of a bad command line, because the options are well formed
        // and just do not fit this image.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "bmpread: " + in + ": " + text + "\n");
    }
    // The listing includes hidden names, so a leftover temporary file would show here as well.
    EXPECT_EQ(listing(dir_), std::set<std::string>{"a.bmp"});
}

// Each input is a good file with one thing spoilt, so that the message can be tied to that one
// cause.
TEST_F(BmpRead, RefusedFilesLeaveNoOutput) {
    const hostfix::bytes good = hostfix::make("x", 8, hostfix::form::bottom_up, 8, 8).file;
    hostfix::bytes signature = good;
    signature[1] = 'X';
    hostfix::bytes big_header = good;
    // The low byte of the header's size field, which follows the 14-byte file header; 40 becomes
    // 100.
    big_header[14] = 100;  // no header form of either module
    const std::pair<hostfix::bytes, std::string> cases[] = {
        {with_bit_count(good, 48),
         std::string(testtexts::kUnsupported) + " (48 bits per pixel, which no module reads)"},
        {with_bit_count(good, 7),
         std::string(testtexts::kUnsupported) + " (7 bits per pixel, which no module reads)"},
        {big_header,
         std::string(testtexts::kUnsupported) + " (a 100-byte header, which no module reads)"},
        {signature, "not a BMP file"},
        {hostfix::bytes(good.begin(), good.begin() + 10),
         "the file ends inside its header, after 10 bytes"},
    };
    // The same name is used again in each round, so the listing must hold that one file
    // throughout.
    for (const auto &[file, text] : cases) {
        const std::string in = put("refused.bmp", file);
        const run_result r = run({"convert", in, path("refused.png")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "bmpread: " + in + ": " + text + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(dir_), std::set<std::string>{"refused.bmp"});
    }
    // Here the fault is in the paths and not in the data. When the output cannot be created, the
    // message still begins with the input's name, which tells the files of a batch apart.
    const run_result missing = run({"convert", path("missing.bmp"), path("missing.png")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "bmpread: " + path("missing.bmp") + ": No such file or directory\n");
    const std::string in = put("good.bmp", good);
    const run_result nowhere = run({"convert", in, path("no/such/dir/out.png")});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.err, "bmpread: " + in + ": cannot create a file beside " +
                               path("no/such/dir/out.png") + ": No such file or directory\n");
}

// Output that exists before a failed conversion must survive it byte for byte, for plain rows and
// for run-length codes.
TEST_F(BmpRead, FailedConversionKeepsTheExistingOutput) {
    for (const hostfix::form form : {hostfix::form::bottom_up, hostfix::form::rle}) {
        hostfix::bytes cut = hostfix::make("x", 8, form, 40, 40).file;
        // The plain image has 40 rows of 40 bytes, 1600 in all. With 300 gone, 32 whole rows and
        // half of another remain, so decoding can begin before the data run out.
        cut.resize(cut.size() - 300);  // the pixel data ends early
        const std::string in = put("cut.bmp", cut);
        const std::string out = put("cut.png", {'o', 'l', 'd'});
        const run_result r = run({"convert", "--strip", "4", in, out});
        EXPECT_EQ(r.status, 1);
        // The truncation as check names it, then the module's text.
        const std::string check = run({"check", in}).out;
        // Also makes sure that the first line of check is the truncation; the comparison below
        // takes that line, with its line end, as the first part of the expected text.
        ASSERT_NE(check.find(in + ": truncated: "), std::string::npos) << check;
        EXPECT_EQ(r.err, "bmpread: " + check.substr(0, check.find('\n') + 1) + "bmpread: " + in +
                             ": " + testtexts::kEndOfFile + "\n");
        // The old content shows that nothing was written over it, and the listing that no partial
        // file was left beside it.
        EXPECT_EQ(slurp(out), "old");
        EXPECT_EQ(listing(dir_), (std::set<std::string>{"cut.bmp", "cut.png"}));
    }
}

// The environment variable makes the tool cancel itself at a set point, so the test needs no
// signal sent at the right moment. The first run has no earlier output, the second must keep one.
TEST_F(BmpRead, CancelLeavesNoOutput) {
    for (const hostfix::form form : {hostfix::form::bottom_up, hostfix::form::rle}) {
        const std::string in = put("big.bmp", hostfix::make("x", 8, form, 300, 200).file);
        const run_result r =
            run({"convert", "--strip", "1", in, path("big.png")}, {"BMPREAD_TEST_CANCEL_AT=40"});
        // 130 is 128 + 2, the shell's status for an interrupt. The message on stderr shows that
        // the tool noticed the cancellation and ended in its own way.
        EXPECT_EQ(r.status, 130);
        EXPECT_EQ(r.err, "bmpread: cancelled\n");
        EXPECT_EQ(listing(dir_), std::set<std::string>{"big.bmp"});

        const std::string kept = put("kept.png", {'o', 'l', 'd'});
        const run_result again = run({"convert", in, kept}, {"BMPREAD_TEST_CANCEL_AT=10"});
        EXPECT_EQ(again.status, 130);
        EXPECT_EQ(slurp(kept), "old");
        EXPECT_EQ(listing(dir_), (std::set<std::string>{"big.bmp", "kept.png"}));
        // The next round expects a directory with just big.bmp in it, which put then writes anew.
        unlink(kept.c_str());
    }
}

// One bad file must not stop the others or spoil their output, whichever thread gets it. The test
// mixes good and bad inputs and checks every message and every PNG.
TEST_F(BmpRead, BatchOnSeveralThreadsReportsEachFailure) {
    std::vector<std::string> inputs;
    std::vector<hostfix::fixture> good;
    for (const hostfix::fixture &fx : hostfix::every_kind()) {
        inputs.push_back(put(fx.name + ".bmp", fx.file));
        good.push_back(fx);
    }
    const hostfix::bytes base = hostfix::make("x", 8, hostfix::form::bottom_up, 8, 8).file;
    hostfix::bytes signature = base;
    signature[0] = 'M';
    hostfix::bytes cut_rle = hostfix::make("x", 4, hostfix::form::rle, 30, 30).file;
    cut_rle.resize(cut_rle.size() - 50);
    const std::pair<std::string, hostfix::bytes> bad[] = {
        {"forty-eight.bmp", with_bit_count(base, 48)},
        {"signature.bmp", signature},
        {"cut-rle.bmp", cut_rle},
    };
    // A set, because the threads may finish in any order and so print their lines in any order.
    std::set<std::string> expected_errors;
    const std::string texts[] = {
        std::string(testtexts::kUnsupported) + " (48 bits per pixel, which no module reads)",
        "not a BMP file", testtexts::kEndOfFile};
    for (size_t i = 0; i < 3; ++i) {
        const std::string in = put(bad[i].first, bad[i].second);
        // Puts the bad files at places 1, 3 and 5, between good ones. Places 0, 2 and 4 keep good
        // files, which the last run of this test relies on; the fixtures must number at least
        // three.
        inputs.insert(inputs.begin() + long(2 * i + 1), in);
        expected_errors.insert("bmpread: " + in + ": " + texts[i]);
    }
    // The truncated file's line as check gives it.
    const std::string check = run({"check", path("cut-rle.bmp")}).out;
    // The truncated file gives two lines, this one and the decoding error added above. Its line
    // end is left off because the lines are compared without one.
    expected_errors.insert("bmpread: " + check.substr(0, check.find('\n')));
    inputs.push_back(path("missing.bmp"));
    expected_errors.insert("bmpread: " + path("missing.bmp") + ": No such file or directory");

    // The directory does not exist yet; the tool has to create it.
    const std::string out_dir = path("out");
    // Without -q the summary follows the failures on stderr.
    expected_errors.insert("bmpread: converted " + std::to_string(good.size()) + " of " +
                           std::to_string(inputs.size()) + " files, 4 failed");
    std::vector<std::string> args = {"convert", "-j", "4", "-o", out_dir};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    std::set<std::string> errors;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        errors.insert(line);
    }
    EXPECT_EQ(errors, expected_errors);
    // The set would hide a line printed twice, so the lines are counted too: three bad files, the
    // truncation, the missing file and the summary make 6.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 6);
    EXPECT_EQ(r.out, "");
    std::set<std::string> expected_outputs;
    for (const hostfix::fixture &fx : good) {
        expected_outputs.insert(fx.name + ".png");
        expect_png(out_dir + "/" + fx.name + ".png", fx);
    }
    // No failed input may have left a file in the output directory.
    EXPECT_EQ(listing(out_dir), expected_outputs);

    // Without a failure the status is 0, though the summary still goes to stderr and stdout stays
    // empty.
    const run_result all_good =
        run({"convert", "-j", "3", "-o", path("out2"), inputs[0], inputs[2], inputs[4]});
    EXPECT_EQ(all_good.status, 0) << all_good.err;
    EXPECT_EQ(all_good.err, "bmpread: converted 3 of 3 files, 0 failed\n");
    EXPECT_EQ(all_good.out, "");
}

// Compares the whole output, so that spacing, order and wording of the fields are fixed for
// scripts that read them. A row of 43 pixels at 4 bits takes 22 bytes, padded to a multiple of
// four: 24.
TEST_F(BmpRead, InfoDescribesTheFile) {
    const hostfix::fixture fx = hostfix::make("rle4", 4, hostfix::form::rle, 43, 29, 14);
    const std::string in = put("rle4.bmp", fx.file);
    const run_result text = run({"info", in});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, in + "\n"
                             "  size         43 x 29\n"
                             "  row order    bottom-up\n"
                             "  bit count    4\n"
                             "  compression  RLE4\n"
                             "  header       info (40 bytes)\n"
                             "  stride       24 bytes (stored 24 bytes)\n"
                             "  palette      16 entries\n"
                             "  resolution   2835 x 2835 pixels per metre\n"
                             "  module       Bitmap File Reader V1.0 (file version 5.0.0.0)\n");
    // A core header has no resolution fields, and the JSON leaves them out instead of giving
    // zeros. Five pixels of 3 bytes take 15 bytes, padded to 16.
    const std::string core =
        put("core.bmp", hostfix::make("c", 24, hostfix::form::core, 5, 3).file);
    const run_result json = run({"info", "--json", core});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out,
              "{\"file\":\"" + core +
                  "\",\"width\":5,\"height\":3,\"row_order\":\"bottom-up\","
                  "\"bit_count\":24,\"compression\":\"none\",\"header\":\"core\","
                  "\"stride\":16,\"stored_stride\":16,\"palette_entries\":0,"
                  "\"module\":\"Bitmap File Reader V1.0\",\"module_version\":\"5.0.0.0\"}\n");
}

// The digest must match one made from the fixture's pixels, however the file stores them. The
// refused file comes last and must not disturb the lines before it.
TEST_F(BmpRead, DigestIsThatOfTheSourcePixels) {
    std::vector<std::string> args = {"info", "--json", "--digest"};
    std::vector<std::string> expected;
    for (const hostfix::fixture &fx : hostfix::every_kind()) {
        args.push_back(put(fx.name + ".bmp", fx.file));
        // The closing brace is part of the expected text, so the digest has to be the last field
        // of its line.
        expected.push_back("\"sha256\":\"" + pixel_sha256(fx) + "\"}");
    }
    const std::string bad = put(
        "bad.bmp", with_bit_count(hostfix::make("b", 8, hostfix::form::bottom_up, 4, 4).file, 48));
    args.push_back(bad);
    const run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    const std::string refusal =
        std::string(testtexts::kUnsupported) + " (48 bits per pixel, which no module reads)";
    EXPECT_EQ(r.err, "bmpread: " + bad + ": " + refusal + "\n");
    std::istringstream lines(r.out);
    std::string line;
    // The lines are read in step with the arguments, which fixes their order as well.
    for (const std::string &tail : expected) {
        ASSERT_TRUE(std::getline(lines, line));
        // Taking the smaller length keeps the start of the substring from wrapping around when a
        // line is shorter than the expected ending.
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << line;
    }
    // A file that fails still gets its own JSON line, so a reader can match lines to files without
    // looking at stderr.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "{\"file\":\"" + bad + "\",\"error\":\"" + refusal + "\"}");
}

TEST_F(BmpRead, HelpVersionAndCommandLineErrors) {
    const run_result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    // Checks that these texts occur somewhere in the help, not how the help is laid out.
    for (const char *option : {"info",
                               "convert",
                               "--json",
                               "--digest",
                               "-o, --output-dir",
                               "-j, --jobs",
                               "--strip",
                               "--rows FIRST:COUNT",
                               "--window SKIP:BYTES",
                               "-q, --quiet",
                               "--module",
                               "-h, --help",
                               "--version",
                               "Exit status",
                               "130",
                               "128+N",
                               "-r, --recursive",
                               "--files-from LIST",
                               "-0, --null",
                               "-n, --no-clobber",
                               "-u, --update",
                               "-f, --force",
                               "--format FORMAT",
                               ".pnm",
                               "suffixes K, M, G, powers of 1024"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const run_result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n')), "bmpread 5.0.0");
    EXPECT_NE(version.out.find(": Bitmap File Reader V1.0, file version 5.0.0.0, reads Windows "
                               "Bitmap (*.bmp;*.dib;*.rle)\n"),
              std::string::npos)
        << version.out;

    // Mistakes in the command line are found before a file is opened: names such as "a" and "b" do
    // not exist in the test directory, yet the messages are about the options.
    const std::pair<std::vector<std::string>, std::string> usage[] = {
        {{"convert", "only-one.bmp"},
         "bmpread: convert takes IN.bmp OUT.png, or -o OUTDIR FILE...\n"},
        {{"convert", "--strip", "0", "a", "b"},
         "bmpread: --strip wants a whole number of at least 1, not '0'\n"},
        {{"convert", "--rows", "3", "a", "b"}, "bmpread: --rows wants A:B, not '3'\n"},
        {{"info", "--frobnicate", "a"}, "bmpread: unknown option --frobnicate\n"},
        {{"resize", "a"}, "bmpread: unknown command 'resize'\n"},
        {{"info"}, "bmpread: info needs files\n"},
    };
    for (const auto &[args, text] : usage) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err, text + "Try 'bmpread --help'.\n");
    }
    // Status 3 is kept apart from 1 for files and 2 for the command line. The test fixes just the
    // start of the message, with the module's path.
    const run_result no_module = run({"--module", path("none.so"), "info", "a.bmp"});
    EXPECT_EQ(no_module.status, 3);
    EXPECT_NE(no_module.err.find("bmpread: " + path("none.so") + ": "), std::string::npos);
}

// A 32-bit file with alpha in a 124-byte header, and a 16-bit 5-6-5 one:
// RGBA and RGB PNGs from the extended module, which bmpread loads by default;
// info names the header, the masks and the alpha; the digest gains one of
// the alpha values. The described module refuses both.
TEST_F(BmpRead, ExtendedFormsWithAlphaBecomeRgbaPngs) {
    // Each value is alpha, red, green, blue from the highest byte down. The third pixel is blue
    // with alpha 0: its colour must come through unchanged, neither cleared nor multiplied by the
    // alpha.
    const std::vector<std::vector<uint32_t>> argb = {{0x80FF0000, 0x4000FF00, 0x000000FF},
                                                     {0xFF102030, 0x01020304, 0xFEDCBA98}};
    const std::string in = put(
        "alpha.bmp", testbmp::make_bmp(testbmp::masked_layout(32, 124, 3, testbmp::k8888, argb)));
    const std::string in16 = put(
        "565.bmp", testbmp::make_bmp(testbmp::masked_layout(
                       16, 40, 3, testbmp::k565, {{0xF800, 0x07E0, 0x001F}, {0x8410, 0xFFFF, 0}})));

    // The empty name stands for giving no --module at all, which must lead to the same result as
    // naming the extended module.
    for (const char *module : {"", "bmpx"}) {
        std::vector<std::string> args;
        if (*module != '\0') {
            args = {"--module", module};
        }
        args.insert(args.end(), {"convert", in, path("alpha.png")});
        ASSERT_EQ(run(args).status, 0) << module;
        const decoded_png png = read_png(path("alpha.png"));
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_RGB_ALPHA);
        EXPECT_EQ(png.bit_depth, 8);
        for (size_t y = 0; y < 2; ++y) {
            for (size_t x = 0; x < 3; ++x) {
                const uint32_t p = argb[y][x];
                EXPECT_EQ(png.pixels[y][x],
                          (hostfix::rgb{uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)}));
                EXPECT_EQ(png.alpha[y][x], uint8_t(p >> 24));
            }
        }
    }
    ASSERT_EQ(run({"convert", in16, path("565.png")}).status, 0);
    const decoded_png png16 = read_png(path("565.png"));
    ASSERT_TRUE(png16.ok);
    // The 16-bit file has no alpha mask, so its PNG has no alpha channel.
    EXPECT_EQ(png16.colour_type, PNG_COLOR_TYPE_RGB);
    // 0x8410 holds red 16 of 31, green 32 of 63 and blue 16 of 31. Scaled to 255 these are 132,
    // 130 and 132, so the full range is used: 0xFFFF becomes pure white.
    EXPECT_EQ(png16.pixels[1],
              (std::vector<hostfix::rgb>{{132, 130, 132}, {255, 255, 255}, {0, 0, 0}}));

    const run_result text = run({"info", in});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, in + "\n"
                             "  size         3 x 2\n"
                             "  row order    bottom-up\n"
                             "  bit count    32 (rows of 32)\n"
                             "  compression  bit fields\n"
                             "  header       V5 (124 bytes)\n"
                             "  masks        red 0x00ff0000 green 0x0000ff00 blue 0x000000ff "
                             "alpha 0xff000000\n"
                             "  alpha        yes\n"
                             "  stride       12 bytes (stored 12 bytes)\n"
                             "  palette      0 entries\n"
                             "  resolution   2835 x 2835 pixels per metre\n"
                             "  module       Bitmap File Reader V1.0 (file version 5.0.0.0)\n");
    // Colours and alpha are hashed apart, so the colour digest of an image does not change with
    // its alpha.
    bmpread::sha256 rgb, alpha;
    for (const auto &row : argb) {
        for (const uint32_t p : row) {
            const uint8_t c[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
            const uint8_t a = uint8_t(p >> 24);
            rgb.update(c, 3);
            alpha.update(&a, 1);
        }
    }
    // The 16-bit file shows how the two strides differ: three stored pixels take 6 bytes, padded
    // to 8, while as 24-bit pixels they take 9, padded to 12. The masks appear in decimal, 63488
    // being 0xF800.
    const run_result json = run({"info", "--json", "--digest", in16, in});
    EXPECT_EQ(json.status, 0);
    std::istringstream lines(json.out);
    std::string line16, line32;
    std::getline(lines, line16);
    std::getline(lines, line32);
    EXPECT_NE(line16.find("\"compression\":\"bit fields\",\"header\":\"info\",\"stride\":12,"
                          "\"stored_stride\":8,"),
              std::string::npos)
        << line16;
    EXPECT_NE(line16.find(",\"stored_bit_count\":16,\"masks\":[63488,2016,31,0],\"alpha\":false,"),
              std::string::npos)
        << line16;
    // An image without alpha must not carry the field at all, not even with the digest of nothing.
    EXPECT_EQ(line16.find("alpha_sha256"), std::string::npos) << line16;
    EXPECT_NE(line32.find(",\"header\":\"V5\","), std::string::npos) << line32;
    EXPECT_NE(line32.find(",\"header_size\":124,"), std::string::npos) << line32;
    const std::string digests =
        ",\"sha256\":\"" + rgb.hex() + "\",\"alpha_sha256\":\"" + alpha.hex() + "\"}";
    // The two digests end the line in this order; the minimum guards against a line shorter than
    // the expected ending.
    EXPECT_EQ(line32.substr(line32.size() - std::min(line32.size(), digests.size())), digests);

    // The reason in the message depends on the file: the header's size for the first, the bit
    // count for the second. Both point to the module that can read it.
    const std::pair<std::string, std::string> refusals[] = {
        {in, "a 124-byte header (V5), which the extended module reads"},
        {in16, "16 bits per pixel, which the extended module reads"}};
    for (const auto &[file, found] : refusals) {
        const run_result refused = run({"--module", "bmp", "info", file});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err,
                  "bmpread: " + file + ": " + testtexts::kUnsupported + " (" + found + ")\n");
    }
}

// The PNG's image data are compressed in bands of about 1 MiB on as many
// threads as asked: for every kind, strip height and level the pixels are the
// fixture's, and the bytes do not depend on the number of threads.
TEST_F(BmpRead, ConvertsOnSeveralThreadsToTheSamePixels) {
    std::vector<hostfix::fixture> fixtures = hostfix::every_kind();
    // Just over one band each: the second band is primed with the first.
    fixtures.push_back(hostfix::make("large24", 24, hostfix::form::bottom_up, 701, 520, 21));
    // The sizes matter, since 1 MiB is 1048576 bytes. The 24-bit image has 520 rows of 2103 bytes,
    // the 8-bit one 1000 rows of 1100 and the 4-bit one 1000 rows of 1101, so about 1.1 million
    // bytes each. Much smaller images would fit in one band and leave the joining of bands
    // untested.
    fixtures.push_back(hostfix::make("large8", 8, hostfix::form::rle, 1100, 1000, 22));
    fixtures.push_back(hostfix::make("large4", 4, hostfix::form::top_down, 2201, 1000, 23));
    struct setting {
        int32_t strip;  // 0: the default
        const char *level;
    };
    // Strip heights vary at one level, and levels at one strip height. Level 0 stores the data
    // without compressing them and 9 compresses hardest, so both ends of the range are covered.
    const setting settings[] = {{1, "6"}, {7, "6"}, {0, "6"}, {0, "0"}, {0, "9"}};
    for (const hostfix::fixture &fx : fixtures) {
        const std::string in = put(fx.name + ".bmp", fx.file);
        for (const setting &s : settings) {
            // Holds the PNG made with one thread; being empty marks the first pass. The order of
            // the thread counts below therefore matters: "1" has to come first.
            std::string one_thread;
            for (const char *threads : {"1", "16"}) {
                SCOPED_TRACE(fx.name + ", strips of " + std::to_string(s.strip) + ", level " +
                             s.level + ", " + threads + " threads");
                const std::string out = path(fx.name + ".png");
                std::vector<std::string> args = {"convert", "-q",    "--threads", threads,
                                                 "--level", s.level, in,          out};
                if (s.strip != 0) {
                    args.insert(args.begin() + 1, {"--strip", std::to_string(s.strip)});
                }
                const run_result r = run(args);
                ASSERT_EQ(r.status, 0) << r.err;
                expect_png(out, fx);
                if (one_thread.empty()) {
                    one_thread = slurp(out);
                } else {
                    // Compares with == inside EXPECT_TRUE, since EXPECT_EQ would print both files
                    // in full when they differ.
                    EXPECT_TRUE(slurp(out) == one_thread) << "bytes differ from one thread's";
                }
            }
        }
    }
}

// Every committed sample converts, on one thread and on several, to a PNG
// whose pixels have the digest that the samples' manifest gives.
TEST_F(BmpRead, EverySampleConvertsToThePixelsOfTheManifest) {
    std::ifstream manifest(std::string(TWDL_SAMPLES_DIR) + "/manifest.txt");
    size_t samples = 0;
    // The manifest is pairs of digest and file name parted by white space, so a name must not
    // contain any. The count goes up after each sample that passes through the loop.
    for (std::string digest, name; manifest >> digest >> name; ++samples) {
        for (const char *threads : {"1", "8"}) {
            for (const char *strip : {"1", "64"}) {
                SCOPED_TRACE(name + ", " + threads + " threads, strips of " + strip);
                const std::string out = path(name + ".png");
                const run_result r = run({"convert", "-q", "--threads", threads, "--strip", strip,
                                          std::string(TWDL_SAMPLES_DIR) + "/" + name, out});
                ASSERT_EQ(r.status, 0) << r.err;
                const decoded_png png = read_png(out);
                ASSERT_TRUE(png.ok);
                // Hashes the decoded PNG in the same pixel order as pixel_sha256, so the
                // manifest's digest checks the written file and not just what the tool says about
                // its input.
                bmpread::sha256 h;
                for (const std::vector<hostfix::rgb> &row : png.pixels) {
                    for (const hostfix::rgb &c : row) {
                        h.update(c.data(), 3);
                    }
                }
                EXPECT_EQ(h.hex(), digest);
            }
        }
    }
    // A manifest that is missing or empty would run the loop zero times and pass without this
    // check.
    EXPECT_GE(samples, 9u);
}

// The values lie just outside the range of 0 to 9 for the level, are no number, or are too small
// or too large for a thread count. The value -1 must be taken as the option's value, not as
// another option.
TEST_F(BmpRead, LevelAndThreadsOutOfRangeAreRefused) {
    const hostfix::fixture fx = hostfix::make("small", 8, hostfix::form::bottom_up, 5, 5);
    const std::string in = put("small.bmp", fx.file);
    for (const std::vector<std::string> &bad :
         std::vector<std::vector<std::string>>{{"--level", "10"},
                                               {"--level", "-1"},
                                               {"--level", "x"},
                                               {"--threads", "0"},
                                               {"--threads", "100000"}}) {
        SCOPED_TRACE(bad[0] + " " + bad[1]);
        const run_result r = run({"convert", bad[0], bad[1], in, path("small.png")});
        EXPECT_EQ(r.status, 2);
        // The message has to name the option at fault; the rest of its wording is left open here.
        EXPECT_NE(r.err.find(bad[0]), std::string::npos) << r.err;
        EXPECT_EQ(listing(dir_).count("small.png"), 0u);
    }
}
