// The one-call load: a file's pixels as top-down RGB or RGBA rows, on the
// module, image and row_reader, its rows converted on the way out.
#include <algorithm>
#include <limits>
#include <new>

#include "twdl_host.h"
#include "twdl_row_convert.h"

namespace twhost {

namespace {

// The pixels handed back: checked against the limit and the address space
// before anything is allocated.
size_t pixel_buffer_size(const loaded_image &out, uint64_t max_memory) {
    // Multiplied in 64 bits, because a 32-bit product would wrap: 40000 x 30000 pixels of 4 bytes
    // take 4,800,000,000 bytes.
    const uint64_t size = uint64_t(out.width) * uint64_t(out.height) * uint64_t(out.channels);
    if (max_memory != 0 && size > max_memory) {
        throw limit_exceeded("the image's " + std::to_string(out.channels) + "-byte pixels take " +
                                 std::to_string(size) + " bytes, more than the limit of " +
                                 std::to_string(max_memory) + " bytes of memory",
                             limit_exceeded::limit::memory);
    }
    // Where size_t has 32 bits, this refuses anything above 2,147,483,647 bytes, so the cast below
    // cannot cut the size short.
    if (size > std::numeric_limits<size_t>::max() / 2) {
        throw out_of_memory("the image's pixels do not fit in this program's memory");
    }
    return size_t(size);
}

// Fills `out` step by step and throws on failure; fields set before the throw keep their values.
void read_pixels(const module &m, std::shared_ptr<const source> src, const load_options &options,
                 loaded_image &out) {
    image img(m, std::move(src), 0, options.max_memory);
    const image_info &info = img.info();
    out.width = info.width;
    out.height = info.height;
    out.bit_count = info.stored_bit_count;
    out.x_pels_per_meter = info.x_pels_per_meter;
    out.y_pels_per_meter = info.y_pels_per_meter;
    out.alpha = info.alpha;
    // The automatic layout takes a fourth channel only when the image has alpha; an explicit rgba
    // gets one in either case.
    const bool rgba = options.layout == pixel_layout::rgba ||
                      (options.layout == pixel_layout::automatic && info.alpha);
    out.channels = rgba ? 4 : 3;

    read_request request;
    request.max_pixels = options.max_pixels;
    request.max_memory = options.max_memory;
    request.partial = options.partial;
    // Built before the pixels are allocated, so that its own checks of max_pixels and max_memory
    // refuse an image first.
    row_reader reader(img, request);
    // Needs out.channels, set above. The reader writes straight into this buffer, one pitch
    // further on for each row.
    out.pixels.resize(pixel_buffer_size(out, options.max_memory));
    const size_t pitch = size_t(out.width) * size_t(out.channels);
    uint8_t *dst = out.pixels.data();
    // 32-bit rows of an image without alpha hold no alpha to keep.
    const bool opaque = rgba && !info.alpha && info.bit_count == 32;
    while (reader.next(rgba ? row_target::rgba : row_target::rgb, dst)) {
        if (opaque) {
            // Byte 3 is the first pixel's alpha and every fourth byte after it the next one's; the
            // converter has copied the stored fourth byte there.
            for (size_t x = 3; x < pitch; x += 4) {
                dst[x] = 255;
            }
        }
        dst += pitch;
    }
    // Holds text only after a partial read met a refusal; without `partial` the reader throws
    // instead.
    out.error = reader.failure();
}

}  // namespace

// Failures derived from std::exception come back as text in `error`, with the pixels emptied.
loaded_image load(const module &m, std::shared_ptr<const source> src, const load_options &options) {
    loaded_image out;
    try {
        read_pixels(m, std::move(src), options, out);
    } catch (const std::bad_alloc &) {
        // A fresh vector rather than clear(), which would keep the storage allocated.
        out.pixels = std::vector<uint8_t>();
        out.error = "not enough memory to read the image";
    } catch (const std::exception &e) {
        out.pixels = std::vector<uint8_t>();
        out.error = e.what();
    }
    return out;
}

loaded_image load(const std::string &path, const load_options &options) {
    try {
        // Built inside the try, so that a module that cannot be loaded also ends up in `error`.
        // Read failures are already handled by the inner load.
        const module m(options.module_path.empty() ? default_module_path() : options.module_path);
        return load(m, std::make_shared<file_source>(path), options);
    } catch (const std::bad_alloc &) {
        loaded_image out;
        out.error = "not enough memory to load the module";
        return out;
    } catch (const std::exception &e) {
        loaded_image out;
        out.error = e.what();
        return out;
    }
}

}  // namespace twhost
