// What bmpread says about a file: plain messages for what is not a BMP
// file, truncated files in info and check, --partial, the limits, options
// that belong to another command, JSON for any file name.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bmpread_run.h"
#include "expected_texts.h"
#include "rare_encoders.h"

namespace {

using namespace bmpread_tests;

constexpr int32_t kPixelData = 14 + 40 + 256 * 4;  // where an 8-bit fixture's rows start

class BmpReadReports : public BmpRead {
  protected:
    hostfix::bytes cut(const hostfix::bytes &file, size_t size) const {
        return hostfix::bytes(file.begin(), file.begin() + long(size));
    }
};

// The message for each kind of input that is no BMP file, from each command.
TEST_F(BmpReadReports, InputsThatAreNoBmpFileAreNamedPlainly) {
    mkdir(path("folder").c_str(), 0777);
    const hostfix::bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
    const hostfix::bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
    const std::string text_file = "Hello, this is plain text and no picture.\n";
    const hostfix::bytes good = hostfix::make("x", 8, hostfix::form::bottom_up, 8, 8).file;
    const std::pair<std::string, std::string> cases[] = {
        {put("a.png", png), "not a BMP file"},
        {put("b.jpg", jpeg), "not a BMP file"},
        {put("empty.bmp", {}), "not a BMP file"},
        {put("one.bmp", {'B'}), "not a BMP file"},
        {put("notes.txt", hostfix::bytes(text_file.begin(), text_file.end())), "not a BMP file"},
        {path("folder"), std::strerror(EISDIR)},
        {path("missing.bmp"), std::strerror(ENOENT)},
        {put("header.bmp", cut(good, 30)), "the file ends inside its header, after 30 bytes"},
    };
    for (const auto &[file, text] : cases) {
        SCOPED_TRACE(file);
        const run_result info = run({"info", file});
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.err, "bmpread: " + file + ": " + text + "\n");
        const run_result convert = run({"convert", file, path("out.png")});
        EXPECT_EQ(convert.status, 1);
        EXPECT_EQ(convert.err, "bmpread: " + file + ": " + text + "\n");
        const run_result check = run({"check", file});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.out, file + ": " + text + "\n");
        EXPECT_EQ(listing(dir_).count("out.png"), 0u);
    }
}

