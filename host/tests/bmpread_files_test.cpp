// bmpread and the user's files: where an output goes and what it may never
// destroy, temporary files under signals, the formats an output's name
// chooses, standard input and output.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <thread>

#include "bmpread_run.h"

namespace {

using namespace bmpread_tests;

// The colours a decoded PNG shows equal the fixture's.
bool shows(const decoded_png &png, const hostfix::fixture &fx) {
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

bool shows(const std::string &file, const hostfix::fixture &fx) {
    return shows(read_png(file), fx);
}

class BmpReadFiles : public BmpRead {
  protected:
    // Whether the test directory's file system has unnamed files (O_TMPFILE).
    bool unnamed_files_here() const {
#ifdef O_TMPFILE
        const int fd = open(dir_.c_str(), O_TMPFILE | O_WRONLY, 0600);
        if (fd >= 0) {
            close(fd);
            return true;
        }
#endif
        return false;
    }
    const hostfix::fixture fx_ = hostfix::make("pic", 8, hostfix::form::bottom_up, 30, 20);
    // Cut inside its rows: every conversion of it fails.
    hostfix::bytes cut_() const {
        return hostfix::bytes(fx_.file.begin(), fx_.file.end() - 100);
    }
};

// Each kind of output, when the conversion succeeds and when it fails: where
// the PNG lands, and that nothing else changes.
TEST_F(BmpReadFiles, EachKindOfOutputIsWrittenItsWay) {
    struct output_case {
        std::string name;
        std::function<std::string()> setup;  // makes the output path; returns it
        int status_ok;
        std::function<void(bool ok)> check;  // after a good (ok) and a failed conversion
    };
    const std::string in = put("in.bmp", fx_.file);
    const std::string bad = put("bad.bmp", cut_());
    const std::set<std::string> inputs = {"in.bmp", "bad.bmp"};
    auto with = [&](std::set<std::string> names) {
        names.insert(inputs.begin(), inputs.end());
        return names;
    };
    const output_case cases[] = {
        {"a new file", [&] { return path("new.png"); }, 0,
         [&](bool ok) {
             EXPECT_EQ(listing(dir_), ok ? with({"new.png"}) : with({}));
             if (ok) {
                 EXPECT_TRUE(shows(path("new.png"), fx_));
             }
         }},
        {"an existing 0600 file",
         [&] {
             const std::string p = put("old.png", {'o', 'l', 'd'});
             chmod(p.c_str(), 0600);
             return p;
         },
         0,
         [&](bool ok) {
             struct stat st {};
             ASSERT_EQ(stat(path("old.png").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 0777, 0600u);
             EXPECT_EQ(listing(dir_), with({"old.png"}));
             if (ok) {
                 EXPECT_TRUE(shows(path("old.png"), fx_));
             } else {
                 EXPECT_EQ(slurp(path("old.png")), "old");
             }
         }},
        {"a symlink to a file",
         [&] {
             put("target.png", {'o', 'l', 'd'});
             symlink("target.png", path("link.png").c_str());
             return path("link.png");
         },
         0,
         [&](bool ok) {
             struct stat st {};
             ASSERT_EQ(lstat(path("link.png").c_str(), &st), 0);
             EXPECT_TRUE(S_ISLNK(st.st_mode));
             EXPECT_EQ(listing(dir_), with({"link.png", "target.png"}));
             if (ok) {
                 EXPECT_TRUE(shows(path("target.png"), fx_));
             } else {
                 EXPECT_EQ(slurp(path("target.png")), "old");
             }
         }},
        {"a symlink to no file yet",
         [&] {
             mkdir(path("sub").c_str(), 0777);
             symlink("sub/made.png", path("dangling.png").c_str());
             return path("dangling.png");
         },
         0,
         [&](bool ok) {
             EXPECT_EQ(listing(dir_), with({"dangling.png", "sub"}));
             EXPECT_EQ(listing(path("sub")),
                       ok ? std::set<std::string>{"made.png"} : std::set<std::string>{});
             if (ok) {
                 EXPECT_TRUE(shows(path("sub/made.png"), fx_));
             }
         }},
        {"a directory",
         [&] {
             mkdir(path("dir").c_str(), 0777);
             return path("dir");
         },
         0,
         [&](bool ok) {
             EXPECT_EQ(listing(path("dir")),
                       ok ? std::set<std::string>{"in.png"} : std::set<std::string>{});
             if (ok) {
                 EXPECT_TRUE(shows(path("dir/in.png"), fx_));
             }
         }},
        {"/dev/full", [] { return std::string("/dev/full"); }, 1,
         [&](bool) { EXPECT_EQ(listing(dir_), with({})); }},
    };
    auto clean = [&] {
        for (const std::string &name : listing(dir_)) {
            if (inputs.count(name) == 0) {
                remove_tree(path(name));
            }
        }
    };
    for (const output_case &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result good = run({"convert", in, c.setup()});
        EXPECT_EQ(good.status, c.status_ok) << good.err;
        c.check(c.status_ok == 0);
        if (c.status_ok != 0) {
            EXPECT_EQ(good.err, "bmpread: " + in +
                                    ": cannot write /dev/full: " + std::strerror(ENOSPC) + "\n");
        }
        clean();
        // A failure leaves the output as it was.
        const run_result failed = run({"convert", bad, c.setup()});
        EXPECT_EQ(failed.status, 1);
        c.check(false);
        clean();
    }
}

// A FIFO, a socket's name and standard output are streams: written in place.
TEST_F(BmpReadFiles, StreamsAreWrittenInPlace) {
    const std::string in = put("in.bmp", fx_.file);
    const std::string fifo = path("pipe.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = slurp(fifo); });
    const run_result r = run({"convert", in, fifo});
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    const std::string copy = path("copy.png");
    std::ofstream(copy, std::ios::binary) << received;
    EXPECT_TRUE(shows(copy, fx_));

    const run_result out = run({"convert", in, "-"});
    EXPECT_EQ(out.status, 0) << out.err;
    std::ofstream(copy, std::ios::binary) << out.out;
    EXPECT_TRUE(shows(copy, fx_));
    // A failed conversion drops what it still holds: a small image sends
    // nothing down the stream.
    const run_result failed = run({"convert", put("bad.bmp", cut_()), "-"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    // The names of the program's own descriptors: standard output is a file
    // here, written in place, not replaced.
    for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        const run_result named = run({"convert", in, name});
        EXPECT_EQ(named.status, 0) << name << named.err;
        EXPECT_EQ(named.out, out.out) << name;
    }

    const std::string stdin_file = put("stdin.bmp", fx_.file);
    const run_result both = run({"convert", "-", "-"}, {}, stdin_file);
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.out, out.out);
    const run_result info = run({"info", "--digest", "-"}, {}, stdin_file);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.substr(0, 2), "-\n");

    // A socket's name is written to through a connection.
    const std::string sock = path("sock.png");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::string over_socket;
    std::thread server([&] {
        const int c = accept(listener, nullptr, nullptr);
        char buffer[4096];
        for (ssize_t n; (n = read(c, buffer, sizeof buffer)) > 0;) {
            over_socket.append(buffer, size_t(n));
        }
        close(c);
    });
    const run_result to_socket = run({"convert", in, sock});
    server.join();
    close(listener);
    EXPECT_EQ(to_socket.status, 0) << to_socket.err;
    EXPECT_EQ(over_socket, out.out);
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// An output that is an input, however it is named, is refused before any
// work, and the input is untouched.
TEST_F(BmpReadFiles, AnInputIsNeverOverwritten) {
    const std::string in = put("in.png", fx_.file);  // a BMP under a PNG's name
    symlink("in.png", path("link.png").c_str());
    link(in.c_str(), path("hard.png").c_str());
    const std::string other = put("other.bmp", fx_.file);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{in, in}, in},
        {{in, dir_ + "/./in.png"}, dir_ + "/./in.png"},
        {{in, path("link.png")}, path("link.png")},
        {{in, path("hard.png")}, path("hard.png")},
        {{"-o", dir_, in}, path("in.png")},
    };
    for (const auto &[args, shown] : cases) {
        std::vector<std::string> all = {"convert"};
        all.insert(all.end(), args.begin(), args.end());
        const run_result r = run(all);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.err, "bmpread: " + shown + ": is the same file as the input " + in +
                             ", which it would overwrite\n");
        EXPECT_EQ(slurp(in), std::string(fx_.file.begin(), fx_.file.end()));
    }
    // Two inputs meant, one output given: a BMP is not a format bmpread writes.
    const run_result two = run({"convert", in, other});
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(slurp(other), std::string(fx_.file.begin(), fx_.file.end()));
}

// The output's extension chooses the format; one bmpread cannot write is
// refused before the input is even opened.
TEST_F(BmpReadFiles, TheExtensionChoosesTheFormat) {
    const hostfix::fixture colour = hostfix::make("c", 24, hostfix::form::bottom_up, 7, 5);
    const std::string in = put("c.bmp", colour.file);
    auto header_of = [](const std::string &format, const std::string &w, const std::string &h) {
        if (format == "pam") {
            return "P7\nWIDTH " + w + "\nHEIGHT " + h +
                   "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
        }
        return std::string(format == "pgm" ? "P5\n" : "P6\n") + w + " " + h + "\n255\n";
    };
    for (const std::string name : {"noext", "a.png", "b.PNG"}) {
        const run_result r = run({"convert", in, path(name)});
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_TRUE(shows(path(name), colour)) << name;
    }
    for (const std::string format : {"pam", "ppm", "pgm"}) {
        const std::string out = path("x." + format);
        const run_result r = run({"convert", in, out});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string expected = header_of(format, "7", "5");
        for (int32_t y = 0; y < colour.height; ++y) {
            for (int32_t x = 0; x < colour.width; ++x) {
                const hostfix::rgb c = colour.pixel(x, y);
                if (format == "pgm") {
                    expected += char((299 * c[0] + 587 * c[1] + 114 * c[2] + 500) / 1000);
                } else {
                    expected.append({char(c[0]), char(c[1]), char(c[2])});
                }
            }
        }
        EXPECT_EQ(slurp(out), expected) << format;
    }
    const std::set<std::string> before = listing(dir_);
    for (const std::string name : {"out.jpg", "out.bmp", "out.tiff", "out.png.gz"}) {
        const run_result r = run({"convert", path("missing.bmp"), path(name)});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.err, "bmpread: " + path(name) +
                             ": bmpread writes PNG (.png or no extension), PAM (.pam), PPM "
                             "(.ppm), PGM (.pgm) and PNM (.pnm), not " +
                             name.substr(name.rfind('.')) + "\n");
    }
    EXPECT_EQ(listing(dir_), before);
}

