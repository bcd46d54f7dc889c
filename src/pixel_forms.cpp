// Lookups in the build's tables of forms.
#include "pixel_forms.h"

#include <algorithm>

namespace twdl {

bool accepted_header_size(uint32_t size) {
    const header_form form = form_of_size(size);
    return form != header_form::unknown && std::find(kHeaderForms, kHeaderForms + kHeaderFormCount,
                                                     form) != kHeaderForms + kHeaderFormCount;
}

const pixel_form *find_pixel_form(const image_header &header) {
    const pixel_form *end = kPixelForms + kPixelFormCount;
    const pixel_form *found = std::find_if(kPixelForms, end, [&](const pixel_form &f) {
        return f.compression == header.compression && f.bits == header.bit_count &&
               (f.headers & header_bit(header.form)) != 0;
    });
    return found != end ? found : nullptr;
}

bool converts_bit_count(uint32_t bits) {
    return std::any_of(kPixelForms, kPixelForms + kPixelFormCount, [bits](const pixel_form &f) {
        return f.setup != nullptr && f.bits == bits;
    });
}

}  // namespace twdl
