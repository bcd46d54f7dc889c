// The forms of the extended module: besides the described module's, the 52-,
// 56-, 108- and 124-byte headers and the OS/2 2.x headers of 16 to 64 bytes
// with 4-byte palette entries; 16- and 32-bit pixels, 5-5-5 and 8-8-8
// without bit fields, and bit fields (3) and alpha bit fields (6) behind the
// Windows headers, converted by bitfields.cpp; 64-bit pixels (pixels64.cpp);
// in OS/2 2.x headers Huffman 1D (huffman1d.cpp) and 24-bit runs (rle24.cpp);
// embedded JPEG and PNG (embedded_image.cpp, decoded by libjpeg and libpng,
// or on Windows by WIC); and OS/2 bitmap arrays, of which TWDLinit_image
// reads one bitmap.
#include <iterator>

#include "bitfields.h"
#include "bmp_internal.h"
#include "rare_forms.h"

namespace twdl {

using namespace twbmp;

const header_form kHeaderForms[] = {header_form::core,   header_form::os2,  header_form::info,
                                    header_form::rgb,    header_form::rgba, header_form::colour,
                                    header_form::profile};
const size_t kHeaderFormCount = std::size(kHeaderForms);

const bool kReadsBitmapArrays = true;

// A core header has no compression field, and 16- or 32-bit core files are
// refused; in an OS/2 2.x header the codes 3 and 4 are Huffman 1D and 24-bit
// runs, not bit fields or JPEG.
const pixel_form kPixelForms[] = {
    {kCompressionNone, kStoredBitCounts, kAllHeaders, nullptr, read_stored_image, read_stored_strip,
     nullptr},
    {kCompressionRle8, bit_count_bit(8), kAllHeaders, decode_rle8_row, nullptr, nullptr, nullptr},
    {kCompressionRle4, bit_count_bit(4), kAllHeaders, decode_rle4_row, nullptr, nullptr, nullptr},
    {kCompressionNone, kConvertedBitCounts, kInfoHeaders, nullptr, read_converted_image,
     read_converted_strip, setup_bit_fields},
    {kCompressionBitFields, kConvertedBitCounts, kWindowsHeaders, nullptr, read_converted_image,
     read_converted_strip, setup_bit_fields},
    {kCompressionAlphaBitFields, kConvertedBitCounts, kWindowsHeaders, nullptr,
     read_converted_image, read_converted_strip, setup_bit_fields},
    {kCompressionNone, bit_count_bit(64), kWindowsHeaders, nullptr, read_converted_image,
     read_converted_strip, setup_linear_pixels},
    {kOs2CompressionHuffman1D, bit_count_bit(1), header_bit(header_form::os2), decode_huffman1d_row,
     nullptr, nullptr, nullptr},
    {kOs2CompressionRle24, bit_count_bit(24), header_bit(header_form::os2), decode_rle24_row,
     nullptr, nullptr, nullptr},
    {kCompressionJpeg, bit_count_bit(0), kWindowsHeaders, decode_embedded_row, nullptr, nullptr,
     setup_embedded_image},
    {kCompressionPng, bit_count_bit(0), kWindowsHeaders, decode_embedded_row, nullptr, nullptr,
     setup_embedded_image},
};
const size_t kPixelFormCount = std::size(kPixelForms);

}  // namespace twdl
