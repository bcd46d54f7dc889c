// bmpread's batches: trees (-r) and lists (--files-from) with their paths
// kept below -o DIR and never outside it, clashes, outputs left as they are
// (-n, -u), the format of a batch and of standard output (--format, .pnm),
// and the small rules of the command line: -o -, terminals, the summary,
// standard input that is no BMP file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "bmpread_run.h"

namespace {

using namespace bmpread_tests;
namespace fs = std::filesystem;

// The colours a decoded PNG shows equal the fixture's.
bool shows(const std::string &file, const hostfix::fixture &fx) {
    const decoded_png png = read_png(file);
    if (!png.ok || png.width != uint32_t(fx.width) || png.height != uint32_t(fx.height)) {
        return false;
    }
    for (int32_t y = 0; y < fx.height; ++y) {
        for (int32_t x = 0; x < fx.width; ++x) {
            if (png.pixels[size_t(y)][size_t(x)] != fx.pixel(x, y)) {
                return false;
            }
        }
    }
    return true;
}

// P6 (colour) or P5 (grey, the luma of each colour) of the fixture's pixels.
std::string netpbm_of(const hostfix::fixture &fx, bool grey) {
    std::string text = std::string(grey ? "P5\n" : "P6\n") + std::to_string(fx.width) + " " +
                       std::to_string(fx.height) + "\n255\n";
    for (int32_t y = 0; y < fx.height; ++y) {
        for (int32_t x = 0; x < fx.width; ++x) {
            const hostfix::rgb c = fx.pixel(x, y);
            if (grey) {
                text += char((299 * c[0] + 587 * c[1] + 114 * c[2] + 500) / 1000);
            } else {
                text.append({char(c[0]), char(c[1]), char(c[2])});
            }
        }
    }
    return text;
}

// The fixture with another palette.
hostfix::fixture with_palette(hostfix::fixture fx, const std::vector<testbmp::bgr> &palette) {
    testbmp::bmp_layout layout;
    layout.width = fx.width;
    layout.height = fx.height;
    layout.palette = palette;
    layout.pixels = testbmp::pack_rows(8, fx.width, fx.rows);
    fx.palette = palette;
    fx.file = testbmp::make_bmp(layout);
    return fx;
}

std::vector<testbmp::bgr> grey_levels() {
    std::vector<testbmp::bgr> palette;
    for (int i = 0; i < 256; ++i) {
        palette.push_back({uint8_t(i), uint8_t(i), uint8_t(i)});
    }
    return palette;
}

class BmpReadBatch : public BmpRead {
  protected:
    // Every path below `root`, relative to it, directories with a trailing '/'.
    std::set<std::string> tree(const std::string &root) const {
        std::set<std::string> names;
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().lexically_relative(root).string();
            names.insert(it->is_directory() && !it->is_symlink() ? name + "/" : name);
        }
        return names;
    }
    std::string put_dir(const std::string &name) const {
        fs::create_directories(path(name));
        return path(name);
    }
    // bmpread's arguments run from the directory `cwd`.
    static std::vector<std::string> in_directory(const std::string &cwd) {
        return {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd};
    }
    const hostfix::fixture fx_ = hostfix::make("pic", 8, hostfix::form::bottom_up, 13, 7);
    const hostfix::fixture colour_ = hostfix::make("c", 24, hostfix::form::bottom_up, 5, 3);
};

