// The typed record of an image's headers: what the file header and the info
// header of any form say, read once from the bytes that hold them. Every
// later decision reads this record, never the bytes again.
#ifndef TWDL_IMAGE_HEADER_H
#define TWDL_IMAGE_HEADER_H

#include <cstddef>
#include <cstdint>

#include "twdl_bmp_format.h"

namespace twdl {

// The layouts of an info header, told apart by its size.
enum class header_form : uint8_t {
    core,     // 12 bytes, 16-bit width and height, 3-byte palette entries
    os2,      // OS/2 2.x, 16 to 64 bytes: the 40-byte fields as far as it reaches
    info,     // 40 bytes; bit-field masks follow it
    rgb,      // 52 bytes: red, green and blue masks
    rgba,     // 56 bytes: and an alpha mask
    colour,   // 108 bytes: colour space
    profile,  // 124 bytes: and a profile
    unknown,
};

header_form form_of_size(uint32_t size);

struct image_header {
    header_form form;
    uint32_t size;        // the info header's size: the one its form was chosen by
    uint32_t size_field;  // what the bytes read say it is
    // The 40-byte header's fields; those a shorter header does not hold are 0.
    int32_t width;
    int32_t height;  // negative for rows stored top-down
    uint16_t planes;
    uint16_t bit_count;
    uint32_t compression;
    uint32_t size_image;
    int32_t x_pels_per_meter;
    int32_t y_pels_per_meter;
    uint32_t clr_used;
    uint32_t clr_important;
    // Bit-field masks in the order of the file (red, green, blue, alpha);
    // without bit fields the masks that the bit count implies.
    uint32_t masks[twbmp::kMaskCount];
    uint32_t mask_count;  // masks the file stores: 0 without bit fields
    // The palette: where it starts in the header area (from the info
    // header's start), its entries' size, and how many the header declares.
    uint32_t palette_offset;
    uint32_t palette_entry_size;
    uint32_t palette_entries;
    uint32_t pixel_offset;  // bfOffBits, from the start of the file header
    // Colour space and profile of a 108- or 124-byte header; 0 otherwise.
    uint32_t cs_type;
    uint32_t endpoints[9];
    uint32_t gamma[3];
    uint32_t intent;
    uint32_t profile_offset;  // from the info header's start; may lie after the pixels
    uint32_t profile_size;

    bool top_down() const { return height < 0; }
    int64_t rows() const { return height < 0 ? -int64_t(height) : height; }
};

// Palette entries that a bit count can index; 0 above 8 bits.
inline uint32_t palette_capacity(uint32_t bits) {
    return bits <= 8 ? uint32_t(1) << bits : 0;
}

// Fills the record from the info header at `info` (`held` bytes of it are
// there) laid out as a header of `size` bytes, and the file header's
// bfOffBits. Fields past `held` or past `size` are 0.
void read_image_header(image_header &h, uint32_t size, const uint8_t *info, size_t held,
                       uint32_t pixel_offset);

}  // namespace twdl

#endif  // TWDL_IMAGE_HEADER_H
