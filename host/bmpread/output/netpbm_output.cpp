/*
 * Streams an image as binary Netpbm: the constructor settles grey and alpha and writes the header
 * at once, each write_row then appends one row, and finish flushes. The caller supplies exactly
 * height rows, top row first, because the header has already promised that size. Output goes
 * through put, which turns a short write into an exception.
 */
#include "netpbm_output.h"

#include <algorithm>
#include <string>

namespace bmpread {

namespace {

// PNM output is PGM when every colour the image can show is grey.
bool grey_palette(const twhost::image_info &info) {
    // all_of is true for an empty palette, so without this test a deeper image that has none would
    // pass as grey.
    if (info.bit_count > 8) {
        return false;
    }
    return std::all_of(info.palette.begin(), info.palette.end(),
                       [](const twhost::rgb &c) { return c.r == c.g && c.g == c.b; });
}

}  // namespace

netpbm_output::netpbm_output(std::FILE *out, output_format format, const twhost::image_info &info,
                             int32_t width, int32_t height)
    : out_(out),
      grey_(format == output_format::pgm || (format == output_format::pnm && grey_palette(info))),
      alpha_(format == output_format::pam && info.alpha),
      width_(width),
      grey_row_(grey_ ? size_t(width) : 0) {
    const std::string w = std::to_string(width), h = std::to_string(height);
    std::string header;
    if (format == output_format::pam) {
        header = "P7\nWIDTH " + w + "\nHEIGHT " + h +
                 (alpha_ ? "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                         : "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n");
    } else {
        header = std::string(grey_ ? "P5\n" : "P6\n") + w + " " + h + "\n255\n";
    }
    put(header.data(), header.size());
}

void netpbm_output::write_row(const uint8_t *row) {
    if (!grey_) {
        put(row, twhost::target_row_bytes(target(), width_));
        return;
    }
    for (int32_t x = 0; x < width_; ++x) {
        // Grey output excludes alpha, so target() is RGB here and a pixel takes three bytes. The
        // weights below add up to 1000, so a grey pixel keeps its value: 200, 200, 200 gives
        // 200500 / 1000 = 200.
        const uint8_t *p = &row[size_t(x) * 3];
        // Rec. 601 luma, rounded.
        grey_row_[size_t(x)] = uint8_t((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
    }
    put(grey_row_.data(), grey_row_.size());
}

void netpbm_output::finish() {
    // Buffered rows may reach the system only now, so a full disk can first show here.
    if (std::fflush(out_) != 0) {
        throw twhost::error("cannot write the Netpbm file");
    }
}

void netpbm_output::put(const void *data, size_t size) {
    if (std::fwrite(data, 1, size, out_) != size) {
        throw twhost::error("cannot write the Netpbm file");
    }
}

}  // namespace bmpread
