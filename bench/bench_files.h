// The benchmark's large BMP files, generated in code: one synthetic picture of
// palette indices (flat areas and textured areas side by side in every row)
// stored uncompressed at 24, 8 and 1 bits, as 8-bit and 4-bit run-length
// codes, with a core header, and top-down; and for the extended module at 16
// bits (5-6-5 bit fields) and 32 bits (8-8-8, and 8-8-8-8 with alpha behind a
// 124-byte header); and the photo-like picture's samples as 8-bit runs, almost
// all of them absolute.
#ifndef TWDL_BENCH_FILES_H
#define TWDL_BENCH_FILES_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "twdl_bmp_format.h"

namespace benchfiles {

struct file_kind {
    const char *name;  // also the file's base name
    int32_t width;
    int32_t height;  // negative: top-down
    uint16_t bits;
    uint32_t compression;  // 0, 1 (8-bit runs) or 2 (4-bit runs)
    bool core_header;      // 12-byte header with 3-byte palette entries
    uint32_t info_size = twbmp::kInfoHeaderSize;
    // Red, green, blue, alpha masks of bit fields (compression 3): after a
    // 40-byte header, or inside a larger one.
    std::array<uint32_t, 4> masks = {};
    bool alpha() const { return masks[3] != 0; }
    // Bits of a delivered pixel: 16- and 32-bit pixels come as 24, or 32 with alpha.
    int out_bits() const { return bits < 16 || bits == 24 ? bits : alpha() ? 32 : 24; }
    // The photo-like picture instead of the palette one: at 24 bits its
    // colours, at 8 its green samples as palette indices.
    bool photo = false;
};

// Every file the benchmark reads.
const std::vector<file_kind> &all_kinds();

// Files that only the end-to-end conversions read: a 24-bit photo-like picture
// (smooth shading with fine noise, as a camera gives).
const std::vector<file_kind> &conversion_kinds();

// The picture a file holds as top-down RGB, three bytes a pixel, made from
// the generator's own pixels and colours: a reference that no decoder made.
std::vector<uint8_t> reference_rgb(const file_kind &kind);

// The whole file.
std::vector<uint8_t> make_file(const file_kind &kind);

// Palette index of every pixel, top row first, one byte per pixel: the
// picture that every file stores (at 4 bits the index divided by 16, at 1 bit
// by 128; at 24 bits the palette colour of the index). Only run-length files
// have 4 bits.
std::vector<uint8_t> picture(int32_t width, int32_t height);

}  // namespace benchfiles

#endif
