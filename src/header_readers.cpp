// One reader per info header form, each filling the same typed record.
#include <algorithm>
#include <cstring>

#include "image_header.h"

namespace twdl {

using namespace twbmp;

header_form form_of_size(uint32_t size) {
    switch (size) {
        case kCoreHeaderSize:
            return header_form::core;
        case kInfoHeaderSize:
            return header_form::info;
        case kRgbMaskHeaderSize:
            return header_form::rgb;
        case kAlphaMaskHeaderSize:
            return header_form::rgba;
        case kColourSpaceHeaderSize:
            return header_form::colour;
        case kProfileHeaderSize:
            return header_form::profile;
        default:
            return is_os2_header_size(size) ? header_form::os2 : header_form::unknown;
    }
}

void read_image_header(image_header &h, uint32_t size, const uint8_t *info, size_t held,
                       uint32_t pixel_offset) {
    h = image_header{};
    h.form = form_of_size(size);
    h.size = size;
    h.pixel_offset = pixel_offset;
    // The header's whole fields, and the masks that may follow a 40-byte
    // one; a field that a short header holds only part of is 0, as are all
    // past it.
    uint8_t b[kProfileHeaderSize] = {};
    const size_t own = h.form == header_form::info ? kMasks + 4 * kMaskCount : size & ~3u;
    std::memcpy(b, info, std::min({held, own, sizeof b}));
    h.size_field = le32(b);
    if (h.form == header_form::core) {
        h.width = le16(b + kBcWidth);
        h.height = le16(b + kBcHeight);
        h.planes = le16(b + kBcPlanes);
        h.bit_count = le16(b + kBcBitCount);
        h.palette_offset = kCoreHeaderSize;
        h.palette_entry_size = kTripleEntrySize;
        h.palette_entries = palette_capacity(h.bit_count);
        return;
    }
    h.width = int32_t(le32(b + kBiWidth));
    h.height = int32_t(le32(b + kBiHeight));
    h.planes = le16(b + kBiPlanes);
    h.bit_count = le16(b + kBiBitCount);
    h.compression = le32(b + kBiCompression);
    h.size_image = le32(b + kBiSizeImage);
    h.x_pels_per_meter = int32_t(le32(b + kBiXPelsPerMeter));
    h.y_pels_per_meter = int32_t(le32(b + kBiYPelsPerMeter));
    h.clr_used = le32(b + kBiClrUsed);
    h.clr_important = le32(b + kBiClrImportant);
    const uint32_t capacity = palette_capacity(h.bit_count);
    h.palette_entries = h.clr_used == 0 ? capacity : std::min(h.clr_used, capacity);
    h.palette_entry_size = kQuadEntrySize;
    // Masks inside the header, or after a 40-byte one, before the palette.
    h.mask_count = mask_count(size, h.compression);
    h.palette_offset = size + masks_after_header(size, h.compression);
    const uint32_t *defaults = h.bit_count == 16 ? kMasks555 : kMasks888;
    for (uint32_t k = 0; k < kMaskCount; ++k) {
        h.masks[k] = h.mask_count == 0  ? defaults[k]
                     : k < h.mask_count ? le32(b + kMasks + 4 * k)
                                        : 0;
    }
    if (h.form == header_form::colour || h.form == header_form::profile) {
        h.cs_type = le32(b + kCsType);
        for (uint32_t k = 0; k < 9; ++k) {
            h.endpoints[k] = le32(b + kEndpoints + 4 * k);
        }
        h.gamma[0] = le32(b + kGammaRed);
        h.gamma[1] = le32(b + kGammaGreen);
        h.gamma[2] = le32(b + kGammaBlue);
        h.intent = le32(b + kIntent);  // 0 in a 108-byte header: past its end
        h.profile_offset = le32(b + kProfileData);
        h.profile_size = le32(b + kProfileSize);
    }
}

}  // namespace twdl
