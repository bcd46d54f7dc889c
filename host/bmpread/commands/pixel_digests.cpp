#include "pixel_digests.h"

#include <vector>

#include "progress.h"
#include "sha256.h"

namespace bmpread {

// SHA-256 of the image's pixels as RGB, top row first, three bytes a pixel,
// no padding: the same for a file whatever its bit count, order or encoding.
// For an image with alpha, also the SHA-256 of its alpha values, a byte a
// pixel, in the same order.
digests pixel_digests(twhost::image &img, const twhost::read_request &limits) {
    conversion_progress report(nullptr, "");
    twhost::read_request request;
    request.max_pixels = limits.max_pixels;
    request.max_memory = limits.max_memory;
    twhost::row_reader reader(img, request, &report);
    std::vector<uint8_t> rgb(size_t(reader.width()) * 3), alpha(size_t(reader.width()));
    sha256 rgb_hash, alpha_hash;
    while (const uint8_t *row = reader.next()) {
        twhost::to_rgb(img.info(), row, reader.width(), rgb.data());
        rgb_hash.update(rgb.data(), rgb.size());
        if (img.info().alpha) {
            twhost::to_alpha(img.info(), row, reader.width(), alpha.data());
            alpha_hash.update(alpha.data(), alpha.size());
        }
    }
    return {rgb_hash.hex(), img.info().alpha ? alpha_hash.hex() : ""};
}

}  // namespace bmpread
