// Runs the built bmpread in a fresh directory per test, and reads back the
// PNG files it writes.
#ifndef BMPREAD_TESTS_BMPREAD_RUN_H
#define BMPREAD_TESTS_BMPREAD_RUN_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "temp_dir.h"

// Starts the built tool as a child process inside a temporary directory, captures its exit status
// and both output streams, and decodes the PNG files it leaves. A test puts its input files, calls
// run with a command line, then looks at the run_result, the directory listing and what read_png
// returns. The paths share dir_, which SetUp fills, so they mean nothing before it. The two
// capture files are deleted before run returns, so a later listing shows just what the test and
// the tool left behind.
extern char **environ;

namespace bmpread_tests {

// A status of -1 means that the child could not be started; a child killed by a signal shows as
// 128 plus the signal number.
struct run_result {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file. Binary mode keeps
// the bytes as they are, which comparisons of PNG files need.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh directory per test, removed at the end.
class BmpRead : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_holder_ = std::make_unique<testfs::temp_dir>("bmpread_test");
        dir_ = testfs::utf8(dir_holder_->path());
    }
    void TearDown() override { dir_holder_.reset(); }

    // Takes the overload with an error code, so a path that is missing or cannot be removed raises
    // no exception.
    static void remove_tree(const std::string &path) {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::u8path(path), ignored);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Replaces a file of the same name, and returns the full path so that a call can stand inside
    // an argument list. The stream closes as the method returns, so the data are written out
    // before a following run reads them.
    std::string put(const std::string &name, const hostfix::bytes &data) const {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        return path(name);
    }

    // Every name in a directory, hidden ones included.
    std::set<std::string> listing(const std::string &dir) const {
        std::set<std::string> names;
        std::error_code error;
        // With the error code, a directory that cannot be opened gives an empty set instead of an
        // exception.
        for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
            names.insert(testfs::utf8(entry.path().filename()));
        }
        return names;
    }

    // Runs bmpread with ARGS; the environment gets env_extra, standard input
    // is stdin_path (else inherited), and `wrapper` runs before bmpread:
    // {"sh", "-c", "ulimit -v 600000; exec \"$@\"", "sh"}.
    run_result run(const std::vector<std::string> &args,
                   const std::vector<std::string> &env_extra = {},
                   const std::string &stdin_path = "",
                   const std::vector<std::string> &wrapper = {}) const {
        std::vector<std::string> all = wrapper;
        all.push_back(BMPREAD);
        all.insert(all.end(), args.begin(), args.end());
        // These pointers lead into the strings of `all`, which must not grow or change from here
        // until the child is started.
        std::vector<char *> argv;
        for (std::string &a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // The extra variables stand before the inherited ones, and duplicates stay: a getenv that
        // takes the first match sees the test's value.
        std::vector<std::string> env_strings(env_extra);
        for (char **e = environ; *e != nullptr; ++e) {
            env_strings.push_back(*e);
        }
        std::vector<char *> envp;
        for (std::string &e : env_strings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const std::string out = dir_ + "/.stdout", err = dir_ + "/.stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // Without this action the child keeps the test program's own standard input.
        if (!stdin_path.empty()) {
            posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
        }
        pid_t pid;
        run_result r;
        // The search through PATH finds a wrapper named without a slash, such as "sh". If the
        // start fails, r.status stays -1.
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            // Signal 9, for example, gives 128 + 9 = 137, as a shell would report it.
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        // Read after waitpid, when the child has ended and written its last output.
        r.out = slurp(out);
        r.err = slurp(err);
        unlink(out.c_str());
        unlink(err.c_str());
        return r;
    }

    std::unique_ptr<testfs::temp_dir> dir_holder_;
    std::string dir_;
};

// The result of read_png; the other fields count only when ok is true. The three row vectors have
// one element per image row, but a row of indices is empty unless the image has a palette, and a
// row of alpha is empty unless it is RGBA.
struct decoded_png {
    bool ok = false;
    uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = 0;
    std::vector<hostfix::rgb> palette;
    std::vector<std::vector<hostfix::rgb>> pixels;  // top row first
    std::vector<std::vector<uint8_t>> indices;      // palette images
    std::vector<std::vector<uint8_t>> alpha;        // RGBA images
    bool has_phys = false;                          // a pHYs chunk in metres
    uint32_t x_ppm = 0, y_ppm = 0;
};

inline decoded_png read_png(const std::string &file) {
    decoded_png d;
    std::FILE *f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        return d;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> row;
    // With no handlers given, libpng reports an error by jumping back here. The row buffer is
    // declared before this point, so the early return still frees it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        d.ok = false;
        return d;
    }
    png_init_io(png, f);
    // Past libpng's default of a million rows or columns, up to what PNG allows.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    d.width = png_get_image_width(png, info);
    d.height = png_get_image_height(png, info);
    d.bit_depth = png_get_bit_depth(png, info);
    d.colour_type = png_get_color_type(png, info);
    png_uint_32 x_res = 0, y_res = 0;
    int unit = 0;
    // A pHYs chunk without a unit gives just an aspect ratio, so has_phys stays false for it.
    if (png_get_pHYs(png, info, &x_res, &y_res, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
        d.has_phys = true;
        d.x_ppm = x_res;
        d.y_ppm = y_res;
    }
    png_colorp plte = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &plte, &entries) != 0) {
        for (int i = 0; i < entries; ++i) {
            d.palette.push_back({plte[i].red, plte[i].green, plte[i].blue});
        }
    }
    row.resize(png_get_rowbytes(png, info));
    for (uint32_t y = 0; y < d.height; ++y) {
        png_read_row(png, row.data(), nullptr);
        std::vector<hostfix::rgb> colours;
        std::vector<uint8_t> indices, alpha;
        for (uint32_t x = 0; x < d.width; ++x) {
            if (d.colour_type == PNG_COLOR_TYPE_PALETTE) {
                // PNG packs the leftmost pixel into the highest bits of a byte. At depth 4, pixel
                // 3 starts at bit 12: byte 1, shift 8 - 4 - 4 = 0, so the low half. At depth 8 the
                // shift is 0 and the mask 255.
                const uint32_t bit = x * uint32_t(d.bit_depth);
                const uint8_t index =
                    uint8_t((uint32_t(row[bit / 8]) >> (8u - uint32_t(d.bit_depth) - bit % 8)) &
                            ((1u << d.bit_depth) - 1));
                indices.push_back(index);
                colours.push_back(index < d.palette.size() ? d.palette[index]
                                                           : hostfix::rgb{1, 2, 3});
            } else {
                // Counts bytes per pixel, which holds for samples of 8 bits.
                const uint32_t n = d.colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
                colours.push_back({row[n * x], row[n * x + 1], row[n * x + 2]});
                if (n == 4) {
                    alpha.push_back(row[4 * x + 3]);
                }
            }
        }
        d.pixels.push_back(colours);
        d.indices.push_back(indices);
        d.alpha.push_back(alpha);
    }
    // Reads on to the end chunk, so a file that stops after its image data fails too and does not
    // come back as ok.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    d.ok = true;
    return d;
}

}  // namespace bmpread_tests

#endif