// A truncated file: info reports the rows present and the bytes missing
// (from the sizes, or by following the run-length codes) and exits 1; check
// reports that and the rows that cannot be decoded.
TEST_F(BmpReadReports, TruncatedFilesAreReported) {
    const hostfix::fixture plain = hostfix::make("p", 8, hostfix::form::bottom_up, 40, 30);
    const int32_t stride = testbmp::stride_of(8, 40);
    const hostfix::fixture rle = hostfix::make("r", 8, hostfix::form::rle, 40, 30);
    // The codes of the bottom 12 rows are the start of the file's codes.
    const std::vector<hostfix::bytes> bottom(rle.rows.end() - 12, rle.rows.end());
    const size_t twelve_rows = testbmp::encode_rle8(bottom).size() - 2;  // less end of bitmap
    // OS/2's 24-bit runs take compression 4, which behind a Windows header
    // names an embedded JPEG stream: their codes are followed all the same.
    std::vector<hostfix::bytes> colour_rows;
    for (int y = 0; y < 30; ++y) {
        hostfix::bytes row;
        for (int x = 0; x < 40; ++x) {
            const int v = x / 5 + y;
            row.insert(row.end(), {uint8_t(v), uint8_t(2 * v), uint8_t(3 * v + x % 2)});
        }
        colour_rows.push_back(row);
    }
    const hostfix::bytes rle24 =
        testbmp::make_bmp(testbmp::rle24_layout(40, 30, testbmp::encode_rle24(colour_rows)));
    const size_t rle24_data = 14 + 64;
    const std::vector<hostfix::bytes> bottom24(colour_rows.end() - 12, colour_rows.end());
    // Their end of bitmap stands where the whole file ends the 12th row.
    const size_t twelve_rows24 = testbmp::encode_rle24(bottom24).size();
    struct truncation {
        std::string name;
        hostfix::bytes file;
        std::string text;
        std::string json;
    };
    const truncation cases[] = {
        {"rows.bmp", cut(plain.file, size_t(kPixelData + 10 * stride + stride / 2)),
         "truncated: 10 of 30 rows present, " + std::to_string(20 * stride - stride / 2) +
             " bytes missing",
         "\"truncated\":{\"rows_present\":10,\"bytes_missing\":" +
             std::to_string(20 * stride - stride / 2) + "}"},
        {"nodata.bmp", cut(plain.file, size_t(kPixelData)),
         "truncated: 0 of 30 rows present, " + std::to_string(30 * stride) + " bytes missing",
         "\"truncated\":{\"rows_present\":0,\"bytes_missing\":" + std::to_string(30 * stride) +
             "}"},
        {"codes.bmp", cut(rle.file, kPixelData + twelve_rows + 3),
         "truncated: the run-length codes end after 12 of 30 rows, " +
             std::to_string(rle.file.size() - kPixelData - twelve_rows - 3) + " bytes missing",
         "\"truncated\":{\"rows_present\":12,\"bytes_missing\":" +
             std::to_string(rle.file.size() - kPixelData - twelve_rows - 3) + "}"},
        {"codes24.bmp", cut(rle24, rle24_data + twelve_rows24 + 1),
         "truncated: the run-length codes end after 12 of 30 rows, " +
             std::to_string(rle24.size() - rle24_data - twelve_rows24 - 1) + " bytes missing",
         "\"truncated\":{\"rows_present\":12,\"bytes_missing\":" +
             std::to_string(rle24.size() - rle24_data - twelve_rows24 - 1) + "}"},
    };
    for (const truncation &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = put(c.name, c.file);
        const run_result info = run({"info", file});
        EXPECT_EQ(info.status, 1);
        EXPECT_NE(info.out.find("\n  " + c.text + "\n"), std::string::npos) << info.out;
        EXPECT_EQ(info.err, "bmpread: " + file + ": " + c.text + "\n");
        const run_result json = run({"info", "--json", file});
        EXPECT_NE(json.out.find(c.json), std::string::npos) << json.out;
        const run_result check = run({"check", file});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.out, file + ": " + c.text + "\n" + file +
                                 ": the rows cannot all be decoded: " + testtexts::kEndOfFile +
                                 "\n");
    }
    // Whole files are not truncated; check says OK for each of them, and
    // exits 1 when any file has a problem.
    std::vector<std::string> args = {"check"};
    std::string expected;
    for (const hostfix::fixture &fx : hostfix::every_kind()) {
        args.push_back(put(fx.name + ".bmp", fx.file));
        expected += "OK: " + args.back() + " (" + std::to_string(fx.width) + " x " +
                    std::to_string(fx.height) + ", " + std::to_string(fx.bits) + " bits, " +
                    (fx.name.compare(0, 3, "rle") != 0 ? "none"
                     : fx.bits == 8                    ? "RLE8"
                                                       : "RLE4") +
                    ")\n";
        const run_result info = run({"info", args.back()});
        EXPECT_EQ(info.status, 0) << fx.name;
        EXPECT_EQ(info.out.find("truncated"), std::string::npos) << fx.name;
    }
    const run_result all = run(args);
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.out, expected);
    args.push_back(path("rows.bmp"));
    EXPECT_EQ(run(args).status, 1);
}

