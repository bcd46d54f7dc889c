// PNG output through libpng: palette images keep their bit depth and
// palette, 24-bit images become RGB, 32-bit images (with alpha) RGBA.
#ifndef BMPREAD_PNG_OUTPUT_H
#define BMPREAD_PNG_OUTPUT_H

#include <cstdio>
#include <string>

#include "twdl_host.h"

struct png_struct_def;
struct png_info_def;

namespace bmpread {

class png_output {
  public:
    // Writes to out, which stays the caller's to close. Throws twhost::error.
    png_output(std::FILE *out, const twhost::image_info &info, int32_t width, int32_t height);
    ~png_output();
    png_output(const png_output &) = delete;
    png_output &operator=(const png_output &) = delete;

    void write_row(const uint8_t *row);
    void finish();

  private:
    [[noreturn]] void fail();

    png_struct_def *png_ = nullptr;
    png_info_def *info_ = nullptr;
    std::string message_;
};

}  // namespace bmpread

#endif
