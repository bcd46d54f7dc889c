/*
 * Builds BMP files in memory for the toolkit tests and reduces decoded images to SHA-256 digests,
 * so that two decodings can be compared as strings. The digest taken from the module and the one
 * taken from a toolkit's pixel buffer both cover tightly packed RGB rows, which is what makes them
 * comparable. Sample files come from TWDL_SAMPLES_DIR, and failing to read them throws, while an
 * error the module raises on a file is returned as part of its answer.
 */
#include "test_support.h"

#include <lcms2.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "sha256.h"
#include "twdl_host.h"

namespace plugintest {

std::vector<sample> samples() {
    std::ifstream in(std::string(TWDL_SAMPLES_DIR) + "/manifest.txt");
    std::vector<sample> list;
    std::string digest, name;
    // Entries are pairs split at white space, digest first, so a file name containing a space
    // would put every later pair out of step.
    while (in >> digest >> name) {
        list.push_back({name, digest});
    }
    // A manifest that can't be opened also ends up here; an empty list would let a test that loops
    // over the samples pass without checking anything.
    if (list.empty()) {
        throw std::runtime_error("no samples in the manifest");
    }
    return list;
}

std::string sample_path(const std::string &name) {
    return std::string(TWDL_SAMPLES_DIR) + "/" + name;
}

testbmp::bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return testbmp::bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

module_answer module_reads(const testbmp::bytes &file) {
    // Loaded on the first call and shared by later ones. It stands outside the try block, so a
    // failure to load reaches the caller instead of passing for an answer about the file.
    static const twhost::module module(TWDL_TEST_MODULE);
    module_answer answer;
    try {
        auto source = std::make_shared<twhost::memory_source>(file);
        twhost::image image(module, source);
        twhost::row_reader rows(image, twhost::read_request{});
        const int32_t width = image.info().width;
        std::vector<uint8_t> rgb(size_t(width) * 3);
        bmpread::sha256 hash;
        while (const uint8_t *row = rows.next()) {
            twhost::to_rgb(image.info(), row, width, rgb.data());
            hash.update(rgb.data(), rgb.size());
        }
        // Set only after the last row, so an error part way leaves the digest empty rather than
        // covering half an image.
        answer.digest = hash.hex();
    } catch (const twhost::error &e) {
        answer.error = e.what();
        answer.result = e.result();
    }
    return answer;
}

// Needs at least 3 channels, with the colours first and in RGB order. Padding between rows and a
// fourth channel stay out of the hash: with 4 channels, pixel 2 is read from bytes 8 to 10 of its
// row and stored at 6 to 8.
std::string rgb_digest(const uint8_t *pixels, int32_t width, int32_t height, size_t stride,
                       int channels) {
    bmpread::sha256 hash;
    std::vector<uint8_t> rgb(size_t(width) * 3);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *row = pixels + size_t(y) * stride;
        for (int32_t x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                rgb[size_t(x) * 3 + size_t(c)] = row[size_t(x) * size_t(channels) + size_t(c)];
            }
        }
        hash.update(rgb.data(), rgb.size());
    }
    return hash.hex();
}

std::vector<built_file> multi_strip_files() {
    std::vector<built_file> files;
    {
        // 24-bit, 600-byte rows: about a hundred rows to a strip.
        const int32_t w = 200, h = 300;
        const auto indices = testbmp::pattern(w, h, 200, 3);
        std::vector<testbmp::bytes> rows;
        for (const auto &row : indices) {
            testbmp::bytes bgr;
            for (uint8_t v : row) {
                // The product wraps at 256: v = 100 gives 100, 155, 188.
                bgr.insert(bgr.end(), {v, uint8_t(255 - v), uint8_t(v * 7)});
            }
            rows.push_back(bgr);
        }
        testbmp::bmp_layout l;
        l.width = w;
        l.height = h;
        l.bits = 24;
        l.pixels = testbmp::pack_rows(24, w, rows);
        files.push_back({"24bit-large.bmp", testbmp::make_bmp(l)});
    }
    {
        const int32_t w = 300, h = 400;
        testbmp::bmp_layout l;
        l.width = w;
        l.height = h;
        l.bits = 8;
        l.compression = 1;
        l.palette = testbmp::grey_palette(256);
        l.pixels = testbmp::encode_rle8(testbmp::pattern(w, h, 256, 5));
        files.push_back({"rle8-large.bmp", testbmp::make_bmp(l)});
    }
    {
        // The negative height marks the rows as stored top first, so the pattern takes -h, 700
        // rows. The odd width leaves half of each row's last used byte spare.
        const int32_t w = 1001, h = -700;
        testbmp::bmp_layout l;
        l.width = w;
        l.height = h;
        l.bits = 4;
        l.palette = testbmp::grey_palette(16);
        l.pixels = testbmp::pack_rows(4, w, testbmp::pattern(w, -h, 16, 7), true);
        files.push_back({"4bit-top-down-large.bmp", testbmp::make_bmp(l)});
    }
    return files;
}

