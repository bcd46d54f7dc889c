// Module lookup and pixel conversion for the toolkit adapters.
#include "plugin_common.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace twplugin {

std::unique_ptr<twhost::module> load_module() {
    const char *env = std::getenv("TWDL_BMP_MODULE");
    const std::string path = env != nullptr && *env != '\0' ? env : twhost::default_module_path();
    return std::make_unique<twhost::module>(path);
}

void stored_to_rgb(const twhost::image_info &info, const uint8_t *row, uint8_t *out) {
    const int32_t width = info.width;
    const int bits = info.bit_count;
    if (bits == 32) {
        for (int32_t x = 0; x < width; ++x, row += 4, out += 4) {
            out[0] = row[2];
            out[1] = row[1];
            out[2] = row[0];
            out[3] = row[3];
        }
        return;
    }
    if (bits == 24) {
        for (int32_t x = 0; x < width; ++x, row += 3, out += 3) {
            out[0] = row[2];
            out[1] = row[1];
            out[2] = row[0];
        }
        return;
    }
    // The palette has an entry for every index the bit count can hold.
    const unsigned mask = (1u << bits) - 1;
    for (int32_t x = 0; x < width; ++x, out += 3) {
        const int64_t bit = int64_t(x) * bits;
        const unsigned shift = unsigned(8 - bits - bit % 8);
        const twhost::rgb &c = info.palette[(row[bit / 8] >> shift) & mask];
        out[0] = c.r;
        out[1] = c.g;
        out[2] = c.b;
    }
}

int32_t strip_rows(const twhost::image_info &info) {
    constexpr int64_t kStripBytes = 64 * 1024;
    return int32_t(std::clamp<int64_t>(kStripBytes / info.stride, 1, info.height));
}

void read_in_file_order(twhost::image &image, const strip_sink &rows) {
    const twhost::image_info &info = image.info();
    const int32_t strip = strip_rows(info);
    std::vector<uint8_t> buffer(size_t(strip) * size_t(info.stride));
    if (info.stored != twhost::compression::none) {
        // The codes run from the first stored row on; one row per call, so
        // that a row that fails leaves every row before it.
        image.open();
        int32_t held = 0;
        for (int32_t row = 0; row < info.height; ++row) {
            try {
                image.read_rows(buffer.data() + size_t(held) * size_t(info.stride), 1, info.stride,
                                0, nullptr);
            } catch (const twhost::error &) {
                rows(row - held, held, buffer.data());
                throw;
            }
            if (++held == strip || row + 1 == info.height) {
                rows(row + 1 - held, held, buffer.data());
                held = 0;
            }
        }
        return;
    }
    // Stored rows from `first` on are image rows upwards from the one
    // TWDLset_row places (downwards in a top-down file); the module fills
    // the buffer in stored order.
    const auto read = [&](int32_t first, int32_t n) {
        image.set_row(info.top_down ? first : info.height - first - n);
        image.read_rows(buffer.data(), n, info.stride, 0, nullptr);
        rows(first, n, buffer.data());
    };
    for (int32_t first = 0; first < info.height; first += strip) {
        const int32_t n = std::min(strip, info.height - first);
        try {
            read(first, n);
        } catch (const twhost::error &) {
            if (n == 1) {
                throw;
            }
            // The strip is read from its last stored row down: again row by
            // row, to keep those before the end of the file.
            for (int32_t k = 0; k < n; ++k) {
                read(first + k, 1);
            }
            throw;
        }
    }
}

}  // namespace twplugin