// --partial writes the rows a damaged file holds, the missing ones as index
// 0, and still exits 1 with a warning; without it nothing is written.
TEST_F(BmpReadReports, PartialWritesWhatTheFileHolds) {
    const hostfix::fixture plain = hostfix::make("p", 8, hostfix::form::bottom_up, 40, 30);
    const hostfix::fixture rle = hostfix::make("r", 8, hostfix::form::rle, 40, 30);
    const int32_t stride = testbmp::stride_of(8, 40);
    // The bottom 9 rows are present: strips of 7 rows from the top end there.
    const std::vector<hostfix::bytes> bottom(rle.rows.end() - 9, rle.rows.end());
    const size_t nine_rows = testbmp::encode_rle8(bottom).size() - 2;
    const std::pair<const hostfix::fixture *, hostfix::bytes> cases[] = {
        {&plain, cut(plain.file, size_t(kPixelData + 9 * stride))},
        {&rle, cut(rle.file, kPixelData + nine_rows)},
    };
    for (const auto &[fx, file] : cases) {
        SCOPED_TRACE(fx->name);
        const std::string in = put("cut.bmp", file);
        const std::string out = path("cut.png");
        for (const std::string strip : {"1", "7", "64"}) {
            const run_result without = run({"convert", "--strip", strip, in, out});
            EXPECT_EQ(without.status, 1);
            EXPECT_EQ(listing(dir_), std::set<std::string>{"cut.bmp"});

            const run_result r = run({"convert", "--partial", "--strip", strip, in, out});
            EXPECT_EQ(r.status, 1);
            const std::string check = run({"check", in}).out;
            EXPECT_EQ(r.err, "bmpread: " + check.substr(0, check.find('\n') + 1) +
                                 "bmpread: " + in + ": " + testtexts::kEndOfFile + " " + out +
                                 " has what the file holds, missing rows as index 0 or black "
                                 "(--partial)\n");
            const decoded_png png = read_png(out);
            ASSERT_TRUE(png.ok);
            ASSERT_EQ(png.height, 30u);
            // The file stores the bottom row first: the bottom 9 rows are
            // whole, the top 20 missing (the one between may be either).
            for (int32_t y = 0; y < 30; ++y) {
                if (y >= 21) {
                    EXPECT_EQ(png.indices[size_t(y)],
                              std::vector<uint8_t>(fx->rows[size_t(y)].begin(),
                                                   fx->rows[size_t(y)].end()))
                        << "row " << y;
                } else if (y < 20) {
                    EXPECT_EQ(png.indices[size_t(y)], std::vector<uint8_t>(40, 0)) << "row " << y;
                }
            }
            unlink(out.c_str());
        }
    }
}

// Limits refuse at once, name the option that lifts them, in every command
// that decodes rows; 0 lifts a limit.
TEST_F(BmpReadReports, LimitsRefuseBeforeAnythingLargeIsAllocated) {
    testbmp::bmp_layout huge;
    huge.width = 1000000;
    huge.height = 2147;
    huge.compression = 1;
    huge.palette = testbmp::grey_palette(1);
    huge.clr_used = 1;     // the one entry it holds: nothing for check to warn of
    huge.pixels = {0, 1};  // end of bitmap
    const std::string in = put("huge.bmp", testbmp::make_bmp(huge));
    const std::string pixels =
        "the image has 1000000 x 2147 = 2147000000 pixels, more than the limit of 178956970; "
        "--max-pixels sets the limit, 0 lifts it";
    const std::string memory =
        "reading the rows takes 2147000000 bytes of memory, more than the limit of 1073741824; "
        "--max-memory sets the limit, 0 lifts it";
    const std::string small =
        "reading the rows takes 2147000000 bytes of memory, more than the limit of 1048576; "
        "--max-memory sets the limit, 0 lifts it";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"info", "--digest"}, pixels},
        {{"convert"}, pixels},
        {{"info", "--digest", "--max-pixels", "0"}, memory},
        {{"convert", "--max-pixels=0"}, memory},
        {{"convert", "--max-pixels", "0", "--max-memory", "1M"}, small},
        {{"convert", "--max-pixels", "2146999999", "--max-memory", "0"},
         "the image has 1000000 x 2147 = 2147000000 pixels, more than the limit of 2146999999; "
         "--max-pixels sets the limit, 0 lifts it"},
    };
    for (const auto &[args, text] : cases) {
        std::vector<std::string> all = args;
        all.push_back(in);
        if (all[0] == "convert") {
            all.push_back(path("huge.png"));
        }
        const run_result r = run(all);
        EXPECT_EQ(r.status, 1) << all[0];
        EXPECT_EQ(r.err, "bmpread: " + in + ": " + text + "\n");
        EXPECT_EQ(listing(dir_), std::set<std::string>{"huge.bmp"});
    }
    const run_result check = run({"check", in});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, in + ": the rows cannot all be decoded: " + pixels + "\n");
    // A selection small enough passes both limits.
    const run_result rows =
        run({"convert", "--max-pixels", "0", "--rows", "0:4", in, path("four.png")});
    EXPECT_EQ(rows.status, 0) << rows.err;
    // The header block holds all bytes before the pixels: refused as well,
    // by info without --digest too.
    testbmp::bmp_layout far = huge;
    far.width = 4;
    far.height = 4;
    far.off_bits = 0x50000000;
    const std::string far_file = put("far.bmp", testbmp::make_bmp(far));
    const run_result header = run({"info", far_file});
    EXPECT_EQ(header.status, 1);
    EXPECT_EQ(header.err, "bmpread: " + far_file +
                              ": the pixels start at byte 1342177280, and the header block up to "
                              "them takes more than the limit of 1073741824 bytes of memory; "
                              "--max-memory sets the limit, 0 lifts it\n");
    // Standard input is held in memory: the memory limit applies to it.
    const run_result input = run({"info", "--max-memory", "32", "-"}, {}, in);
    EXPECT_EQ(input.status, 1);
    EXPECT_EQ(input.err,
              "bmpread: -: standard input holds more than the limit of 32 bytes of "
              "memory; --max-memory sets the limit, 0 lifts it\n");
}

