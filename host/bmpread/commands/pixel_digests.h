// The digests of an image's decoded pixels, which info prints and check
// computes to decode every row.
#ifndef BMPREAD_PIXEL_DIGESTS_H
#define BMPREAD_PIXEL_DIGESTS_H

#include <string>

#include "twdl_host.h"

namespace bmpread {

struct digests {
    std::string rgb;
    std::string alpha;  // empty for an image without alpha
};

// SHA-256 of the image's pixels as RGB, top row first, three bytes a pixel,
// no padding: the same for a file whatever its bit count, order or encoding.
// For an image with alpha, also the SHA-256 of its alpha values, a byte a
// pixel, in the same order.
digests pixel_digests(twhost::image &img, const twhost::read_request &limits);

}  // namespace bmpread

#endif
