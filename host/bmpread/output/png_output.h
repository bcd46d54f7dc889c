// PNG output: palette images keep their bit depth and palette, 24-bit images
// become RGB, 32-bit images (with alpha) RGBA. libpng writes the chunks around
// the image data; the data are compressed by png_deflate, on several threads
// when asked.
#ifndef BMPREAD_PNG_OUTPUT_H
#define BMPREAD_PNG_OUTPUT_H

#include <cstdio>
#include <memory>
#include <string>

#include "colour_chunks.h"
#include "png_deflate.h"
#include "twdl_host.h"

struct png_struct_def;
struct png_info_def;

namespace bmpread {

class png_output {
  public:
    // Writes to out, which stays the caller's to close. Throws twhost::error.
    // The settings' level and threads are used; the filter follows the image.
    // The colour chunks go right after IHDR.
    png_output(std::FILE *out, const twhost::image_info &info, int32_t width, int32_t height,
               const png_deflate_settings &settings = {}, const png_colour &colour = {});
    ~png_output();
    png_output(const png_output &) = delete;
    png_output &operator=(const png_output &) = delete;

    void write_row(const uint8_t *row);
    void finish();

  private:
    [[noreturn]] void fail();
    void write_chunk(const char *type, const uint8_t *data, size_t size);

    png_struct_def *png_ = nullptr;
    png_info_def *info_ = nullptr;
    std::string message_;
    std::unique_ptr<png_deflate> data_;
};

}  // namespace bmpread

#endif
