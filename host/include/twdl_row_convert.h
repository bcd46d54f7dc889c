// Rows of pixels from the forms the module and the row reader hand out into
// the forms their users keep: one converter for the host library, bmpread
// and the toolkit plug-ins.
#ifndef TWDL_ROW_CONVERT_H
#define TWDL_ROW_CONVERT_H

#include <cstddef>
#include <cstdint>

#include "twdl_host.h"

namespace twhost {

// How the pixels of a row are laid out.
enum class row_order : uint8_t {
    indices,  // packed palette indices of `bits` bits, most significant first
    bgr,      // what the module delivers at 24 bits
    bgra,     // what the module delivers at 32 bits
    rgb,      // what row_reader::next() hands out at 24 bits
    rgba,     // what row_reader::next() hands out at 32 bits
};

struct row_form {
    row_order order = row_order::bgr;
    int bits = 24;  // 1, 2, 4 or 8 for indices
    // Of indices: entries past the palette's end are black.
    const rgb *palette = nullptr;
    size_t palette_entries = 0;
};

// The rows the module delivers for an image, and those row_reader::next()
// hands out (palette images as the module's, 24 and 32 bits as RGB, RGBA).
row_form module_row_form(const image_info &info);
row_form reader_row_form(const image_info &info);

// What a row is converted to.
enum class row_target : uint8_t {
    rgb,      // 3 bytes a pixel
    rgba,     // 4 bytes a pixel; 255 where the row has no alpha
    bgr,      // WIC's 24bppBGR
    bgra,     // WIC's 32bppBGRA
    argb32,   // one native 32-bit word a pixel, 0xAARRGGBB: Qt's ARGB32
    alpha,    // 1 byte a pixel; 255 where the row has no alpha
    packed1,  // indices repacked at 1, 2, 4 or 8 bits, most significant
    packed2,  // first, the unused bits of the last byte 0; from indices
    packed4,  // of at most as many bits (Qt's Mono and Indexed8, WIC's
    packed8,  // indexed forms)
};

// Bytes that `width` pixels take in `target`.
size_t target_row_bytes(row_target target, int32_t width);

// Whether `from` converts to `target`: every form to the colour and alpha
// targets, indices alone to the packed ones, of no fewer bits.
bool converts(const row_form &from, row_target target);

// Converts the first `width` pixels of `row` into `out`, which holds
// target_row_bytes(target, width) bytes; reads no byte of `row` past those
// pixels. Nothing is written when !converts(from, target).
void convert_row(const row_form &from, const uint8_t *row, int32_t width, row_target target,
                 uint8_t *out);

}  // namespace twhost

#endif
