// Lookups in the build's tables of forms: plain loops over a few rows.
#include "pixel_forms.h"

namespace twdl {

bool accepted_header_size(uint32_t size) {
    const header_form form = form_of_size(size);
    for (size_t i = 0; i < kHeaderFormCount; ++i) {
        if (kHeaderForms[i] == form) {
            return true;
        }
    }
    return false;
}

// The first matching row wins, so order matters if rows overlap; the pointer is into the static
// table and is not the caller's to free.
const pixel_form *find_pixel_form(const image_header &header) {
    for (size_t i = 0; i < kPixelFormCount; ++i) {
        const pixel_form &f = kPixelForms[i];
        // A header's 24 bits test bit 24 of the row's set; counts of 63 or above 64 give an empty
        // mask and match nothing.
        if (f.compression == header.compression &&
            (f.bit_counts & bit_count_bit(header.bit_count)) != 0 &&
            (f.headers & header_bit(header.form)) != 0) {
            return &f;
        }
    }
    return nullptr;
}

bool converts_bit_count(uint32_t bits) {
    for (size_t i = 0; i < kPixelFormCount; ++i) {
        // Compression and header form are ignored here.
        if (kPixelForms[i].setup != nullptr &&
            (kPixelForms[i].bit_counts & bit_count_bit(bits)) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace twdl