// -r converts the BMP files of a tree, whatever the case of their extension,
// into the same tree below DIR; other files are left out, a link to a
// directory is followed, a link back up is not; without -r a directory fails
// as a file that cannot be read, and the others convert.
TEST_F(BmpReadBatch, TreesKeepTheirPathsBelowTheOutputDirectory) {
    put_dir("photos/2026/may");
    put_dir("elsewhere");
    const std::string files[] = {"photos/a.bmp", "photos/2026/b.BMP", "photos/2026/may/c.dib",
                                 "photos/2026/may/d.rle", "elsewhere/e.bmp"};
    for (const std::string &f : files) {
        put(f, fx_.file);
    }
    put("photos/notes.txt", {'h', 'i'});
    put("photos/2026/copy.png", {'x'});
    symlink("..", path("photos/2026/may/up").c_str());
    symlink("../elsewhere", path("photos/linked").c_str());

    const run_result r = run({"convert", "-r", "-o", path("out"), path("photos")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(path("out")),
              (std::set<std::string>{"a.png", "2026/", "2026/b.png", "2026/may/", "2026/may/c.png",
                                     "2026/may/d.png", "linked/", "linked/e.png"}));
    for (const std::string out : {"a.png", "2026/may/d.png", "linked/e.png"}) {
        EXPECT_TRUE(shows(path("out/" + out), fx_)) << out;
    }
    EXPECT_EQ(r.err, "bmpread: " + path("photos/2026/may/up") +
                         ": a link to a directory above it, not followed\n"
                         "bmpread: converted 5 of 5 files, 0 failed\n");

    const run_result flat =
        run({"convert", "-o", path("flat"), path("photos"), path("photos/a.bmp")});
    EXPECT_EQ(flat.status, 1);
    EXPECT_EQ(flat.err, "bmpread: " + path("photos") + ": " + std::strerror(EISDIR) +
                            "\nbmpread: converted 1 of 2 files, 1 failed\n");
    EXPECT_EQ(listing(path("flat")), std::set<std::string>{"a.png"});
}

// A name of a list keeps its path below DIR: from below its last "..", and
// without the root of an absolute name, so that nothing lands outside DIR;
// with -r a listed directory is walked. Newline- and NUL-separated lists,
// from a file and from standard input, say the same.
TEST_F(BmpReadBatch, ListedNamesKeepTheirPathsInsideTheOutputDirectory) {
    const std::string work = put_dir("work");
    put_dir("work/sub/deep");
    put_dir("work/tree/inner");
    put("work/a.bmp", fx_.file);
    put("work/-", fx_.file);
    put("work/sub/b.bmp", fx_.file);
    put("work/sub/deep/c.bmp", fx_.file);
    put("outside.bmp", fx_.file);
    put("work/tree/inner/t.bmp", fx_.file);
    put_dir("abs");
    put("abs/f.bmp", fx_.file);
    std::string absolute_kept = path("abs/f.png").substr(1);
    const std::pair<std::string, std::string> names[] = {
        {"a.bmp", "a.png"},
        {"./sub/b.bmp", "sub/b.png"},
        {"sub//./deep/c.bmp", "sub/deep/c.png"},
        {"../outside.bmp", "outside.png"},
        {"sub/../../work/a.bmp", "work/a.png"},
        {path("abs/f.bmp"), absolute_kept},
        {"tree", "tree/inner/t.png"},
        {"-", "-.png"},  // a file of that name, not standard input
    };
    std::set<std::string> expected;
    for (const auto &[name, out] : names) {
        for (fs::path p = out; !p.empty(); p = p.parent_path()) {
            expected.insert(p == fs::path(out) ? p.string() : p.string() + "/");
        }
    }
    const std::set<std::string> before = tree(dir_);
    for (const char separator : {'\n', '\0'}) {
        for (const bool from_stdin : {false, true}) {
            SCOPED_TRACE(std::string(separator == '\0' ? "-0" : "lines") +
                         (from_stdin ? " from standard input" : " from a file"));
            std::string list;
            for (const auto &[name, out] : names) {
                list += name + separator;
            }
            const std::string list_file = put("list", hostfix::bytes(list.begin(), list.end()));
            std::vector<std::string> args = {
                "convert", "-r", "-o", path("out"), "--files-from", from_stdin ? "-" : list_file};
            if (separator == '\0') {
                args.push_back("-0");
            }
            const run_result r = run(args, {}, from_stdin ? list_file : "", in_directory(work));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(tree(path("out")), expected);
            EXPECT_TRUE(shows(path("out/" + absolute_kept), fx_));
            remove_tree(path("out"));
            unlink(list_file.c_str());
            EXPECT_EQ(tree(dir_), before);
        }
    }
    // The list's own failure.
    const run_result missing = run({"convert", "-o", path("out"), "--files-from", path("none")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "bmpread: " + path("none") +
                               ": cannot read the list: " + std::strerror(ENOENT) + "\n");
}

// Every pair of outputs that clash is named, each with both inputs, and
// nothing is created.
TEST_F(BmpReadBatch, EveryClashIsNamedBeforeAnythingIsWritten) {
    put_dir("a");
    put_dir("b");
    put_dir("c/a");
    const std::string a = put("a/x.bmp", fx_.file), b = put("b/x.bmp", fx_.file),
                      c = put("c/x.bmp", fx_.file), dib = put("a/y.dib", fx_.file),
                      bmp = put("b/y.bmp", fx_.file), nested = put("c/a/x.bmp", fx_.file),
                      single = put("a/z.bmp", fx_.file);
    const std::string list = put("list", hostfix::bytes{'a', '/', 'x', '.', 'b', 'm', 'p', '\n'});
    const run_result r = run({"convert", "-o", path("out"), a, b, dib, bmp, single, c, "-r",
                              "--files-from", list, path("c")},
                             {}, "", in_directory(dir_));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "bmpread: " + b + ": converts to the same x.png as " + a + "\n" +
                         "bmpread: " + bmp + ": converts to the same y.png as " + dib + "\n" +
                         "bmpread: " + c + ": converts to the same x.png as " + a + "\n" +
                         "bmpread: " + c + ": converts to the same x.png as " + a + "\n" +
                         "bmpread: a/x.bmp: converts to the same a/x.png as " + nested + "\n");
    EXPECT_FALSE(fs::exists(path("out")));
}

// A directory where a batch's output file goes is in the way: the batch
// stops before writing anything, rather than writing into it.
TEST_F(BmpReadBatch, ADirectoryInPlaceOfAnOutputIsRefused) {
    const std::string a = put("a.bmp", fx_.file), b = put("b.bmp", fx_.file);
    put_dir("out/b.png");
    const run_result r = run({"convert", "-o", path("out"), a, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bmpread: " + path("out") + "/b.png: "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out/a.png")));
    EXPECT_TRUE(fs::is_empty(path("out/b.png")));
}

