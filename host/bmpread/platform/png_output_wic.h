// PNG output in a Windows build, through the PNG encoder of the Windows
// Imaging Component, which every Windows has: palette images keep their bit
// depth and palette where the encoder takes them, 24-bit images become RGB,
// 32-bit ones (with alpha) RGBA. Where the encoder refuses a form it offers
// the nearest it writes (a deeper palette, or RGB), and the rows are
// converted to it: the pixels stay the same; alpha is never dropped.
#ifndef BMPREAD_PNG_OUTPUT_WIC_H
#define BMPREAD_PNG_OUTPUT_WIC_H

#include <cstdio>
#include <memory>
#include <string>

#include "colour_chunks.h"
#include "png_deflate.h"
#include "twdl_host.h"
#include "twdl_row_convert.h"

namespace bmpread {

class wic_png_output {
  public:
    // Writes to out, which stays the caller's to close. Rows are as the host
    // library delivers them: packed indices for palette images, RGB for
    // 24-bit ones, RGBA for 32-bit ones. Throws twhost::error. The compression settings are taken
    // and not used: the system's encoder chooses its own level and runs on
    // the calling thread. An ICC profile goes to the encoder as a colour
    // context; where the encoder does not take one (Wine's answers
    // E_NOTIMPL), and for the other colour chunks, the chunks are put into
    // the encoded stream right after IHDR.
    wic_png_output(std::FILE *out, const twhost::image_info &info, int32_t width, int32_t height,
                   const png_deflate_settings &settings = {}, const png_colour &colour = {});
    ~wic_png_output();
    wic_png_output(const wic_png_output &) = delete;
    wic_png_output &operator=(const wic_png_output &) = delete;

    void write_row(const uint8_t *row);
    // The written form: what write_written takes, a row of it, which the
    // row reader's next(target, out) gives straight from the module's rows.
    twhost::row_target target() const;
    void write_written(const uint8_t *row);
    void finish();

  private:
    struct state;
    std::unique_ptr<state> state_;
};

// A row as the host library delivers it, in the written form: packed indices
// of out_bits (at least the image's bits) when `indexed`, else colours of
// out_bits 24 (blue, green, red) or 32 (and the alpha of a 32-bit image,
// else opaque).
void to_written_row(const twhost::image_info &info, const uint8_t *row, int32_t width, bool indexed,
                    int out_bits, uint8_t *out);

}  // namespace bmpread

#endif
