// The one-call load against the built modules, and its example program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include "expected_texts.h"
#include "fixtures.h"
#include "temp_dir.h"
#include "twdl_host.h"

namespace {

namespace fs = std::filesystem;
using hostfix::bytes;
using testfs::temp_dir;
using testfs::utf8;

// Runs twhost::load on BMP files built in memory or in a temporary directory and compares the
// returned size, depth, resolution, pixels and error text with values taken from the fixtures.
// Each of the two module helpers keeps a function-local static, so a module is constructed on
// first use and then shared by the later tests of the same process. Failed loads come back as
// values, an error text with no pixels unless partial rows were asked for, so the tests look at
// fields and expect no exceptions. Where BMP_TO_PAM is defined, the example program is also run
// through the shell and its output files are read back.
const twhost::module &described() {
    static const twhost::module m(TWDL_TEST_MODULE);
    return m;
}

// Kept apart from described() because the tests rely on the two differing: the same 5-6-5 file
// loads with this one and is refused by the other.
const twhost::module &extended() {
    static const twhost::module m(TWDL_TEST_EXTENDED_MODULE);
    return m;
}

// Lets a test use the load overload that takes a module and a source, with no file system in
// between; FromAPath covers the overload that takes a path.
std::shared_ptr<const twhost::source> in_memory(const bytes &file) {
    return std::make_shared<twhost::memory_source>(file);
}

// ASSERT_TRUE needs a function that returns void. Its failure leaves only this helper, so the
// calling test still goes on to its next statement.
void write_file(const fs::path &path, const bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    ASSERT_TRUE(out.good()) << utf8(path);
}

twhost::load_options with_layout(twhost::pixel_layout layout) {
    twhost::load_options options;
    options.layout = layout;
    return options;
}

// Pixel (x, y) of a loaded image, its channels' bytes.
bytes pixel_of(const twhost::loaded_image &img, int32_t x, int32_t y) {
    // The step is the image's own channel count, so one helper serves both layouts: pixel 2 starts
    // 6 bytes into an RGB row and 8 bytes into an RGBA row.
    const uint8_t *p = img.row(y) + size_t(x) * size_t(img.channels);
    return bytes(p, p + img.channels);
}

// The fixture's pixel as the layout gives it: alpha 255 in RGBA.
bytes expected_pixel(const hostfix::fixture &fx, int32_t x, int32_t y, int channels) {
    const hostfix::rgb c = fx.pixel(x, y);
    bytes want(c.begin(), c.end());
    if (channels == 4) {
        want.push_back(255);
    }
    return want;
}

// The size is checked first, and fatally, because pixel_of reads through a bare pointer without
// bounds. The exact product also rules out padding after a row. The first wrong pixel ends the
// comparison.
void expect_fixture_pixels(const hostfix::fixture &fx, const twhost::loaded_image &img) {
    ASSERT_EQ(img.pixels.size(), size_t(fx.width) * size_t(fx.height) * size_t(img.channels));
    for (int32_t y = 0; y < fx.height; ++y) {
        for (int32_t x = 0; x < fx.width; ++x) {
            ASSERT_EQ(pixel_of(img, x, y), expected_pixel(fx, x, y, img.channels))
                << "pixel " << x << ", row " << y;
        }
    }
}

// Pixels as stored: 0xAARRGGBB, top row first.
const std::vector<std::vector<uint32_t>> kArgb = {{0x80FF0000, 0x4000FF00, 0x000000FF},
                                                  {0xFF102030, 0x01020304, 0xFEDCBA98}};

// The six pixels have six different alphas, so a lost or misplaced alpha byte shows. The third has
// alpha 0 with blue 255, so colour that was cleared or multiplied by alpha would show as well.
bytes alpha_file() {
    return testbmp::make_bmp(testbmp::masked_layout(32, 124, 3, testbmp::k8888, kArgb));
}

// Takes the bytes out by shifts, so the result does not depend on the host's byte order:
// 0xFEDCBA98 gives DC BA 98, followed by FE when there are four channels. With three channels
// alpha is dropped and the colour stays unscaled.
bytes argb_bytes(uint32_t p, int channels) {
    bytes b = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
    if (channels == 4) {
        b.push_back(uint8_t(p >> 24));
    }
    return b;
}

}  // namespace