// -n leaves every existing output; -u leaves those as new as their input or
// newer; -v says which, the summary counts them. The single form too.
TEST_F(BmpReadBatch, NoClobberAndUpdateLeaveOutputsAsTheyAre) {
    const std::string in = put("in.bmp", fx_.file);
    const timespec input_time[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, in.c_str(), input_time, 0);
    struct output_case {
        std::string option;
        std::string state;  // none, older, same, newer
        bool written;
    };
    const output_case cases[] = {
        {"-n", "none", true},  {"-n", "older", false}, {"-n", "newer", false}, {"-u", "none", true},
        {"-u", "older", true}, {"-u", "same", false},  {"-u", "newer", false},
    };
    const std::map<std::string, time_t> times = {
        {"older", 999999}, {"same", 1000000}, {"newer", 1000001}};
    for (const output_case &c : cases) {
        for (const bool batch : {true, false}) {
            SCOPED_TRACE(c.option + " " + c.state + (batch ? " batch" : " single"));
            put_dir("out");
            const std::string out = path("out/in.png");
            if (c.state != "none") {
                put("out/in.png", {'o', 'l', 'd'});
                const timespec t[2] = {{times.at(c.state), 0}, {times.at(c.state), 0}};
                utimensat(AT_FDCWD, out.c_str(), t, 0);
            }
            const run_result r = batch ? run({"convert", "-v", c.option, "-o", path("out"), in})
                                       : run({"convert", "-v", c.option, in, out});
            EXPECT_EQ(r.status, 0) << r.err;
            if (c.written) {
                EXPECT_TRUE(shows(out, fx_));
            } else {
                EXPECT_EQ(slurp(out), "old");
                const std::string why = c.option == "-n"
                                            ? "it exists (--no-clobber)"
                                            : "it is not older than " + in + " (--update)";
                EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                          "bmpread: skipped " + out + ": " + why + "\n");
            }
            if (batch) {
                EXPECT_NE(r.err.find(c.written ? "bmpread: converted 1 of 1 files, 0 failed\n"
                                               : "bmpread: converted 0 of 1 files, 0 failed, "
                                                 "1 skipped\n"),
                          std::string::npos)
                    << r.err;
            }
            remove_tree(path("out"));
        }
    }
}