// Options of another command are refused, not ignored.
TEST_F(BmpReadReports, OptionsOfAnotherCommandAreRefused) {
    const std::string in = put("a.bmp", hostfix::make("x", 8, hostfix::form::bottom_up, 4, 4).file);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"info", "--rows", "1:2", in}, "info does not take --rows (an option of convert)"},
        {{"info", "-o", "dir", in}, "info does not take -o (an option of convert)"},
        {{"info", "--partial", in}, "info does not take --partial (an option of convert)"},
        {{"check", "--json", in}, "check does not take --json (an option of info)"},
        {{"check", "-j", "2", in}, "check does not take -j (an option of convert)"},
        {{"convert", "--digest", in, path("a.png")},
         "convert does not take --digest (an option of info)"},
        {{"check", "--verbose", in}, "check does not take --verbose (an option of convert)"},
    };
    for (const auto &[args, text] : cases) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 2) << text;
        EXPECT_EQ(r.err, "bmpread: " + text + "\nTry 'bmpread --help'.\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(run({"info", "--max-pixels", "10", in}).status, 0);
    EXPECT_EQ(run({"check", "--max-memory", "2K", in}).status, 0);
}

// The forms of a command line: long options by their whole names only (a
// prefix is refused, so that a script keeps its meaning when options are
// added), values after '=' or as the next argument, options after the files,
// short flags together, and "--" ending the options.
TEST_F(BmpReadReports, CommandLineForms) {
    const std::string in = put("a.bmp", hostfix::make("x", 8, hostfix::form::bottom_up, 4, 4).file);
    const std::string out = path("a.png");
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"info", "--js", in}, "unknown option --js"},
        {{"info", "--dig", in}, "unknown option --dig"},
        {{"convert", "--str=4", in, out}, "unknown option --str"},
        {{"convert", "--str", "4", in, out}, "unknown option --str"},
        {{"info", "--m", "bmp", in}, "unknown option --m"},
        {{"info", "--module-path", "bmp", in}, "unknown option --module-path"},
        {{"info", "-x", in}, "unknown option -x"},
        {{"convert", "-qx", in, out}, "unknown option -x"},
        {{"convert", in, out, "--strip"}, "--strip needs a value"},
        {{"convert", in, out, "-j"}, "-j needs a value"},
        {{"convert", in, "-o"}, "-o needs a value"},
        {{"info", in, "--max-memory"}, "--max-memory needs a value"},
        {{"info", "--json=yes", in}, "--json takes no value"},
        {{"info", "--digest=", in}, "--digest takes no value"},
        {{"convert", "--level=", in, out}, "--level wants a whole number of at least 0, not ''"},
        {{"convert", "--output-dir=", in}, "--output-dir needs a directory"},
        {{"convert", "-o", "", in}, "-o needs a directory"},
        {{"convert", "--strip", "-4", in, out},
         "--strip wants a whole number of at least 1, not '-4'"},
        {{"info", in, "-j3"}, "info does not take -j (an option of convert)"},
    };
    for (const auto &[args, text] : refused) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 2) << text;
        EXPECT_EQ(r.err, "bmpread: " + text + "\nTry 'bmpread --help'.\n");
        EXPECT_EQ(r.out, "");
    }

    const std::vector<std::string> converted[] = {
        {"convert", "--strip=2", in, out},
        {"convert", "--strip", "2", in, out},
        {"convert", in, out, "--level", "0"},
        {"convert", "-qv", "-j2", in, out},
        {"convert", "-q", "-v", "-j", "2", in, out},
        {"convert", "--rows=1:2", "--window", "0:3", in, out},
    };
    for (const auto &args : converted) {
        std::remove(out.c_str());
        const run_result r = run(args);
        EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
        EXPECT_TRUE(std::ifstream(out).good()) << args[1];
    }

    const run_result after = run({"info", in, "--json"});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out.substr(0, 1), "{") << after.out;

    // After "--" a name that starts with '-' is a file, never an option or
    // the command.
    put("-x.bmp", hostfix::make("x", 8, hostfix::form::bottom_up, 4, 4).file);
    const std::vector<std::string> in_dir = {"sh", "-c", "cd \"$0\" && exec \"$@\"", path("")};
    const run_result dashed = run({"info", "--json", "--", "-x.bmp"}, {}, "", in_dir);
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_NE(dashed.out.find("\"-x.bmp\""), std::string::npos) << dashed.out;
    const run_result not_an_option = run({"info", "--", "--json"}, {}, "", in_dir);
    EXPECT_EQ(not_an_option.status, 1);
    EXPECT_NE(not_an_option.err.find("--json"), std::string::npos) << not_an_option.err;
    EXPECT_EQ(not_an_option.out, "");
    const run_result no_command = run({"--", "info", in});
    EXPECT_EQ(no_command.status, 2);
    EXPECT_EQ(no_command.err.substr(0, 7), "Usage: ") << no_command.err;
}

