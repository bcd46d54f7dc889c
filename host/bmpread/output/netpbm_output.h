// Netpbm output: PAM (RGB tuples, RGB_ALPHA for images with alpha), PPM
// (P6), PGM (P5, grey as the luma of each pixel's colour, exact for grey
// images) and PNM (PGM for images whose palette is grey, else PPM), 8 bits a
// sample.
#ifndef BMPREAD_NETPBM_OUTPUT_H
#define BMPREAD_NETPBM_OUTPUT_H

#include <cstdio>
#include <vector>

#include "output_file.h"
#include "twdl_host.h"
#include "twdl_row_convert.h"

namespace bmpread {

class netpbm_output {
  public:
    // Writes to out, which stays the caller's to close. Throws twhost::error.
    netpbm_output(std::FILE *out, output_format format, const twhost::image_info &info,
                  int32_t width, int32_t height);

    // The form write_row takes: RGBA for PAM with alpha, else RGB.
    twhost::row_target target() const {
        return alpha_ ? twhost::row_target::rgba : twhost::row_target::rgb;
    }
    // A row of width pixels in target() form.
    void write_row(const uint8_t *row);
    void finish();

  private:
    void put(const void *data, size_t size);

    std::FILE *out_;
    bool grey_;
    bool alpha_;
    int32_t width_;
    std::vector<uint8_t> grey_row_;
};

}  // namespace bmpread

#endif