const std::vector<std::vector<uint32_t>> kArgb = {{0x80FF0000, 0x4000FF00, 0x000000FF},
                                                  {0xFF102030, 0x01020304, 0xFEDCBA98}};

testbmp::bytes alpha_file() {
    return testbmp::make_bmp(testbmp::masked_layout(32, 124, 3, testbmp::k8888, kArgb));
}

testbmp::bytes swapped_profile() {
    const cmsCIExyY d65 = {0.3127, 0.3290, 1};
    // Little CMS takes these as red, green, blue; sRGB's green comes first here.
    const cmsCIExyYTRIPLE primaries = {{0.30, 0.60, 1}, {0.64, 0.33, 1}, {0.15, 0.06, 1}};
    // Type 4 is a power curve with a linear foot: 0.5 gives ((0.5 + 0.055) / 1.055) ^ 2.4, about
    // 0.214, and inputs below 0.04045 are divided by 12.92.
    const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve *curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    cmsToneCurve *curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
    cmsMLU *text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", "swapped primaries");
    cmsWriteTag(p, cmsSigProfileDescriptionTag, text);
    cmsUInt32Number size = 0;
    // With no buffer this call only reports the size, which the second call needs.
    cmsSaveProfileToMem(p, nullptr, &size);
    testbmp::bytes out(size);
    cmsSaveProfileToMem(p, out.data(), &size);
    cmsMLUfree(text);
    cmsFreeToneCurve(curve);
    cmsCloseProfile(p);
    return out;
}

testbmp::bytes colour_file(uint32_t type, bool after_pixels, bool broken) {
    testbmp::bmp_layout s;
    s.bits = 24;
    s.width = 3;
    s.height = 2;
    s.info_size = twbmp::kProfileHeaderSize;
    s.pixels =
        testbmp::pack_rows(24, 3, {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}});
    s.header_fields.emplace_back(uint32_t(twbmp::kCsType), type);
    if (type == twbmp::kCsEmbedded) {
        testbmp::bytes profile = swapped_profile();
        if (broken) {
            // Cut before the size field is written, so the header gives 100, matching the bytes
            // present, though an ICC header alone takes 128.
            profile.resize(100);
        }
        (after_pixels ? s.trailer : s.gap) = profile;
        // Counted from the start of the info header, not of the file: 124 before the pixels, or
        // 148 after them, as two rows of 9 bytes padded to 12 take 24.
        const uint32_t at =
            twbmp::kProfileHeaderSize + (after_pixels ? uint32_t(s.pixels.size()) : 0);
        s.header_fields.emplace_back(uint32_t(twbmp::kProfileData), at);
        s.header_fields.emplace_back(uint32_t(twbmp::kProfileSize), uint32_t(profile.size()));
    }
    if (type == twbmp::kCsCalibratedRgb) {
        // X, Y, Z of red, then of green, then of blue, stored in nine consecutive 4-byte
        // fixed-point fields.
        const double xyz[9] = {0.4124, 0.2126, 0.0193, 0.3576, 0.7152,
                               0.1192, 0.1805, 0.0722, 0.9505};
        for (uint32_t k = 0; k < 9; ++k) {
            s.header_fields.emplace_back(uint32_t(twbmp::kEndpoints) + 4 * k,
                                         uint32_t(std::lround(xyz[k] * twbmp::kEndpointOne)));
        }
        for (const size_t field : {twbmp::kGammaRed, twbmp::kGammaGreen, twbmp::kGammaBlue}) {
            s.header_fields.emplace_back(uint32_t(field),
                                         uint32_t(std::lround(2.2 * twbmp::kGammaOne)));
        }
    }
    return testbmp::make_bmp(s);
}

}  // namespace plugintest
