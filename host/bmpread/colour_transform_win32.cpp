// Conversion to sRGB in the Windows build: not done yet, so a file asked to
// be converted keeps its stored colours, with a warning, and its PNG is not
// marked sRGB.
#include "colour_plan.h"

namespace bmpread {

std::unique_ptr<colour_transform> make_srgb_transform(const twhost::colour_info &, bool,
                                                      std::string &why) {
    why = "the Windows build does not convert colours to sRGB";
    return nullptr;
}

}  // namespace bmpread
