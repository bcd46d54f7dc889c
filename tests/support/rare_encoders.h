// Encoders of the rarest forms for test fixtures: OS/2 Huffman 1D rows (with
// the code tables of one-dimensional fax coding, written here as bit strings
// apart from the module's), 24-bit runs, and bitmap arrays.
#ifndef TWDL_TESTS_RARE_ENCODERS_H
#define TWDL_TESTS_RARE_ENCODERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "bmp_writer.h"

namespace testbmp {

// The code of a run as a string of '0' and '1': a terminating code (0 to
// 63) or a make-up code (multiples of 64 up to 2560); empty for any other run.
std::string huffman1d_code(bool black, uint32_t run);
// The end of line.
constexpr const char *kHuffmanEol = "000000000001";

struct huffman1d_options {
    bool eol_before_rows = false;  // an end of line before every row
    bool fill_to_byte = false;     // 0 bits before each end of line so that it ends a byte
    bool rtc = false;              // six ends of line after the last row
};

// Bits of rows of palette indices (0 white, 1 black), top row first, stored
// bottom row first; each run as make-up codes and its terminating code. The
// bits pack into bytes most significant first, the last byte padded with 0.
std::string huffman1d_bits(const std::vector<bytes> &rows_top_down,
                           const huffman1d_options &options = {});
bytes pack_bits(const std::string &bits);

// An OS/2 2.x (64-byte header) 1-bit image of the given Huffman 1D stream,
// with a black and white palette.
bmp_layout huffman1d_layout(int32_t width, int32_t height, const bytes &stream);

// 24-bit run-length codes of rows of b, g, r bytes (top row first), stored
// bottom row first, each row ended by end of line and the image by end of
// bitmap; runs of three or more equal pixels are encoded runs, the others
// absolute runs (encoded runs of one pixel where fewer than three).
bytes encode_rle24(const std::vector<bytes> &rows_top_down);

// An OS/2 2.x (64-byte header) image of 24-bit runs.
bmp_layout rle24_layout(int32_t width, int32_t height, const bytes &codes);

// One element of a bitmap array: its display size and a complete file (made
// by make_bmp, "BM" or the signature of an icon or pointer).
struct array_element {
    uint16_t display_width = 0;
    uint16_t display_height = 0;
    bytes file;
};

// A bitmap array: a chain of 14-byte array headers, each followed by its
// element's file header and info header; the elements' palettes and pixels
// follow the chain, and every bfOffBits counts from the start of the array.
// next_offsets, when given, replaces each header's offset of the next one.
bytes make_bitmap_array(const std::vector<array_element> &elements,
                        const std::vector<uint32_t> &next_offsets = {});

}  // namespace testbmp

#endif
