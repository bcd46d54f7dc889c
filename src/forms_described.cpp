// The forms of the described module: 40- and 12-byte headers; 1, 2, 4, 8 and
// 24 bits uncompressed, 8-bit and 4-bit runs.
#include <iterator>

#include "bmp_internal.h"

namespace twdl {

using namespace twbmp;

const header_form kHeaderForms[] = {header_form::core, header_form::info};
const size_t kHeaderFormCount = std::size(kHeaderForms);

const bool kReadsBitmapArrays = false;

const pixel_form kPixelForms[] = {
    {kCompressionNone, kStoredBitCounts, kAllHeaders, nullptr, read_stored_image, read_stored_strip,
     nullptr},
    {kCompressionRle8, bit_count_bit(8), kAllHeaders, decode_rle8_row, nullptr, nullptr, nullptr},
    {kCompressionRle4, bit_count_bit(4), kAllHeaders, decode_rle4_row, nullptr, nullptr, nullptr},
};
const size_t kPixelFormCount = std::size(kPixelForms);

}  // namespace twdl
