// Colour spaces and embedded profiles: what the host library reads from
// 108- and 124-byte headers, and what bmpread convert, info and check make
// of it. Profiles are built here with Little CMS.
#include <lcms2.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "bmpread_run.h"
#include "icc_profile.h"
#include "twdl_host.h"

namespace {

using bmpread_tests::BmpRead;
using bmpread_tests::read_png;
using hostfix::bytes;
using testbmp::bmp_layout;

// The module is loaded on the first call and kept as a static, so the images that read_info and
// rgb_rows make share one module and may keep using it for as long as they live.
const twhost::module &extended() {
    static twhost::module m(TWDL_TEST_EXTENDED_MODULE);
    return m;
}

// Type 4 is Little CMS's form of the sRGB curve: below 0.04045 the value is divided by 12.92,
// above it ((v + 0.055) / 1.055) is raised to 2.4. A stored 0.5 becomes about 0.214. The caller
// owns the curve and has to free it.
cmsToneCurve *srgb_curve() {
    const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(nullptr, 4, params);
}

// An RGB profile with sRGB's curves and white, its primaries in the given
// order of sRGB's red, green and blue, and a description.
bytes rgb_profile(const int order[3], const char *description) {
    // The entries are x, y and luminance Y. Only the chromaticities tell the primaries apart, as Y
    // is 1 throughout.
    const cmsCIExyY srgb[3] = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    const cmsCIExyY d65 = {0.3127, 0.3290, 1};
    const cmsCIExyYTRIPLE primaries = {srgb[order[0]], srgb[order[1]], srgb[order[2]]};
    cmsToneCurve *curve = srgb_curve();
    // The three channels share one curve object, which is why it is freed once below and not three
    // times.
    cmsToneCurve *curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
    cmsMLU *text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", description);
    cmsWriteTag(p, cmsSigProfileDescriptionTag, text);
    cmsUInt32Number size = 0;
    // With a null buffer Little CMS only works out the size; the second call then fills a buffer
    // of just that length. The description tag has to be written before this, or it would be
    // missing from both the size and the bytes.
    cmsSaveProfileToMem(p, nullptr, &size);
    bytes out(size);
    cmsSaveProfileToMem(p, out.data(), &size);
    cmsMLUfree(text);
    cmsFreeToneCurve(curve);
    cmsCloseProfile(p);
    return out;
}

// Stored red drives sRGB's green primary and stored green its red: the
// picture is stored with red and green swapped, and the profile swaps them back.
const bytes &swapping_profile() {
    // The first primary of the profile is sRGB's green and the second its red. A stored pixel of
    // 200, 10, 30 therefore means 10, 200, 30 in sRGB, which is the swap that the --colour srgb
    // test looks for.
    static const int order[3] = {1, 0, 2};
    // It is built once and handed out by reference. An ICC header carries a creation time, so a
    // second build could differ in some bytes, and the tests that compare whole profiles need the
    // same bytes on both sides.
    static const bytes p = rgb_profile(order, "red and green swapped");
    return p;
}

// The counterpart of swapping_profile: the primaries stay in sRGB's own order, so converting to
// sRGB through this profile should leave the pixels as stored, give or take rounding.
const bytes &plain_profile() {
    static const int order[3] = {0, 1, 2};
    static const bytes p = rgb_profile(order, "plain sRGB primaries");
    return p;
}

// The colour fields of a 124-byte (or 108-byte) header.
void set_colour(bmp_layout &s, uint32_t type, uint32_t intent = 0) {
    // Each entry of header_fields is an offset in the header and the 32-bit value to put there.
    s.header_fields.emplace_back(uint32_t(twbmp::kCsType), type);
    // The 108-byte header ends before the intent field, so an intent passed for such a layout is
    // dropped. Writing it anyway would land beyond the header.
    if (s.info_size >= twbmp::kProfileHeaderSize) {
        s.header_fields.emplace_back(uint32_t(twbmp::kIntent), intent);
    }
}

// A profile (or a linked name) before the pixels or after them; offset and
// size as the header gives them unless told.
void set_profile(bmp_layout &s, uint32_t type, const bytes &data, bool after_pixels,
                 std::optional<uint32_t> offset = std::nullopt,
                 std::optional<uint32_t> size = std::nullopt) {
    // The intent is fixed to images here, so tests that go through this function expect a
    // perceptual intent.
    set_colour(s, type, twbmp::kIntentImages);
    const uint32_t palette = uint32_t(s.palette.size()) * 4;
    // The offset counts from the start of the info header, not of the file. It assumes the
    // 124-byte header whatever s.info_size says, and it uses the present sizes of the palette and
    // pixels, so the layout must have its final sizes before this call. For the 5 by 3 picture,
    // rows padded to 16 bytes make 48 bytes of pixels: the profile lies at 124 before them and at
    // 172 after them.
    uint32_t at = twbmp::kProfileHeaderSize + palette;
    if (after_pixels) {
        at += uint32_t(s.pixels.size());
        s.trailer = data;
    } else {
        s.gap = data;
    }
    // The overrides change only what the header claims; the data stays where it was put. That is
    // how bad_profiles gets headers that disagree with the file.
    s.header_fields.emplace_back(uint32_t(twbmp::kProfileData), offset.value_or(at));
    s.header_fields.emplace_back(uint32_t(twbmp::kProfileSize),
                                 size.value_or(uint32_t(data.size())));
}

// 24-bit pixels, blue-green-red as stored, top row first.
struct picture {
    // The size is repeated in the call that makes the rows, so the two lines have to change
    // together.
    int32_t width = 5, height = 3;
    std::vector<bytes> rows = hostfix::colour_rows(5, 3, 7);
};

// The pixels are the same for any info_size. This lets the tests compare a file with colour fields
// against the plain 40-byte one and put any difference down to the header.
bmp_layout rgb_layout(uint32_t info_size = twbmp::kProfileHeaderSize) {
    picture p;
    bmp_layout s;
    s.bits = 24;
    s.width = p.width;
    s.height = p.height;
    s.info_size = info_size;
    s.pixels = testbmp::pack_rows(24, p.width, p.rows);
    return s;
}

// sRGB's red, green and blue as XYZ endpoints (D65), fixed-point 2.30.
void set_calibrated(bmp_layout &s, double gamma) {
    // Three values per primary, X, Y and Z, in the order red, green, blue. Index 4 is green's Y,
    // which the info test reads back as endpoints[1][1].
    const double xyz[9] = {0.4124, 0.2126, 0.0193, 0.3576, 0.7152, 0.1192, 0.1805, 0.0722, 0.9505};
    set_colour(s, twbmp::kCsCalibratedRgb);
    for (uint32_t k = 0; k < 9; ++k) {
        // Rounding to the nearest step keeps the error far below the 1e-6 that the info test
        // allows. Red's X of 0.4124 times 2^30 is stored as 442811128.
        s.header_fields.emplace_back(uint32_t(twbmp::kEndpoints) + 4 * k,
                                     uint32_t(std::lround(xyz[k] * twbmp::kEndpointOne)));
    }
    for (const size_t field : {twbmp::kGammaRed, twbmp::kGammaGreen, twbmp::kGammaBlue}) {
        // Gamma is stored in 16.16 fixed point, so 2.2 becomes 144179 and reads back as about
        // 2.199997. The tolerance of 1e-4 in the info test covers that.
        s.header_fields.emplace_back(uint32_t(field),
                                     uint32_t(std::lround(gamma * twbmp::kGammaOne)));
    }
}

// The info is returned by value, so it can be used after the image and its source are gone.
twhost::image_info read_info(const bytes &file) {
    twhost::image img(extended(), std::make_shared<twhost::memory_source>(file));
    return img.info();
}

// Every row of the file as RGB, top row first.
std::vector<bytes> rgb_rows(const bytes &file) {
    twhost::image img(extended(), std::make_shared<twhost::memory_source>(file));
    twhost::row_reader reader(img, twhost::read_request{});
    std::vector<bytes> rows;
    // The reader hands out rows until it returns null. Each row is still in the file's own format,
    // so to_rgb needs the image's info to turn it into three bytes per pixel. No colour management
    // takes place here, which makes the result the reference for the stored values in the convert
    // tests.
    while (const uint8_t *row = reader.next()) {
        bytes rgb(size_t(reader.width()) * 3);
        twhost::to_rgb(img.info(), row, reader.width(), rgb.data());
        rows.push_back(rgb);
    }
    return rows;
}

// Each layout goes through make_bmp and the host library in memory; bmpread is not run. A header
// that gives a colour space properly must also leave the problem text empty.
TEST(ColourInfo, EachColourSpaceOfTheHeader) {
    struct expected {
        const char *name;
        bmp_layout layout;
        twhost::colour_space space;
        twhost::rendering_intent intent;
    };
    // In the BMP format the type for calibrated values is 0, so a header with its colour fields
    // left at 0 looks calibrated by type alone. The second case expects it to count as having no
    // colour space. A 108-byte header has no intent field, hence the intent of none for the V4
    // cases.
    const std::vector<expected> cases = {
        {"info header", rgb_layout(twbmp::kInfoHeaderSize), twhost::colour_space::none,
         twhost::rendering_intent::none},
        {"V5 with colour fields of 0", rgb_layout(), twhost::colour_space::none,
         twhost::rendering_intent::none},
        {"V4 sRGB",
         testbmp::with(rgb_layout(twbmp::kColourSpaceHeaderSize),
                       [](bmp_layout &s) { set_colour(s, twbmp::kCsSrgb); }),
         twhost::colour_space::srgb, twhost::rendering_intent::none},
        {"V5 Windows, graphics",
         testbmp::with(
             rgb_layout(),
             [](bmp_layout &s) { set_colour(s, twbmp::kCsWindows, twbmp::kIntentGraphics); }),
         twhost::colour_space::windows, twhost::rendering_intent::relative},
        {"V5 sRGB, business",
         testbmp::with(
             rgb_layout(),
             [](bmp_layout &s) { set_colour(s, twbmp::kCsSrgb, twbmp::kIntentBusiness); }),
         twhost::colour_space::srgb, twhost::rendering_intent::saturation},
        {"V5 sRGB, absolute",
         testbmp::with(
             rgb_layout(),
             [](bmp_layout &s) { set_colour(s, twbmp::kCsSrgb, twbmp::kIntentAbsColorimetric); }),
         twhost::colour_space::srgb, twhost::rendering_intent::absolute},
        {"V4 calibrated",
         testbmp::with(rgb_layout(twbmp::kColourSpaceHeaderSize),
                       [](bmp_layout &s) { set_calibrated(s, 2.2); }),
         twhost::colour_space::calibrated, twhost::rendering_intent::none},
        {"embedded before the pixels",
         testbmp::with(
             rgb_layout(),
             [](bmp_layout &s) { set_profile(s, twbmp::kCsEmbedded, swapping_profile(), false); }),
         twhost::colour_space::embedded, twhost::rendering_intent::perceptual},
        {"embedded after the pixels",
         testbmp::with(
             rgb_layout(),
             [](bmp_layout &s) { set_profile(s, twbmp::kCsEmbedded, swapping_profile(), true); }),
         twhost::colour_space::embedded, twhost::rendering_intent::perceptual},
    };
    for (const expected &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = testbmp::make_bmp(c.layout);
        const twhost::image_info info = read_info(file);
        EXPECT_EQ(info.colour.space, c.space);
        EXPECT_EQ(info.colour.intent, c.intent);
        EXPECT_EQ(info.colour.problem, "");
        // Both embedded cases expect the same bytes back, so it does not matter whether the
        // profile lay in the gap before the pixels or behind them.
        if (c.space == twhost::colour_space::embedded) {
            EXPECT_EQ(info.colour.profile, swapping_profile());
            EXPECT_EQ(info.colour.description, "red and green swapped");
        } else {
            EXPECT_TRUE(info.colour.profile.empty());
        }
        if (c.space == twhost::colour_space::calibrated) {
            // Green's Y and blue's Z sit off the first row and column, so a reader that mixes up
            // the order of the nine values or starts at the wrong offset is caught.
            EXPECT_NEAR(info.colour.endpoints[1][1], 0.7152, 1e-6);
            EXPECT_NEAR(info.colour.endpoints[2][2], 0.9505, 1e-6);
            EXPECT_NEAR(info.colour.gamma[0], 2.2, 1e-4);
        }
        // The pixels are the stored ones whatever the header says.
        EXPECT_EQ(rgb_rows(file), rgb_rows(testbmp::make_bmp(rgb_layout(twbmp::kInfoHeaderSize))));
    }
}

// The cases serve two tests, one of the library's problem text and one of bmpread's error output.
// The words in problem must therefore appear in both.
struct bad_profile {
    const char *name;
    bmp_layout layout;
    const char *problem;  // words the warning holds
};

std::vector<bad_profile> bad_profiles() {
    const bytes &p = swapping_profile();
    // Each case starts from a fresh layout, and the change runs at once. Capturing the local
    // buffers by reference is fine for that reason: set_profile copies the data into the layout
    // before this function returns.
    const auto layout = [](auto change) { return testbmp::with(rgb_layout(), change); };
    bytes not_a_profile(600);
    for (size_t k = 0; k < not_a_profile.size(); ++k) {
        // An ICC profile has the signature 'acsp' at byte 36. The pattern gives 255, 6, 13 and 20
        // there, so the data is turned down as not being a profile at all, although offset and
        // size are in order.
        not_a_profile[k] = uint8_t(k * 7 + 3);
    }
    // The profile's own size field, big-endian, says more than it has.
    bytes lying_size = p;
    // Only the size inside the profile is wrong. The signature is intact and the BMP header gives
    // the true length, so this case gets past the checks that the others fail and needs one of the
    // profile itself.
    const uint32_t more = uint32_t(p.size()) + 1000;
    for (size_t k = 0; k < 4; ++k) {
        lying_size[k] = uint8_t(more >> (24 - 8 * k));
    }
    return {
        {"offset past the end", layout([&](bmp_layout &s) {
             // The offset of 1 MiB is far beyond the end of this small file, so the profile does
             // not even begin inside it.
             set_profile(s, twbmp::kCsEmbedded, p, true, uint32_t(1) << 20);
         }),
         "lies outside the file"},
        {"offset near 2^32",
         layout([&](bmp_layout &s) { set_profile(s, twbmp::kCsEmbedded, p, true, 0xFFFFFFF0u); }),
         "lies outside the file"},
        {"offset inside the header",
         layout([&](bmp_layout &s) { set_profile(s, twbmp::kCsEmbedded, p, true, 40); }),
         "inside the headers"},
        {"cut short", layout([&](bmp_layout &s) {
             // The profile begins inside the file but only 300 of its bytes are there, while the
             // header still gives the full size. This needs a profile longer than 300 bytes.
             set_profile(s, twbmp::kCsEmbedded, bytes(p.begin(), p.begin() + 300), true,
                         std::nullopt, uint32_t(p.size()));
         }),
         "cut short"},
        {"huge", layout([&](bmp_layout &s) {
             // This size also runs past the end of the file. The expected words show that the
             // limit is to be reported first.
             set_profile(s, twbmp::kCsEmbedded, p, true, std::nullopt, 0xFFFFFFF0u);
         }),
         "larger than the limit"},
        {"size 0", layout([&](bmp_layout &s) {
             set_profile(s, twbmp::kCsEmbedded, p, true, std::nullopt, 0);
         }),
         "size of 0"},
        {"not a profile",
         layout([&](bmp_layout &s) { set_profile(s, twbmp::kCsEmbedded, not_a_profile, true); }),
         "not an ICC profile"},
        {"a size the profile does not have",
         layout([&](bmp_layout &s) { set_profile(s, twbmp::kCsEmbedded, lying_size, true); }),
         "not a valid ICC profile"},
        {"embedded in a V4 header",
         testbmp::with(rgb_layout(twbmp::kColourSpaceHeaderSize),
                       [](bmp_layout &s) { set_colour(s, twbmp::kCsEmbedded); }),
         "no place"},
        {"calibrated without endpoints", layout([](bmp_layout &s) {
             // One gamma is set to 1.0 so that the fields are not all 0. Otherwise the header
             // would count as having no colour space, as in the test above, and no warning would
             // be due.
             set_colour(s, twbmp::kCsCalibratedRgb);
             s.header_fields.emplace_back(uint32_t(twbmp::kGammaGreen), 0x10000u);
         }),
         "without endpoints"},
        {"calibrated without gamma", layout([](bmp_layout &s) {
             set_calibrated(s, 2.2);
             // This is a second entry for an offset that set_calibrated has already filled. The
             // case depends on the later entry replacing the earlier one when the file is made.
             s.header_fields.emplace_back(uint32_t(twbmp::kGammaBlue), 0);
         }),
         "without a gamma"},
        {"unknown type", layout([](bmp_layout &s) { set_colour(s, 0x12345678u); }),
         "unknown colour-space type 0x12345678"},
    };
}

// The reference comes from a 40-byte header, which has no colour fields. A bad profile must cost
// neither the pixels nor the reading of the file: it leaves a problem text and an empty profile.
TEST(ColourInfo, BadProfilesAreWarningsAndThePixelsReadAsStored) {
    const std::vector<bytes> stored = rgb_rows(testbmp::make_bmp(rgb_layout(40)));
    for (const bad_profile &c : bad_profiles()) {
        SCOPED_TRACE(c.name);
        const bytes file = testbmp::make_bmp(c.layout);
        const twhost::image_info info = read_info(file);
        EXPECT_NE(info.colour.problem.find(c.problem), std::string::npos) << info.colour.problem;
        EXPECT_TRUE(info.colour.profile.empty());
        EXPECT_EQ(rgb_rows(file), stored);
    }
}

// The limit itself is still allowed: a profile of n bytes is read with a limit of n and refused
// with n - 1, and then the message names the limit that was in force.
TEST(ColourInfo, ProfilesAreReadUpToTheLimit) {
    const bytes &p = swapping_profile();
    const bytes file = testbmp::make_bmp(testbmp::with(
        rgb_layout(), [&](bmp_layout &s) { set_profile(s, twbmp::kCsEmbedded, p, true); }));
    const twhost::memory_source src(file);
    EXPECT_EQ(twhost::read_colour(src, 0, p.size()).profile, p);
    const twhost::colour_info over = twhost::read_colour(src, 0, p.size() - 1);
    EXPECT_TRUE(over.profile.empty());
    EXPECT_NE(over.problem.find("larger than the limit of " + std::to_string(p.size() - 1)),
              std::string::npos);
}

// A PNG's colour chunks as libpng reads them, and the order of its chunks.
struct png_colour_chunks {
    // The flags stay false when a chunk is missing or the file cannot be opened. The values beside
    // them mean something only when their flag is true.
    bool icc = false, srgb = false, chrm = false, gama = false;
    bytes profile;
    int intent = -1;
    double chrm_values[8] = {};
    double gamma = 0;
    std::vector<std::string> order;
};

// The file is read twice: first as raw bytes to list the chunk types in order, then through libpng
// for the values.
png_colour_chunks colour_chunks_of(const std::string &path) {
    png_colour_chunks c;
    const std::string data = bmpread_tests::slurp(path);
    // The first 8 bytes are the PNG signature. A chunk needs 8 bytes for its length and type, so
    // the loop stops when fewer are left.
    for (size_t at = 8; at + 8 <= data.size();) {
        // The length is big-endian. Going through uint8_t matters where char is signed: a byte of
        // 0x80 or more would otherwise be widened with its sign and spoil the higher bits.
        const uint32_t length = uint32_t(uint8_t(data[at])) << 24 |
                                uint32_t(uint8_t(data[at + 1])) << 16 |
                                uint32_t(uint8_t(data[at + 2])) << 8 | uint8_t(data[at + 3]);
        c.order.push_back(data.substr(at + 4, 4));
        // The 12 bytes are the length, the type and the CRC, 4 each. IHDR holds 13 bytes, so the
        // next chunk begins at 8 + 12 + 13 = 33. The sum is made in size_t so that a huge length
        // does not wrap where size_t has 64 bits.
        at += 12 + size_t(length);
    }
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return c;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // No error handler was given, so libpng reports a fatal error by jumping back to this point.
    // This branch then has to release the structs and the file itself.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return c;
    }
    png_init_io(png, f);
    // This reads up to the first IDAT, which is enough, as the colour chunks have to come before
    // it.
    png_read_info(png, info);
    png_charp name = nullptr;
    int method = 0;
    png_bytep profile = nullptr;
    png_uint_32 size = 0;
    // The pointers that libpng returns belong to info. The profile is copied here because they are
    // gone once the structs are destroyed below.
    if (png_get_iCCP(png, info, &name, &method, &profile, &size) != 0) {
        c.icc = true;
        c.profile.assign(profile, profile + size);
    }
    // libpng answers cHRM and gAMA for an sRGB chunk too: what the file
    // holds is told by its chunks.
    const auto holds = [&c](const char *type) {
        return std::find(c.order.begin(), c.order.end(), type) != c.order.end();
    };
    // libpng may fill in the intent before the chunk list is asked, so the intent can be set
    // although srgb ends up false. Look at srgb first, as the tests do.
    c.srgb = png_get_sRGB(png, info, &c.intent) != 0 && holds("sRGB");
    double *v = c.chrm_values;
    // The eight values are x and y of the white point, then of red, green and blue. The list of
    // wanted values in the convert test has the same order.
    c.chrm = png_get_cHRM(png, info, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 0 &&
             holds("cHRM");
    c.gama = png_get_gAMA(png, info, &c.gamma) != 0 && holds("gAMA");
    c.icc = c.icc && holds("iCCP");
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return c;
}

// A type that is not in the list gives order.size(), which is larger than any real position. The
// callers use that both to tell a missing chunk and to compare positions.
size_t position_of(const std::vector<std::string> &order, const std::string &type) {
    return size_t(std::find(order.begin(), order.end(), type) - order.begin());
}

using Colour = BmpRead;

TEST_F(Colour, ConvertKeepsEachColourSpaceInItsChunks) {
    bmp_layout palette = testbmp::indexed_layout(8, 6, 4);
    // The header size and the palette must be in place before set_profile, which counts the
    // palette into the profile's offset.
    palette.info_size = twbmp::kProfileHeaderSize;
    set_profile(palette, twbmp::kCsEmbedded, swapping_profile(), true);
    struct expected {
        const char *name;
        bmp_layout layout;
        bool icc;
        int srgb_intent;  // -1: no sRGB chunk
        bool calibrated;
    };
    // At most one of the three kinds is expected in a PNG. The numbers are PNG's rendering
    // intents: 0 perceptual, 1 relative, 2 saturation, 3 absolute. An sRGB chunk cannot go without
    // one, so a V4 header, which has none to give, is expected to yield 0.
    const std::vector<expected> cases = {
        {"embedded after the pixels",
         testbmp::with(
             rgb_layout(),
             [](bmp_layout &s) { set_profile(s, twbmp::kCsEmbedded, swapping_profile(), true); }),
         true, -1, false},
        {"embedded before the palette's indices", palette, true, -1, false},
        {"sRGB, images",
         testbmp::with(rgb_layout(),
                       [](bmp_layout &s) { set_colour(s, twbmp::kCsSrgb, twbmp::kIntentImages); }),
         false, 0, false},
        {"Windows, graphics",
         testbmp::with(
             rgb_layout(),
             [](bmp_layout &s) { set_colour(s, twbmp::kCsWindows, twbmp::kIntentGraphics); }),
         false, 1, false},
        {"sRGB, business",
         testbmp::with(
             rgb_layout(),
             [](bmp_layout &s) { set_colour(s, twbmp::kCsSrgb, twbmp::kIntentBusiness); }),
         false, 2, false},
        {"sRGB, absolute colorimetric",
         testbmp::with(
             rgb_layout(),
             [](bmp_layout &s) { set_colour(s, twbmp::kCsSrgb, twbmp::kIntentAbsColorimetric); }),
         false, 3, false},
        {"V4 sRGB, no intent",
         testbmp::with(rgb_layout(twbmp::kColourSpaceHeaderSize),
                       [](bmp_layout &s) { set_colour(s, twbmp::kCsSrgb); }),
         false, 0, false},
        {"calibrated", testbmp::with(rgb_layout(), [](bmp_layout &s) { set_calibrated(s, 1.8); }),
         false, -1, true},
        {"info header", rgb_layout(twbmp::kInfoHeaderSize), false, -1, false},
    };
    for (const expected &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = put("in.bmp", testbmp::make_bmp(c.layout));
        // With drop, the expectations below all turn false through keep, so the same checks show
        // that no colour chunk is written.
        for (const char *mode : {"keep", "drop"}) {
            SCOPED_TRACE(mode);
            const std::string out = path(std::string(mode) + ".png");
            const bmpread_tests::run_result r = run({"convert", "-q", "--colour", mode, in, out});
            ASSERT_EQ(r.status, 0) << r.err;
            // The layouts are all well formed, so nothing may be reported, not even a warning.
            EXPECT_EQ(r.err, "");
            const bool keep = std::strcmp(mode, "keep") == 0;
            const png_colour_chunks png = colour_chunks_of(out);
            EXPECT_EQ(png.icc, keep && c.icc);
            if (keep && c.icc) {
                EXPECT_EQ(png.profile, swapping_profile());
            }
            EXPECT_EQ(png.srgb, keep && c.srgb_intent >= 0);
            if (png.srgb) {
                EXPECT_EQ(png.intent, c.srgb_intent);
            }
            EXPECT_EQ(png.chrm, keep && c.calibrated);
            EXPECT_EQ(png.gama, keep && c.calibrated);
            if (png.chrm) {
                // D65 white and sRGB's primaries, as the endpoints say.
                const double want[8] = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
                // Chromaticity is a value divided by the sum of its X, Y and Z. Red gives 0.4124 /
                // (0.4124 + 0.2126 + 0.0193) = 0.6401 for a wanted 0.64; the white point comes
                // from the sums of the three primaries, 0.9505 / 3.0395 = 0.3127. The tolerance
                // allows for the endpoints being given to four decimals.
                for (size_t k = 0; k < 8; ++k) {
                    EXPECT_NEAR(png.chrm_values[k], want[k], 0.0006) << k;
                }
                // The header holds the decoding gamma and gAMA its reciprocal, stored in steps of
                // 0.00001: 1 / 1.8 becomes 0.55556.
                EXPECT_NEAR(png.gamma, 1 / 1.8, 1e-5);
            }
            // The colour chunks come before the palette and the pixels.
            for (const char *type : {"iCCP", "sRGB", "cHRM", "gAMA"}) {
                if (position_of(png.order, type) < png.order.size()) {
                    EXPECT_EQ(position_of(png.order, "IHDR"), 0u);
                    // A 24-bit picture may have no PLTE. position_of then returns the length of
                    // the list, so the comparison still holds.
                    EXPECT_LT(position_of(png.order, type), position_of(png.order, "PLTE"));
                    EXPECT_LT(position_of(png.order, type), position_of(png.order, "IDAT"));
                }
            }
            const bmpread_tests::decoded_png d = read_png(out);
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(d.width, uint32_t(c.layout.width));
        }
    }
}

// The result is the largest difference in a single channel, not a sum: 10, 20, 30 against 12, 20,
// 29 gives 2.
int channel_distance(const hostfix::rgb &a, const hostfix::rgb &b) {
    int most = 0;
    for (size_t k = 0; k < 3; ++k) {
        most = std::max(most, std::abs(int(a[k]) - int(b[k])));
    }
    return most;
}

TEST_F(Colour, SrgbAppliesTheProfileThatSwapsRedAndGreen) {
    const picture p;
    bmp_layout palette = testbmp::indexed_layout(8, 6, 4);
    palette.info_size = twbmp::kProfileHeaderSize;
    // Entries whose red and green differ, so that the swap shows.
    for (size_t k = 0; k < palette.palette.size(); ++k) {
        palette.palette[k] = {uint8_t(k), uint8_t(255 - k), uint8_t(k * 7)};
    }
    // Here the profile lies between the palette and the pixels, so its offset is 124 plus 4 bytes
    // for each palette entry.
    set_profile(palette, twbmp::kCsEmbedded, swapping_profile(), false);
    // 32-bit pixels with alpha: alpha goes through unchanged.
    std::vector<std::vector<uint32_t>> argb;
    for (const bytes &row : p.rows) {
        std::vector<uint32_t> pixels;
        for (int32_t x = 0; x < p.width; ++x) {
            const uint8_t *bgr = row.data() + 3 * x;
            // The stored bytes are blue, green, red, while the pixel value has alpha on top and
            // then red, green, blue. Alpha runs 30, 70, 110, 150, 190 across the row: the values
            // differ from each other and are neither 0 nor 255, so a lost, shifted or filled-in
            // alpha would show.
            pixels.push_back(uint32_t(x * 40 + 30) << 24 | uint32_t(bgr[2]) << 16 |
                             uint32_t(bgr[1]) << 8 | bgr[0]);
        }
        argb.push_back(pixels);
    }
    bmp_layout alpha = testbmp::masked_layout(32, twbmp::kProfileHeaderSize,
                                              twbmp::kCompressionBitFields, testbmp::k8888, argb);
    set_profile(alpha, twbmp::kCsEmbedded, swapping_profile(), true);
    const std::vector<std::pair<const char *, bmp_layout>> cases = {
        {"24 bits", testbmp::with(rgb_layout(),
                                  [](bmp_layout &s) {
                                      set_profile(s, twbmp::kCsEmbedded, swapping_profile(), true);
                                  })},
        {"palette", palette},
        {"32 bits with alpha", alpha},
    };
    for (const auto &[name, layout] : cases) {
        SCOPED_TRACE(name);
        const bytes file = testbmp::make_bmp(layout);
        const std::string in = put("in.bmp", file);
        const std::string out = path("out.png");
        const bmpread_tests::run_result r = run({"convert", "-q", "--colour", "srgb", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        const bmpread_tests::decoded_png d = read_png(out);
        ASSERT_TRUE(d.ok);
        // The library's view of the same file gives the stored values; bmpread's output is
        // compared with these after swapping the first two channels.
        const std::vector<bytes> stored = rgb_rows(file);
        ASSERT_EQ(d.pixels.size(), stored.size());
        int worst = 0;
        for (size_t y = 0; y < stored.size(); ++y) {
            for (size_t x = 0; x < d.pixels[y].size(); ++x) {
                const uint8_t *s = stored[y].data() + 3 * x;
                worst = std::max(worst, channel_distance(d.pixels[y][x], {s[1], s[0], s[2]}));
                // The alpha row is empty for a PNG without alpha, so the check applies to the
                // 32-bit case only. The formula has to match the one that built the pixels.
                if (!d.alpha[y].empty()) {
                    EXPECT_EQ(d.alpha[y][x], uint8_t(x * 40 + 30));
                }
            }
        }
        // One step is allowed for rounding on the way through the colour conversion.
        EXPECT_LE(worst, 1);
        const png_colour_chunks png = colour_chunks_of(out);
        // The pixels are now sRGB, so the old profile would be applied a second time by a viewer
        // if it were kept. The sRGB chunk takes its place.
        EXPECT_FALSE(png.icc);
        EXPECT_TRUE(png.srgb);
        EXPECT_EQ(png.intent, 0);
    }
}

// The profiles that the Windows build makes for its colour management, seen
// by Little CMS: sRGB's is sRGB, and one of swapped primaries swaps.
TEST_F(Colour, MadeProfilesAreWhatTheySay) {
    const bmpread::xyz_triple srgb = {
        {{0.4124, 0.2126, 0.0193}, {0.3576, 0.7152, 0.1192}, {0.1805, 0.0722, 0.9505}}};
    // The first triple is now sRGB's green and the second its red, the same swap as in
    // swapping_profile but given as XYZ values.
    const bmpread::xyz_triple swapped = {srgb[1], srgb[0], srgb[2]};
    // The expected pixels are stored or simply swapped, within one step. The matrix profile made
    // with three zeros must therefore have curves that act as sRGB's do.
    const std::vector<std::pair<bytes, bool>> cases = {
        {bmpread::srgb_profile(), false},
        {bmpread::matrix_profile(swapped, {0, 0, 0}, "swapped"), true}};
    for (const auto &c : cases) {
        const bytes &profile = c.first;
        const bool swaps = c.second;
        SCOPED_TRACE(swaps ? "swapped" : "sRGB");
        const bytes file = testbmp::make_bmp(testbmp::with(rgb_layout(), [&](bmp_layout &s) {
            set_profile(s, twbmp::kCsEmbedded, profile, true);
        }));
        // The host library has to accept the made profile and read its description before the
        // conversion is worth testing.
        EXPECT_EQ(read_info(file).colour.problem, "");
        EXPECT_EQ(read_info(file).colour.description, swaps ? "swapped" : "sRGB");
        const std::string out = path("out.png");
        const bmpread_tests::run_result r =
            run({"convert", "-q", "--colour", "srgb", put("in.bmp", file), out});
        ASSERT_EQ(r.status, 0) << r.err;
        const bmpread_tests::decoded_png d = read_png(out);
        ASSERT_TRUE(d.ok);
        const std::vector<bytes> stored = rgb_rows(file);
        int worst = 0;
        for (size_t y = 0; y < stored.size(); ++y) {
            for (size_t x = 0; x < d.pixels[y].size(); ++x) {
                const uint8_t *v = stored[y].data() + 3 * x;
                const hostfix::rgb want =
                    swaps ? hostfix::rgb{v[1], v[0], v[2]} : hostfix::rgb{v[0], v[1], v[2]};
                worst = std::max(worst, channel_distance(d.pixels[y][x], want));
            }
        }
        EXPECT_LE(worst, 1);
    }
}

TEST_F(Colour, SrgbFromCalibratedValuesAndFromWhatIsSrgbAlready) {
    const picture p;
    // With a gamma of 1.0 and sRGB's primaries only the curve differs, so the expected output is
    // the stored value put through sRGB's encoding.
    const bytes linear = testbmp::make_bmp(
        testbmp::with(rgb_layout(), [](bmp_layout &s) { set_calibrated(s, 1.0); }));
    const bytes plain = testbmp::make_bmp(testbmp::with(rgb_layout(), [](bmp_layout &s) {
        set_profile(s, twbmp::kCsEmbedded, plain_profile(), true);
    }));
    const bytes srgb = testbmp::make_bmp(
        testbmp::with(rgb_layout(), [](bmp_layout &s) { set_colour(s, twbmp::kCsSrgb); }));
    // A worked value: 128 is 0.502 of full scale, encodes to 0.737 and comes out as 188. Among
    // byte values only 0 falls on the straight part, since 1 / 255 is already above 0.0031308; a
    // stored 1 becomes 13, which shows how steep the curve is in the dark.
    const auto encode = [](uint8_t v) {
        const double l = v / 255.0;
        const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
        return uint8_t(std::lround(e * 255));
    };
    struct expected {
        const char *name;
        // A reference to one of the three files above, which outlive the loop.
        const bytes &file;
        bool linear;  // else the stored values stand
    };
    for (const expected &c :
         {expected{"linear calibrated", linear, true},
          expected{"profile of sRGB's primaries", plain, false}, expected{"sRGB", srgb, false}}) {
        SCOPED_TRACE(c.name);
        const std::string in = put("in.bmp", c.file);
        const std::string out = path("out.png");
        const bmpread_tests::run_result r = run({"convert", "-q", "--colour", "srgb", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        const bmpread_tests::decoded_png d = read_png(out);
        ASSERT_TRUE(d.ok);
        const std::vector<bytes> stored = rgb_rows(c.file);
        int worst = 0;
        for (size_t y = 0; y < stored.size(); ++y) {
            for (size_t x = 0; x < d.pixels[y].size(); ++x) {
                hostfix::rgb want;
                for (size_t k = 0; k < 3; ++k) {
                    const uint8_t v = stored[y][3 * x + k];
                    want[k] = c.linear ? encode(v) : v;
                }
                worst = std::max(worst, channel_distance(d.pixels[y][x], want));
            }
        }
        // Little CMS's 16-bit precision and its tables lose up to 2 in the
        // darkest values of a linear curve.
        EXPECT_LE(worst, c.linear ? 2 : 1);
        // The chunk is expected for all three, also where the pixels needed no change.
        EXPECT_TRUE(colour_chunks_of(out).srgb);
    }
}

TEST_F(Colour, BadProfilesConvertAsStoredWithAWarning) {
    const std::vector<bytes> stored = rgb_rows(testbmp::make_bmp(rgb_layout(40)));
    for (const bad_profile &c : bad_profiles()) {
        SCOPED_TRACE(c.name);
        const std::string in = put("in.bmp", testbmp::make_bmp(c.layout));
        // Both modes would need the profile, keep to copy it and srgb to apply it, and both have
        // to fall back to the stored pixels.
        for (const char *mode : {"keep", "srgb"}) {
            const std::string out = path("out.png");
            const bmpread_tests::run_result r = run({"convert", "-q", "--colour", mode, in, out});
            EXPECT_EQ(r.status, 0) << r.err;
            // The warning has to appear although -q is given, and the status is still 0.
            EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
            const bmpread_tests::decoded_png d = read_png(out);
            ASSERT_TRUE(d.ok);
            for (size_t y = 0; y < stored.size(); ++y) {
                for (size_t x = 0; x < d.pixels[y].size(); ++x) {
                    const uint8_t *s = stored[y].data() + 3 * x;
                    EXPECT_EQ(d.pixels[y][x], (hostfix::rgb{s[0], s[1], s[2]}));
                }
            }
            const png_colour_chunks png = colour_chunks_of(out);
            // No chunk may claim a colour space here. In srgb mode in particular, pixels that were
            // not converted must not be labelled as sRGB.
            EXPECT_FALSE(png.icc || png.srgb || png.chrm || png.gama);
        }
        // A profile that cannot be used is a warning: the pixels read as stored.
        const bmpread_tests::run_result check = run({"check", in});
        // The check command turns the warning into status 4, while info below shows the same
        // warning and ends with 0.
        EXPECT_EQ(check.status, 4);
        EXPECT_NE(check.out.find(in + ": warning: "), std::string::npos) << check.out;
        const bmpread_tests::run_result info = run({"info", in});
        EXPECT_EQ(info.status, 0);
        EXPECT_NE(info.out.find("  warning      "), std::string::npos) << info.out;
    }
}

TEST_F(Colour, InfoShowsTheColourDescription) {
    const bytes &p = swapping_profile();
    bytes file = testbmp::make_bmp(testbmp::with(
        rgb_layout(), [&](bmp_layout &s) { set_profile(s, twbmp::kCsEmbedded, p, true); }));
    // bfSize counts the whole file, the profile after the pixels too.
    testbmp::set32(file, twbmp::kBfSize, uint32_t(file.size()));
    const std::string in = put("in.bmp", file);
    const bmpread_tests::run_result text = run({"info", in});
    ASSERT_EQ(text.status, 0) << text.err;
    // The labels are padded to a fixed column and the lines end with a newline, so these
    // comparisons also pin the layout of the text output.
    EXPECT_NE(text.out.find("  colour       embedded profile\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  intent       perceptual\n"), std::string::npos);
    EXPECT_NE(text.out.find("  profile      " + std::to_string(p.size()) +
                            " bytes: red and green swapped\n"),
              std::string::npos);
    const bmpread_tests::run_result json = run({"info", "--json", in});
    ASSERT_EQ(json.status, 0);
    // The four fields are compared as one string, so they must follow each other in this order
    // with no other field between them.
    EXPECT_NE(json.out.find("\"colour_space\":\"embedded profile\",\"intent\":\"perceptual\","
                            "\"profile_size\":" +
                            std::to_string(p.size()) +
                            ",\"profile_description\":\"red and green swapped\""),
              std::string::npos)
        << json.out;
    // A sound embedded profile gives no warning, so the status is 0 here and not 4 as for the bad
    // profiles.
    const bmpread_tests::run_result check = run({"check", in});
    EXPECT_EQ(check.status, 0) << check.out;

    const std::string calibrated =
        put("calibrated.bmp", testbmp::make_bmp(testbmp::with(
                                  rgb_layout(), [](bmp_layout &s) { set_calibrated(s, 2.2); })));
    const bmpread_tests::run_result c = run({"info", calibrated});
    EXPECT_NE(c.out.find("  colour       calibrated\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("  green        x 0.3576 y 0.7152 z 0.1192, gamma 2.2000\n"),
              std::string::npos)
        << c.out;
}

TEST_F(Colour, ALinkedProfileIsNamedAndNeverOpened) {
    // A FIFO without a writer: opening it to read would block, and the
    // timeout would end bmpread with 124.
    const std::string fifo = path("profile.icc");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    bytes name(fifo.begin(), fifo.end());
    // The name is stored with a terminating NUL. The last check of this test expects it back
    // without that byte.
    name.push_back(0);
    const std::string in =
        put("in.bmp", testbmp::make_bmp(testbmp::with(rgb_layout(), [&](bmp_layout &s) {
                set_profile(s, twbmp::kCsLinked, name, true);
            })));
    // The command is put in front of bmpread. If bmpread did open the FIFO, the run would end
    // after 20 seconds with a status other than 0 instead of hanging the whole test.
    const std::vector<std::string> timeout = {"timeout", "20"};
    const bmpread_tests::run_result info = run({"info", in}, {}, "", timeout);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("  linked name  " + fifo + " (not opened)\n"), std::string::npos)
        << info.out;
    const bmpread_tests::run_result json = run({"info", "--json", in}, {}, "", timeout);
    EXPECT_NE(json.out.find("\"linked_profile\":\"" + fifo + "\""), std::string::npos);
    for (const char *mode : {"keep", "srgb"}) {
        const std::string out = path("out.png");
        const bmpread_tests::run_result r =
            run({"convert", "-q", "--colour", mode, in, out}, {}, "", timeout);
        EXPECT_EQ(r.status, 0) << r.err;
        const png_colour_chunks png = colour_chunks_of(out);
        // The name alone does not tell what the colours mean, so neither mode may write a colour
        // chunk.
        EXPECT_FALSE(png.icc || png.srgb || png.chrm || png.gama);
    }
    EXPECT_NE(run({"convert", "-q", "--colour", "srgb", in, path("o.png")}, {}, "", timeout)
                  .err.find("the linked profile '" + fifo + "' is not opened"),
              std::string::npos);
    // This call runs in the test's own process without a timeout, so opening the FIFO here would
    // block the test itself.
    EXPECT_EQ(twhost::read_colour(twhost::file_source(in)).linked_name, fifo);
}

TEST_F(Colour, NetpbmOutputsSayWhatTheyLeaveOut) {
    const std::string in =
        put("in.bmp", testbmp::make_bmp(testbmp::with(rgb_layout(), [](bmp_layout &s) {
                set_profile(s, twbmp::kCsEmbedded, swapping_profile(), true);
            })));
    // The extension chooses the output format. These formats have no place for an ICC profile, so
    // the profile is left out, and only a run with -v says so; the same conversion without it
    // prints nothing.
    for (const char *ext : {"ppm", "pam", "pgm"}) {
        const std::string out = path(std::string("out.") + ext);
        const bmpread_tests::run_result r = run({"convert", "-v", "-q", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(out + ": left out the embedded profile"), std::string::npos) << r.err;
        EXPECT_EQ(run({"convert", "-q", in, out}).err, "");
    }
    // A mode that bmpread does not know must be refused, not ignored.
    EXPECT_NE(run({"convert", "--colour", "grey", in, path("x.png")}).status, 0);
}

}  // namespace