// These fixtures have no alpha, so the automatic layout must settle on three channels just as rgb
// does, and only rgba adds a fourth.
TEST(HostLoad, EveryKindInEveryLayout) {
    const struct {
        twhost::pixel_layout layout;
        int channels;
    } layouts[] = {{twhost::pixel_layout::automatic, 3},
                   {twhost::pixel_layout::rgb, 3},
                   {twhost::pixel_layout::rgba, 4}};
    for (const hostfix::fixture &fx : hostfix::every_kind()) {
        for (const auto &l : layouts) {
            SCOPED_TRACE(fx.name + ", " + std::to_string(l.channels) + " channels");
            const twhost::loaded_image img =
                twhost::load(described(), in_memory(fx.file), with_layout(l.layout));
            ASSERT_TRUE(img.ok()) << img.error;
            EXPECT_EQ(img.width, fx.width);
            EXPECT_EQ(img.height, fx.height);
            EXPECT_EQ(img.bit_count, fx.bits);
            EXPECT_FALSE(img.alpha);
            EXPECT_EQ(img.channels, l.channels);
            // The core header has no resolution; the writer gives the others 2835.
            const int32_t ppm = fx.name.rfind("core", 0) == 0 ? 0 : 2835;
            EXPECT_EQ(img.x_pels_per_meter, ppm);
            EXPECT_EQ(img.y_pels_per_meter, ppm);
            expect_fixture_pixels(fx, img);
        }
    }
}

// With alpha in the file, automatic must choose four channels. The alpha flag describes the file
// and channels describes the buffer, so alpha stays true even where rgb drops the channel.
TEST(HostLoad, AlphaAndMaskedPixels) {
    const bytes file = alpha_file();
    const struct {
        twhost::pixel_layout layout;
        int channels;
    } layouts[] = {{twhost::pixel_layout::automatic, 4},
                   {twhost::pixel_layout::rgba, 4},
                   {twhost::pixel_layout::rgb, 3}};
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.channels);
        const twhost::loaded_image img =
            twhost::load(extended(), in_memory(file), with_layout(l.layout));
        ASSERT_TRUE(img.ok()) << img.error;
        EXPECT_EQ(img.bit_count, 32);
        EXPECT_TRUE(img.alpha);
        ASSERT_EQ(img.channels, l.channels);
        for (int32_t y = 0; y < 2; ++y) {
            for (int32_t x = 0; x < 3; ++x) {
                EXPECT_EQ(pixel_of(img, x, y), argb_bytes(kArgb[size_t(y)][size_t(x)], l.channels))
                    << x << ", " << y;
            }
        }
    }
    // 5-6-5 pixels come as RGB scaled to 8 bits; the described module refuses them.
    const bytes rgb565 = testbmp::make_bmp(testbmp::masked_layout(
        16, 40, 3, testbmp::k565, {{0xF800, 0x07E0, 0x001F}, {0x8410, 0xFFFF, 0x0000}}));
    const twhost::loaded_image img = twhost::load(extended(), in_memory(rgb565));
    ASSERT_TRUE(img.ok()) << img.error;
    EXPECT_EQ(img.bit_count, 16);
    EXPECT_FALSE(img.alpha);
    // 0x8410 holds red 16, green 32 and blue 16. 16 * 255 / 31 rounds to 132 and 32 * 255 / 63 to
    // 130, which is the fourth triple; a plain shift to the left would give 128 for all three.
    EXPECT_EQ(img.pixels,
              (bytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 132, 130, 132, 255, 255, 255, 0, 0, 0}));
    const twhost::loaded_image refused = twhost::load(described(), in_memory(rgb565));
    EXPECT_EQ(refused.error, testtexts::kUnsupported);
    EXPECT_TRUE(refused.pixels.empty());
}

