#include "pixel_digests.h"

#include <algorithm>
#include <vector>

#include "progress.h"
#include "sha256.h"
#include "twdl_row_convert.h"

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
    const bool alpha = img.info().alpha;
    const size_t width = size_t(reader.width());
    // Each row is converted once, from the module's form; with alpha the
    // RGBA row is split.
    std::vector<uint8_t> row(width * (alpha ? 4 : 3)), rgb(alpha ? width * 3 : 0),
        alphas(alpha ? width : 0);
    sha256 rgb_hash, alpha_hash;
    while (reader.next(alpha ? twhost::row_target::rgba : twhost::row_target::rgb, row.data())) {
        if (!alpha) {
            rgb_hash.update(row.data(), row.size());
            continue;
        }
        for (size_t x = 0; x < width; ++x) {
            std::copy_n(&row[4 * x], 3, &rgb[3 * x]);
            alphas[x] = row[4 * x + 3];
        }
        rgb_hash.update(rgb.data(), rgb.size());
        alpha_hash.update(alphas.data(), alphas.size());
    }
    return {rgb_hash.hex(), alpha ? alpha_hash.hex() : ""};
}

}  // namespace bmpread
