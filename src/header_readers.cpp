// One reader per info header form, each filling the same typed record.
#include <algorithm>

#include "image_header.h"

namespace twdl {

using namespace twbmp;

namespace {

// Fields of the bytes that are there: a field that ends past `limit` is 0.
class fields {
  public:
    fields(const uint8_t *bytes, size_t limit) : bytes_(bytes), limit_(limit) {}
    uint32_t u32(size_t at) const { return at + 4 <= limit_ ? le32(bytes_ + at) : 0; }
    uint16_t u16(size_t at) const { return at + 2 <= limit_ ? le16(bytes_ + at) : 0; }

  private:
    const uint8_t *bytes_;
    size_t limit_;
};

void set_default_masks(image_header &h) {
    const uint32_t *masks = h.bit_count == 16 ? kMasks555 : h.bit_count == 32 ? kMasks888 : nullptr;
    for (uint32_t k = 0; k < kMaskCount; ++k) {
        h.masks[k] = masks != nullptr ? masks[k] : 0;
    }
}

void read_core(image_header &h, const fields &f) {
    h.width = f.u16(kBcWidth);
    h.height = f.u16(kBcHeight);
    h.planes = f.u16(kBcPlanes);
    h.bit_count = f.u16(kBcBitCount);
    h.palette_offset = kCoreHeaderSize;
    h.palette_entry_size = kTripleEntrySize;
    h.palette_entries = palette_capacity(h.bit_count);
}

// The fields of the 40-byte header, which every other form starts with.
void read_info_fields(image_header &h, const fields &f) {
    h.width = int32_t(f.u32(kBiWidth));
    h.height = int32_t(f.u32(kBiHeight));
    h.planes = f.u16(kBiPlanes);
    h.bit_count = f.u16(kBiBitCount);
    h.compression = f.u32(kBiCompression);
    h.size_image = f.u32(kBiSizeImage);
    h.x_pels_per_meter = int32_t(f.u32(kBiXPelsPerMeter));
    h.y_pels_per_meter = int32_t(f.u32(kBiYPelsPerMeter));
    h.clr_used = f.u32(kBiClrUsed);
    h.clr_important = f.u32(kBiClrImportant);
    h.palette_offset = h.size;
    h.palette_entry_size = kQuadEntrySize;
    const uint32_t capacity = palette_capacity(h.bit_count);
    h.palette_entries = h.clr_used == 0 ? capacity : std::min(h.clr_used, capacity);
    set_default_masks(h);
}

// Masks inside the header, or right after a 40-byte one (before the palette).
void read_masks(image_header &h, const fields &f) {
    h.mask_count = mask_count(h.size, h.compression);
    if (h.mask_count == 0) {
        return;
    }
    for (uint32_t k = 0; k < kMaskCount; ++k) {
        h.masks[k] = k < h.mask_count ? f.u32(kMasks + 4 * k) : 0;
    }
    h.palette_offset += masks_after_header(h.size, h.compression);
}

void read_colour_space(image_header &h, const fields &f) {
    h.cs_type = f.u32(kCsType);
    for (uint32_t k = 0; k < 9; ++k) {
        h.endpoints[k] = f.u32(kEndpoints + 4 * k);
    }
    h.gamma[0] = f.u32(kGammaRed);
    h.gamma[1] = f.u32(kGammaGreen);
    h.gamma[2] = f.u32(kGammaBlue);
}

void read_profile(image_header &h, const fields &f) {
    h.intent = f.u32(kIntent);
    h.profile_offset = f.u32(kProfileData);
    h.profile_size = f.u32(kProfileSize);
}

}  // namespace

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

image_header read_image_header(uint32_t size, const uint8_t *info, size_t held,
                               uint32_t pixel_offset) {
    image_header h{};
    h.form = form_of_size(size);
    h.size = size;
    h.size_field = held >= 4 ? le32(info) : 0;
    h.pixel_offset = pixel_offset;
    // A header's fields end with it; the masks after a 40-byte header lie
    // past it, in the bytes that are there.
    const fields own(info, std::min<size_t>(held, h.size));
    const fields all(info, held);
    switch (h.form) {
        case header_form::core:
            read_core(h, own);
            break;
        case header_form::os2:
            read_info_fields(h, own);
            break;
        case header_form::info:
            read_info_fields(h, own);
            read_masks(h, all);
            break;
        case header_form::rgb:
        case header_form::rgba:
            read_info_fields(h, own);
            read_masks(h, own);
            break;
        case header_form::colour:
            read_info_fields(h, own);
            read_masks(h, own);
            read_colour_space(h, own);
            break;
        case header_form::profile:
            read_info_fields(h, own);
            read_masks(h, own);
            read_colour_space(h, own);
            read_profile(h, own);
            break;
        case header_form::unknown:
            break;
    }
    return h;
}

}  // namespace twdl