// A file that ends early: the module's text; with partial, every row, those
// the file holds as they are and the others black.
TEST(HostLoad, TruncatedFiles) {
    const hostfix::fixture fx = hostfix::make("x", 24, hostfix::form::bottom_up, 7, 10);
    // Seven 24-bit pixels take 21 bytes, padded to a stride of 24, so the cut removes 144 bytes:
    // exactly six stored rows. As the bottom row is stored first, the image loses its top six
    // rows.
    const int32_t stride = testbmp::stride_of(24, 7);
    const bytes file = testbmp::cut(fx.file, fx.file.size() - size_t(stride) * 6);
    const twhost::loaded_image plain = twhost::load(described(), in_memory(file));
    EXPECT_EQ(plain.error, testtexts::kEndOfFile);
    EXPECT_TRUE(plain.pixels.empty());
    // The size is known from the header before the pixels run out, so it is reported even though
    // the load failed.
    EXPECT_EQ(plain.width, 7);
    EXPECT_EQ(plain.height, 10);

    twhost::load_options options;
    options.partial = true;
    const twhost::loaded_image partial = twhost::load(described(), in_memory(file), options);
    // Asking for partial rows does not clear the error. A caller must look at it as well, since a
    // buffer of full size does not mean that the file was whole.
    EXPECT_EQ(partial.error, testtexts::kEndOfFile);
    ASSERT_EQ(partial.pixels.size(), size_t(7 * 10 * 3));
    // The file holds the bottom four rows.
    for (int32_t y = 0; y < 10; ++y) {
        for (int32_t x = 0; x < 7; ++x) {
            const bytes want = y >= 6 ? expected_pixel(fx, x, y, 3) : bytes{0, 0, 0};
            ASSERT_EQ(pixel_of(partial, x, y), want) << "pixel " << x << ", row " << y;
        }
    }
}

// Limits refuse before the pixels are allocated; the pixels handed back
// count against max_memory, so RGBA can pass a limit that RGB meets.
TEST(HostLoad, Limits) {
    const hostfix::fixture fx = hostfix::make("x", 24, hostfix::form::bottom_up, 20, 10);
    twhost::load_options options;
    // 20 x 10 is 200 pixels, so 199 is the largest limit that still refuses the image.
    options.max_pixels = 199;
    EXPECT_NE(twhost::load(described(), in_memory(fx.file), options).error.find("limit of 199"),
              std::string::npos);
    // Both limits are now met exactly, 200 pixels and 200 * 3 = 600 bytes, and the load must pass:
    // a limit is the largest value allowed.
    options.max_pixels = 200;
    options.max_memory = 600;
    EXPECT_TRUE(twhost::load(described(), in_memory(fx.file), options).ok());
    // The other options stay as set. Four channels need 200 * 4 = 800 bytes, so the memory limit
    // refuses what it has just let through as RGB.
    options.layout = twhost::pixel_layout::rgba;
    const twhost::loaded_image refused = twhost::load(described(), in_memory(fx.file), options);
    EXPECT_NE(refused.error.find("800 bytes, more than the limit of 600"), std::string::npos)
        << refused.error;
    EXPECT_TRUE(refused.pixels.empty());
}

// By path, with the default module or a chosen one, and what fails on the way.
TEST(HostLoad, FromAPath) {
    temp_dir dir;
    const hostfix::fixture fx = hostfix::make("x", 4, hostfix::form::rle, 13, 9);
    write_file(dir.path() / "rle4.bmp", fx.file);
    write_file(dir.path() / "alpha.bmp", alpha_file());
    write_file(dir.path() / "text.bmp", bytes{'h', 'e', 'l', 'l', 'o'});
    fs::create_directory(dir.path() / "folder.bmp");

    const twhost::loaded_image rle = twhost::load(utf8(dir.path() / "rle4.bmp"));
    ASSERT_TRUE(rle.ok()) << rle.error;
    expect_fixture_pixels(fx, rle);
    // The default module is the extended one.
    const twhost::loaded_image alpha = twhost::load(utf8(dir.path() / "alpha.bmp"));
    ASSERT_TRUE(alpha.ok()) << alpha.error;
    EXPECT_EQ(alpha.channels, 4);

    // Nothing is created under this name, and the file paired with it below has already loaded, so
    // that failure comes from the module and not from the image.
    const std::string missing_module = utf8(dir.path() / "no-module.so");
    // alpha.bmp loaded above with the default module, so its refusal here shows that module_path
    // was followed.
    const struct {
        const char *file;
        std::string module_path;
        std::string error;  // the start of the text
    } failures[] = {
        {"alpha.bmp", TWDL_TEST_MODULE, testtexts::kUnsupported},
        {"text.bmp", "", "not a BMP file"},
        {"absent.bmp", "", "No such file or directory"},
        {"folder.bmp", "", "Is a directory"},
        {"rle4.bmp", missing_module, missing_module + ": "},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.file);
        twhost::load_options options;
        options.module_path = f.module_path;
        const twhost::loaded_image img = twhost::load(utf8(dir.path() / f.file), options);
        // Only the start is compared, since more text may follow it, as after the missing module's
        // path. An error shorter than expected is no trouble for substr: it comes back whole and
        // compares unequal.
        EXPECT_EQ(img.error.substr(0, f.error.size()), f.error) << img.error;
        EXPECT_TRUE(img.pixels.empty());
    }
}

