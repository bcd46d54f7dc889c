// Fuzz target: the colour path of the host side. Input that starts with
// "BM" is a BMP file; any other input is an ICC profile, embedded behind a
// 124-byte header. The colour description is read from the file, the
// profile given to Little CMS for a transform to sRGB, which converts a row
// and a palette, and the PNG writer writes the colour chunks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bmp_writer.h"
#include "colour_plan.h"
#include "png_output.h"
#include "twdl_host.h"

namespace {

testbmp::bytes as_file(const uint8_t *data, size_t size) {
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
        return testbmp::bytes(data, data + size);
    }
    testbmp::bmp_layout s;
    s.bits = 24;
    s.width = 2;
    s.height = 1;
    s.info_size = twbmp::kProfileHeaderSize;
    s.pixels = {10, 20, 30, 200, 100, 0, 0, 0};
    s.trailer.assign(data, data + size);
    s.header_fields = {{uint32_t(twbmp::kCsType), twbmp::kCsEmbedded},
                       {uint32_t(twbmp::kIntent), twbmp::kIntentGraphics},
                       {uint32_t(twbmp::kProfileData), twbmp::kProfileHeaderSize + 8},
                       {uint32_t(twbmp::kProfileSize), uint32_t(size)}};
    return testbmp::make_bmp(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const twhost::memory_source src(as_file(data, size));
    twhost::image_info info;
    info.width = 2;
    info.height = 1;
    info.bit_count = 24;
    info.colour = twhost::read_colour(src);
    if (!info.colour.profile.empty() &&
        (info.colour.profile.size() > twhost::kMaxProfileBytes || !info.colour.problem.empty())) {
        std::abort();  // a profile is kept only when it was read whole and sound
    }
    for (const bmpread::colour_mode mode :
         {bmpread::colour_mode::keep, bmpread::colour_mode::srgb}) {
        bmpread::colour_plan plan = bmpread::plan_colour(info, mode);
        if (plan.transform) {
            uint8_t row[6] = {10, 20, 30, 200, 100, 0};
            plan.transform->convert(row, 2);
            std::vector<twhost::rgb> palette = {{0, 0, 0}, {255, 128, 1}};
            bmpread::convert_palette(*plan.transform, palette);
        }
        std::FILE *out = std::tmpfile();
        if (out == nullptr) {
            continue;
        }
        try {
            bmpread::png_output png(out, info, 2, 1, {}, plan.png);
            const uint8_t row[6] = {1, 2, 3, 4, 5, 6};
            png.write_row(row);
            png.finish();
        } catch (const twhost::error &) {
            // libpng may refuse a chunk; what matters is that nothing breaks.
        }
        std::fclose(out);
    }
    return 0;
}
