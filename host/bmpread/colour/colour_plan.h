// What a conversion does with an image's colour description: --colour keep
// (the default) hands it on in the PNG's chunks, srgb converts the pixels to
// sRGB and marks the PNG so, drop writes none.
#ifndef BMPREAD_COLOUR_PLAN_H
#define BMPREAD_COLOUR_PLAN_H

#include <memory>
#include <string>
#include <vector>

#include "colour_chunks.h"
#include "twdl_host.h"

namespace bmpread {

enum class colour_mode { keep, srgb, drop };

// Converts pixels to sRGB in place, through the system's colour management
// (Little CMS outside Windows, the ICM functions of mscms.dll on Windows).
class colour_transform {
  public:
    virtual ~colour_transform() = default;
    // `count` pixels of 3 bytes (red, green, blue) or, when the transform was
    // made for alpha, 4 (alpha kept).
    virtual void convert(uint8_t *pixels, size_t count) = 0;
};

// A transform from the image's profile, or its calibrated values, to sRGB;
// null with `why` set when there is none to be had.
std::unique_ptr<colour_transform> make_srgb_transform(const twhost::colour_info &colour, bool alpha,
                                                      std::string &why);

struct colour_plan {
    png_colour png;                               // the chunks to write
    std::unique_ptr<colour_transform> transform;  // the pixels to convert, or null
    std::vector<std::string> warnings;            // for the user, whatever -v says
    std::string carried;  // what the PNG carries ("the embedded profile"); empty: nothing
};

colour_plan plan_colour(const twhost::image_info &info, colour_mode mode);

// Applies a plan's transform: to the palette of a palette image (whose rows
// are indices), to each row of the others.
void convert_palette(colour_transform &t, std::vector<twhost::rgb> &palette);

}  // namespace bmpread

#endif