// --format chooses a batch's extension and format, and that of standard
// output; an extension that names another format is refused. A .pnm output
// is PGM for a grey palette, else PPM; PAM keeps alpha.
TEST_F(BmpReadBatch, FormatOfBatchesAndOfStandardOutput) {
    const hostfix::fixture grey_fx = with_palette(fx_, grey_levels());
    const std::string grey = put("grey.bmp", grey_fx.file);
    const std::string rgb = put("rgb.bmp", colour_.file);
    const run_result batch = run({"convert", "--format", "ppm", "-o", path("out"), grey, rgb});
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(listing(path("out")), (std::set<std::string>{"grey.ppm", "rgb.ppm"}));
    EXPECT_EQ(slurp(path("out/rgb.ppm")), netpbm_of(colour_, false));
    EXPECT_EQ(slurp(path("out/grey.ppm")), netpbm_of(grey_fx, false));

    const std::pair<std::vector<std::string>, std::string> outputs[] = {
        {{"--format", "pgm", grey, "-"}, netpbm_of(grey_fx, true)},
        {{"--format", "pgm", rgb, "-"}, netpbm_of(colour_, true)},
        {{"--format", "PPM", rgb, "-"}, netpbm_of(colour_, false)},
        {{grey, path("g.pnm")}, netpbm_of(grey_fx, true)},
        {{rgb, path("c.PNM")}, netpbm_of(colour_, false)},
        {{"--format", "pnm", grey, path("noext")}, netpbm_of(grey_fx, true)},
        {{"--format", "pnm", put("pic.bmp", fx_.file), "-"}, netpbm_of(fx_, false)},
    };
    for (const auto &[args, expected] : outputs) {
        std::vector<std::string> all = {"convert"};
        all.insert(all.end(), args.begin(), args.end());
        const run_result r = run(all);
        EXPECT_EQ(r.status, 0) << args.back() << r.err;
        EXPECT_EQ(args.back() == "-" ? r.out : slurp(args.back()), expected) << args.back();
    }
    // One entry that is not grey, even one no pixel uses, makes PNM a PPM.
    std::vector<testbmp::bgr> tint = grey_levels();
    tint[255] = {0, 0, 1};
    const hostfix::fixture tinted = with_palette(fx_, tint);
    ASSERT_EQ(run({"convert", put("tinted.bmp", tinted.file), path("t.pnm")}).status, 0);
    EXPECT_EQ(slurp(path("t.pnm")), netpbm_of(tinted, false));

    const std::vector<std::vector<uint32_t>> argb = {{0x80FF0000, 0x4000FF00}};
    const std::string alpha = put(
        "alpha.bmp", testbmp::make_bmp(testbmp::masked_layout(32, 124, 3, testbmp::k8888, argb)));
    const run_result pam = run({"convert", "--format", "pam", alpha, "-"});
    EXPECT_EQ(pam.status, 0) << pam.err;
    const char tuples[] = {'\xff', 0, 0, '\x80', 0, '\xff', 0, 0x40};
    EXPECT_EQ(pam.out, "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
                           std::string(tuples, sizeof tuples));

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--format", "ppm", grey, path("x.png")},
         "bmpread: " + path("x.png") + ": names a PNG file, and --format ppm asks for PPM\n"},
        {{"--format", "gif", grey, path("x.gif")},
         "bmpread: --format wants png, pam, ppm, pgm or pnm, not 'gif'\nTry 'bmpread --help'.\n"},
    };
    for (const auto &[args, text] : refused) {
        std::vector<std::string> all = {"convert"};
        all.insert(all.end(), args.begin(), args.end());
        const run_result r = run(all);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, text);
    }
    EXPECT_FALSE(fs::exists(path("x.png")));
}