#if defined(BMP_TO_PAM)
namespace {

// A file that cannot be opened gives empty bytes, so a missing output shows up in the caller's
// comparison.
bytes read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every pixel of the fixture as RGB, top row first.
bytes fixture_rgb(const hostfix::fixture &fx) {
    bytes all;
    for (int32_t y = 0; y < fx.height; ++y) {
        for (int32_t x = 0; x < fx.width; ++x) {
            const hostfix::rgb c = fx.pixel(x, y);
            all.insert(all.end(), c.begin(), c.end());
        }
    }
    return all;
}

}  // namespace

// The README's example: its PAM holds the fixture's pixels.
TEST(HostLoadExample, WritesThePixelsAsPam) {
    temp_dir dir;
    const hostfix::fixture fx = hostfix::make("x", 8, hostfix::form::top_down, 5, 4);
    const struct {
        const char *name;
        bytes file;
        std::string line;
        std::string header;
        bytes pixels;
    } cases[] = {
        {"indexed.bmp", fx.file, "5 x 4, 8 bits, 2835 x 2835 pixels per metre",
         "P7\nWIDTH 5\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", fixture_rgb(fx)},
        {"alpha.bmp", alpha_file(), "3 x 2, 32 bits with alpha, 2835 x 2835 pixels per metre",
         "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
         bytes{0xFF, 0,    0,    0x80, 0,    0xFF, 0,    0x40, 0,    0,    0xFF, 0,
               0x10, 0x20, 0x30, 0xFF, 0x02, 0x03, 0x04, 0x01, 0xDC, 0xBA, 0x98, 0xFE}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir.path() / c.name, out = dir.path() / "out.pam";
        write_file(in, c.file);
        // Single quotes keep the shell from splitting a path at its spaces. std::system returns
        // only a status, so what the program prints goes to a file and is read back from there.
        const std::string command = std::string("'") + BMP_TO_PAM + "' '" + utf8(in) + "' '" +
                                    utf8(out) + "' > '" + utf8(dir.path() / "stdout") + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const bytes said = read_file(dir.path() / "stdout");
        EXPECT_EQ(std::string(said.begin(), said.end()), utf8(in) + ": " + c.line + "\n");
        const bytes pam = read_file(out);
        // Fatal, because the iterator arithmetic below would run past the end of a PAM shorter
        // than its header.
        ASSERT_GE(pam.size(), c.header.size());
        EXPECT_EQ(std::string(pam.begin(), pam.begin() + std::ptrdiff_t(c.header.size())),
                  c.header);
        EXPECT_EQ(bytes(pam.begin() + std::ptrdiff_t(c.header.size()), pam.end()), c.pixels);
    }

    write_file(dir.path() / "text.bmp", bytes{'B', 'A', 'D'});
    const std::string command = std::string("'") + BMP_TO_PAM + "' '" +
                                utf8(dir.path() / "text.bmp") + "' '" + utf8(dir.path() / "x.pam") +
                                "' 2> '" + utf8(dir.path() / "stderr") + "'";
    // On POSIX this is a wait status, not the exit code itself, so the macros first tell a normal
    // exit from a signal and then take the code out.
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const bytes said = read_file(dir.path() / "stderr");
    EXPECT_EQ(std::string(said.begin(), said.end()),
              "bmp_to_pam: " + utf8(dir.path() / "text.bmp") + ": not a BMP file\n");
    // A refused input must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(dir.path() / "x.pam"));
}
#endif
