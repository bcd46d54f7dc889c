// The one-call load: a file's pixels as top-down RGB or RGBA rows, on the
// module, image, row_reader and to_rgb.
#include <algorithm>
#include <limits>
#include <new>

#include "twdl_host.h"

namespace twhost {

namespace {

// The pixels handed back: checked against the limit and the address space
// before anything is allocated.
size_t pixel_buffer_size(const loaded_image &out, uint64_t max_memory) {
    const uint64_t size = uint64_t(out.width) * uint64_t(out.height) * uint64_t(out.channels);
    if (max_memory != 0 && size > max_memory) {
        throw limit_exceeded("the image's " + std::to_string(out.channels) + "-byte pixels take " +
                                 std::to_string(size) + " bytes, more than the limit of " +
                                 std::to_string(max_memory) + " bytes of memory",
                             limit_exceeded::limit::memory);
    }
    if (size > std::numeric_limits<size_t>::max() / 2) {
        throw out_of_memory("the image's pixels do not fit in this program's memory");
    }
    return size_t(size);
}

// One delivered row into 3 or 4 bytes a pixel.
void convert_row(const image_info &info, const uint8_t *row, int32_t width, int channels,
                 uint8_t *out) {
    if (channels == 4 && info.alpha) {
        std::copy(row, row + size_t(width) * 4, out);
        return;
    }
    to_rgb(info, row, width, out);
    if (channels == 4) {
        // Spread in place from the last pixel, whose 4 bytes lie at or past its 3.
        for (int32_t x = width - 1; x >= 0; --x) {
            const size_t from = 3 * size_t(x), to = 4 * size_t(x);
            out[to + 3] = 255;
            out[to + 2] = out[from + 2];
            out[to + 1] = out[from + 1];
            out[to] = out[from];
        }
    }
}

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
    const bool rgba = options.layout == pixel_layout::rgba ||
                      (options.layout == pixel_layout::automatic && info.alpha);
    out.channels = rgba ? 4 : 3;

    read_request request;
    request.max_pixels = options.max_pixels;
    request.max_memory = options.max_memory;
    request.partial = options.partial;
    row_reader reader(img, request);
    out.pixels.resize(pixel_buffer_size(out, options.max_memory));
    const size_t pitch = size_t(out.width) * size_t(out.channels);
    uint8_t *dst = out.pixels.data();
    while (const uint8_t *row = reader.next()) {
        convert_row(info, row, reader.width(), out.channels, dst);
        dst += pitch;
    }
    out.error = reader.failure();
}

}  // namespace

loaded_image load(const module &m, std::shared_ptr<const source> src, const load_options &options) {
    loaded_image out;
    try {
        read_pixels(m, std::move(src), options, out);
    } catch (const std::bad_alloc &) {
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