// The command line's small rules: each refusal exits 2 and writes nothing;
// -q silences the summary; a directory that cannot be made is named.
TEST_F(BmpReadBatch, CommandLineRules) {
    const std::string in = put("in.bmp", fx_.file);
    put("file", {'x'});
    symlink("nowhere/dir", path("dangling").c_str());
    struct rule {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string help = "\nTry 'bmpread --help'.\n";
    const rule rules[] = {
        {{"-o", "-", in},
         2,
         "bmpread: -o - names no directory: standard output takes one file, as 'bmpread "
         "convert IN -' (a directory named '-' is -o ./-)" +
             help},
        {{"-r", in, path("x.png")},
         2,
         "bmpread: -r and --files-from convert into a directory: add -o DIR" + help},
        {{"--files-from", "-", in, path("x.png")},
         2,
         "bmpread: -r and --files-from convert into a directory: add -o DIR" + help},
        {{"-0", "-o", path("out"), in}, 2, "bmpread: -0 is for the names of --files-from" + help},
        {{"-q", "-o", path("out"), in}, 0, ""},
        {{"-o", path("file/sub"), in},
         1,
         "bmpread: cannot create the directory " + path("file/sub") + ": " +
             std::strerror(ENOTDIR) + "\n"},
        {{"-o", path("dangling"), in},
         1,
         "bmpread: cannot create the directory " + path("dangling") + ": " + std::strerror(ENOENT) +
             "\n"},
    };
    for (const rule &r : rules) {
        std::vector<std::string> all = {"convert"};
        all.insert(all.end(), r.args.begin(), r.args.end());
        const run_result got = run(all, {}, "", in_directory(dir_));
        EXPECT_EQ(got.status, r.status) << r.args[0] << " " << r.args[1];
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(got.out, "");
    }
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"in.bmp", "file", "dangling", "out"}));
    EXPECT_TRUE(shows(path("out/in.png"), fx_));
}

// Image data are not written onto a terminal unless forced.
TEST_F(BmpReadBatch, NoImageDataOntoATerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // Held open, and raw: the bytes written arrive as they are.
    const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
    const std::string in = put("in.bmp", colour_.file);
    const std::vector<std::string> onto = {"sh", "-c", "exec \"$@\" >\"$0\"", terminal};
    const run_result refused = run({"convert", in, "-"}, {}, "", onto);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "bmpread: -: standard output is a terminal, where image data is not "
              "written; redirect it, or add --force\n");
    const run_result forced = run({"convert", "-f", "--format", "pgm", in, "-"}, {}, "", onto);
    EXPECT_EQ(forced.status, 0) << forced.err;
    char received[256] = {};
    const ssize_t n = read(master, received, sizeof received);
    close(slave);
    close(master);
    EXPECT_EQ(std::string(received, size_t(std::max<ssize_t>(n, 0))), netpbm_of(colour_, true));
}

// Standard input that does not begin as a BMP file is refused from its first
// bytes: the rest of the stream is never read.
TEST_F(BmpReadBatch, StandardInputIsJudgedByItsFirstBytes) {
    const std::string fifo = path("stream");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    size_t sent = 0;
    const size_t total = size_t(16) << 20;  // far more than a pipe holds
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        const std::string chunk(64 * 1024, '\0');
        while (fd >= 0 && sent < total) {
            const ssize_t n = write(fd, chunk.data(), chunk.size());
            if (n <= 0) {
                break;
            }
            sent += size_t(n);
        }
        close(fd);
    });
    const run_result r = run({"info", "-"}, {}, fifo);
    writer.join();
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bmpread: -: not a BMP file\n");
    EXPECT_LT(sent, total);
}

}  // namespace