// JSON stays valid whatever bytes a file name holds: well-formed UTF-8 is
// kept, any other byte becomes U+FFFD, control characters are escaped.
TEST_F(BmpReadReports, JsonIsValidForAnyFileName) {
    const hostfix::bytes file = hostfix::make("x", 8, hostfix::form::bottom_up, 4, 4).file;
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xc3\xa9.bmp", "caf\xc3\xa9.bmp"},
        {"\xff.bmp", "\\ufffd.bmp"},
        {"a\xc3.bmp", "a\\ufffd.bmp"},
        {"\xe0\x80\xaf.bmp", "\\ufffd\\ufffd\\ufffd.bmp"},  // an overlong '/'
        {"\xed\xa0\x80.bmp", "\\ufffd\\ufffd\\ufffd.bmp"},  // a surrogate
        {"\xf0\x9f\x98\x80.bmp", "\xf0\x9f\x98\x80.bmp"},
        {"tab\there\"q\\.bmp", "tab\\u0009here\\\"q\\\\.bmp"},
    };
    for (const auto &[name, shown] : cases) {
        put(name, file);
        const run_result r = run({"info", "--json", path(name)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, 11 + dir_.size() + shown.size()),
                  "{\"file\":\"" + dir_ + "/" + shown + "\"")
            << shown;
    }
}

}  // namespace