// No signal that ends a conversion leaves a temporary file, whether the
// system gives an unnamed one or the named fallback is used; kill -9 only
// with the unnamed one. An existing output stays as it was.
TEST_F(BmpReadFiles, SignalsLeaveNoTemporaryFiles) {
    const std::string in = put("big.bmp", hostfix::make("x", 8, hostfix::form::rle, 300, 200).file);
    const std::pair<std::string, int> signals[] = {
        {"INT,INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP},
        {"QUIT", SIGQUIT},   {"KILL", SIGKILL},
    };
    for (const bool named : {false, true}) {
        for (const auto &[names, sig] : signals) {
            if (sig == SIGKILL && (named || !unnamed_files_here())) {
                continue;  // nothing can remove a named file after kill -9
            }
            SCOPED_TRACE(names + (named ? " named" : " unnamed"));
            std::vector<std::string> env = {"BMPREAD_TEST_CANCEL_AT=30",
                                            "BMPREAD_TEST_SIGNALS=" + names};
            if (named) {
                env.push_back("BMPREAD_TEST_NAMED_TEMPORARY=1");
            }
            const run_result fresh = run({"convert", "--strip", "1", in, path("new.png")}, env);
            EXPECT_EQ(fresh.status, 128 + sig);
            const std::string kept = put("kept.png", {'o', 'l', 'd'});
            const run_result over = run({"convert", "--strip", "1", in, kept}, env);
            EXPECT_EQ(over.status, 128 + sig);
            EXPECT_EQ(slurp(kept), "old");
            EXPECT_EQ(listing(dir_), (std::set<std::string>{"big.bmp", "kept.png"}));
            unlink(kept.c_str());
        }
    }
    // The named fallback writes complete files too.
    const run_result r =
        run({"convert", in, path("named.png")}, {"BMPREAD_TEST_NAMED_TEMPORARY=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"big.bmp", "named.png"}));
}

// Threads that the system cannot start (a small address space) lower the
// parallelism of a batch; it still converts every file and leaves nothing
// behind.
TEST_F(BmpReadFiles, JobsTheSystemCannotStartLowerTheParallelism) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
#endif
    std::vector<std::string> args = {"convert", "-j", "300", "-o", path("out")};
    std::set<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i);
        args.push_back(put(name + ".bmp", fx_.file));
        expected.insert(name + ".png");
    }
    const run_result r = run(args, {}, "", {"sh", "-c", "ulimit -v 600000 && exec \"$@\"", "sh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "bmpread: converted 40 of 40 files, 0 failed\n");
    EXPECT_EQ(listing(path("out")), expected);
}

// -o creates missing parents; a batch whose outputs clash creates nothing.
TEST_F(BmpReadFiles, BatchDirectories) {
    const std::string a = put("a.bmp", fx_.file);
    mkdir(path("x").c_str(), 0777);
    const std::string a2 = put("x/a.bmp", fx_.file);
    const run_result clash = run({"convert", "-o", path("p/q/r"), a, a2});
    EXPECT_EQ(clash.status, 2);
    EXPECT_EQ(clash.err, "bmpread: " + a2 + ": converts to the same a.png as " + a + "\n");
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"a.bmp", "x"}));

    const run_result made = run({"convert", "-o", path("p/q/r"), a});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(shows(path("p/q/r/a.png"), fx_));
}

