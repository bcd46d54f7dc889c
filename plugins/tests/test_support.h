// What the toolkit tests share: the samples and their digests, the module's
// own answer for a file (through the host library, as bmpread reads it), and
// the files the tests build.
#ifndef TWDL_PLUGIN_TEST_SUPPORT_H
#define TWDL_PLUGIN_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "bmp_writer.h"

namespace plugintest {

struct sample {
    std::string name;    // file name in the samples folder
    std::string digest;  // of its pixels, as bmpread --digest prints it
};

// samples/manifest.txt, which the build's tests keep equal to bmpread --digest.
std::vector<sample> samples();
std::string sample_path(const std::string &name);
testbmp::bytes read_file(const std::string &path);

// What the module makes of a file when bmpread reads it: the digest of its
// pixels (RGB, top row first), or the module's error text and result code.
struct module_answer {
    std::string digest;
    std::string error;
    int32_t result = 0;
};
module_answer module_reads(const testbmp::bytes &file);

// SHA-256 of RGB rows, top first, taking 3 of every `channels` bytes of each
// row of `width` pixels `stride` bytes apart.
std::string rgb_digest(const uint8_t *pixels, int32_t width, int32_t height, size_t stride,
                       int channels);

// Files with several strips of rows, for the incremental tests: an
// uncompressed 24-bit image, an 8-bit RLE image and a 4-bit top-down one.
struct built_file {
    std::string name;
    testbmp::bytes bytes;
};
std::vector<built_file> multi_strip_files();

// A 3 x 2 image of 32-bit pixels (0xAARRGGBB, top row first) with an alpha
// mask in a 124-byte header, which the extended module delivers as rows of
// blue, green, red, alpha.
extern const std::vector<std::vector<uint32_t>> kArgb;
testbmp::bytes alpha_file();

// An ICC profile made by Little CMS: sRGB's curves and white with red and
// green primaries swapped, described "swapped primaries".
testbmp::bytes swapped_profile();
// A 3 x 2 24-bit image with a 124-byte header of this colour-space type:
// for 'MBED' with swapped_profile() before or after the pixels (or, when
// `broken`, the profile's first 100 bytes), for calibrated RGB sRGB's
// primaries and a gamma of 2.2.
testbmp::bytes colour_file(uint32_t type, bool after_pixels = false, bool broken = false);

}  // namespace plugintest

#endif