// -v names each file written with its size; the PNG keeps the file's
// resolution.
TEST_F(BmpReadFiles, VerboseLinesAndResolution) {
    testbmp::bmp_layout layout;
    layout.width = 4;
    layout.height = 2;
    layout.palette = testbmp::grey_palette(256);
    layout.pixels = testbmp::pack_rows(8, 4, {{1, 2, 3, 4}, {5, 6, 7, 8}});
    const std::pair<std::pair<int32_t, int32_t>, bool> resolutions[] = {
        {{3780, 2835}, true}, {{0, 0}, false}, {{3780, 0}, false}};
    for (const auto &[ppm, has] : resolutions) {
        layout.x_ppm = ppm.first;
        layout.y_ppm = ppm.second;
        const std::string in = put("r.bmp", testbmp::make_bmp(layout));
        const std::string out = path("r.png");
        const run_result r = run({"convert", "-v", in, out});
        EXPECT_EQ(r.status, 0);
        const std::string size = std::to_string(slurp(out).size());
        const std::string start = "bmpread: wrote " + out + " (" + size + " bytes, ";
        EXPECT_EQ(r.err.substr(0, start.size()), start);
        EXPECT_EQ(r.err.substr(r.err.size() - 4), " s)\n");
        const decoded_png png = read_png(out);
        EXPECT_EQ(png.has_phys, has);
        if (has) {
            EXPECT_EQ(png.x_ppm, uint32_t(ppm.first));
            EXPECT_EQ(png.y_ppm, uint32_t(ppm.second));
        }
    }
}

// PNG holds up to 2^31 - 1 rows and columns: an image of more than a million
// of either converts as any other.
TEST_F(BmpReadFiles, ImagesOfMoreThanAMillionRowsOrColumns) {
    const std::pair<int32_t, int32_t> shapes[] = {{1, 1000001}, {1000001, 1}};
    for (const auto &[width, height] : shapes) {
        const hostfix::fixture fx =
            hostfix::make("big", 8, hostfix::form::bottom_up, width, height);
        const std::string in = put("big.bmp", fx.file);
        const run_result r = run({"convert", in, path("big.png")});
        EXPECT_EQ(r.status, 0) << width << " x " << height << ": " << r.err;
        EXPECT_TRUE(shows(path("big.png"), fx)) << width << " x " << height;
    }
}

}  // namespace
